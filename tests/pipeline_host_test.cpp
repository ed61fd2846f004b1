// The built nubelo-pipeline under SIGINT and SIGTERM at random moments of its start-up,
// run and shutdown: it always ends within a bound, with status 0 or by the signal, and
// its config file is never damaged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "watchdog.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 10s;  // per run; one that takes longer is killed and fails
constexpr int kRuns = 100;
constexpr int kAtOnce = 4;
// A run lasts its start-up (measured by a first run: some 50 ms under ASan), 0.3 s and its
// shutdown. Half the signals fall in the start-up, around the tree's start; the others
// anywhere from the beginning to 150 ms past the duration: in the run and in the quit.
constexpr const char* kDuration = "0.3";
constexpr int kDurationMs = 300;
constexpr int kPastTheDurationMs = 150;

/// One program run with its output in a file.
struct Child {
    pid_t pid = -1;
    int signal = 0;
    Clock::time_point started;
    Clock::time_point signalAt;
    bool signalled = false;
    bool hadConfig = false;
    std::string config;
    std::string output;
    int status = 0;
    bool done = false;
    bool killed = false;  // did not end within the bound
};

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

std::string describe(int status) {
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

TEST(PipelineHost, EndsCleanlyUnderSignalsAtRandomMoments) {
    test::Watchdog watchdog("100 runs under signals", std::chrono::seconds(300));
    const std::string program = NB_PIPELINE_PROGRAM;
    test::TempDir dir;

    // What every run must leave in its config file: the file a first run writes.
    const std::string reference = dir / "reference.json";
    {
        Child first;
        first.pid = spawn({program, "--config", reference, "--print-tree"}, dir / "first.txt");
        ASSERT_GT(first.pid, 0);
        ASSERT_EQ(waitpid(first.pid, &first.status, 0), first.pid);
        ASSERT_EQ(describe(first.status), "exit 0") << test::readFile(dir / "first.txt");
    }
    const std::string expected = test::readFile(reference);
    ASSERT_NE(expected.find("\"source_rate\": \"30\""), std::string::npos) << expected;

    const std::vector<std::string> args = {"--duration", kDuration,         "--source.rate",
                                           "200",        "--sink.interval", "0.1"};
    const auto command = [&](const std::string& config) {
        std::vector<std::string> command = {program, "--config", config};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    };

    // How long the start-up takes here: until the state line of the tree's start.
    int startUpMs = 0;
    {
        Child calibration;
        calibration.started = Clock::now();
        calibration.pid = spawn(command(reference), dir / "calibration.txt");
        ASSERT_GT(calibration.pid, 0);
        while (test::readFile(dir / "calibration.txt").find("starting -> running") ==
               std::string::npos) {
            ASSERT_LT(Clock::now() - calibration.started, kBound) << "no start in 10 s";
            std::this_thread::sleep_for(1ms);
        }
        startUpMs = static_cast<int>((Clock::now() - calibration.started) / 1ms);
        ASSERT_EQ(waitpid(calibration.pid, &calibration.status, 0), calibration.pid);
        ASSERT_EQ(describe(calibration.status), "exit 0");
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // Its first half is the loader's and the sanitizers' (the default action ends the
    // program then): the signals of the start-up fall in the second half and just after.
    std::uniform_int_distribution<int> inStartUp(startUpMs / 2, startUpMs + 10);
    std::uniform_int_distribution<int> anyTime(0, startUpMs + kDurationMs + kPastTheDurationMs);
    int exitedZero = 0, endedBySignal = 0;
    std::vector<std::string> failures;
    for (int batch = 0; batch < kRuns / kAtOnce; ++batch) {
        std::vector<Child> children(kAtOnce);
        for (int slot = 0; slot < kAtOnce; ++slot) {
            Child& c = children[static_cast<std::size_t>(slot)];
            const int run = batch * kAtOnce + slot;
            const std::string slotDir = dir / ("slot" + std::to_string(slot));
            std::filesystem::create_directories(slotDir);
            c.config = slotDir + "/pipeline.json";
            c.output = slotDir + "/output.txt";
            // Every other run starts without a file, so that signals meet the first write.
            if (run % 2 == 0)
                std::filesystem::remove(c.config);
            c.hadConfig = std::filesystem::exists(c.config);
            c.signal = random() % 2 == 0 ? SIGINT : SIGTERM;
            c.started = Clock::now();
            const int delay = run % 4 < 2 ? inStartUp(random) : anyTime(random);
            c.signalAt = c.started + std::chrono::milliseconds(delay);
            c.pid = spawn(command(c.config), c.output);
            ASSERT_GT(c.pid, 0);
        }
        for (std::size_t left = children.size(); left > 0;) {
            std::this_thread::sleep_for(1ms);
            for (Child& c : children) {
                if (c.done)
                    continue;
                const auto now = Clock::now();
                if (!c.signalled && now >= c.signalAt) {
                    kill(c.pid, c.signal);  // an ended child is a zombie until reaped below
                    c.signalled = true;
                }
                if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
                    c.done = true;
                    --left;
                } else if (now - c.started > kBound) {
                    kill(c.pid, SIGKILL);
                    waitpid(c.pid, &c.status, 0);
                    c.done = c.killed = true;
                    --left;
                }
            }
        }
        for (const Child& c : children) {
            const std::string what = std::string(strsignal(c.signal)) + " after " +
                                     std::to_string((c.signalAt - c.started) / 1ms) + " ms: ";
            const bool bySignal = WIFSIGNALED(c.status) && WTERMSIG(c.status) == c.signal;
            const bool zero = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
            exitedZero += zero;
            endedBySignal += bySignal;
            std::string fault;
            if (c.killed) {
                fault = "did not end within 10 s";
            } else if (!zero && !bySignal) {
                fault = describe(c.status);
            } else if (std::filesystem::exists(c.config)) {
                if (test::readFile(c.config) != expected)
                    fault = "config file changed:\n" + test::readFile(c.config);
            } else if (c.hadConfig || !bySignal) {
                fault = "config file missing after " + describe(c.status);
            }
            if (!fault.empty())
                failures.push_back(what + fault + "\n" + test::readFile(c.output));
        }
    }
    std::cout << kRuns << " runs (seed " << seed << ", start-up " << startUpMs
              << " ms): " << exitedZero << " exited 0, " << endedBySignal
              << " ended by the signal before the host took it" << std::endl;
    EXPECT_EQ(failures.size(), 0u)
        << failures.size() << " of " << kRuns << " runs failed (seed " << seed
        << "); the first: " << (failures.empty() ? "" : failures.front());
}

}  // namespace
