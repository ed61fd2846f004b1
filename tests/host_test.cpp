// The host helpers: a run until quit with its exit status, the quit request, the signal
// thread.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "nb/application.hpp"
#include "nb/node.hpp"

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::size_t npos = std::string::npos;

// An application around a bare root whose start and stop callbacks the cases choose.
struct HostRun {
    // The start callback counts each call and then asks the given function, or accepts when there
    // is none. It holds this, so the object must stay where it was built; the atomic member
    // already rules out copying and moving.
    explicit HostRun(std::function<bool()> start = {}, std::function<void()> stop = {}) {
        auto root = std::make_unique<nb::NodeBase>();
        root->setStartCallback([this, start] {
            ++starts;
            return start ? start() : true;
        });
        // An empty function is not installed, so the root keeps its own stop behaviour.
        if (stop)
            root->setStopCallback(stop);
        // Static, so the argument pointers stay valid after the constructor returns.
        static const char* const argv[] = {"host_test", nullptr};
        app = std::make_unique<nb::Application>(1, argv, std::move(root));
    }
    // Runs the application to its end on the calling thread and returns the exit status. The error
    // lines reach err only after that, so another thread cannot follow them during the run. Zero
    // seconds means no time limit.
    int operator()(double seconds, const std::function<void()>& running = {}) {
        std::ostringstream lines;
        const int status = nb::runUntilQuit(*app, request, seconds, lines, "prog", running);
        err = lines.str();
        return status;
    }

    // Declared first and therefore destroyed last, so the capture is still in place while the
    // application is destroyed.
    test::CoutCapture cout;  // the state lines
    std::atomic<int> starts{0};
    std::unique_ptr<nb::Application> app;
    nb::QuitRequest request;
    std::string err;
};

// Every way a run ends: its status, the one line on standard error, and the state it leaves.
TEST(Host, EndsEveryRunWithAStatusAndOneLine) {
    // Runs with 0 seconds end only through a signal or a failure, so a lost wake-up would leave
    // the test waiting.
    test::Watchdog watchdog("the host's runs");
    {
        SCOPED_TRACE("the duration is over");
        HostRun run;
        EXPECT_EQ(run(0.05), 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.app->state(), nb::Application::Quit);
    }
    {
        SCOPED_TRACE("a signal during the run, with no time limit");
        HostRun run;
        std::thread signaller([&] {
            // Posting earlier would test another case, a signal before or during the start.
            while (run.app->state() != nb::Application::Running)
                std::this_thread::sleep_for(1ms);
            run.request.post(SIGTERM);
        });
        EXPECT_EQ(run(0), 0);
        signaller.join();
        EXPECT_EQ(run.request.signal(), SIGTERM);
        EXPECT_EQ(run.app->state(), nb::Application::Quit);
    }
    {
        SCOPED_TRACE("a signal during the start is held until the tree has started");
        // The callback needs the object it is being passed to. The pointer must be set before
        // run(0), because the start callback dereferences it.
        HostRun* self = nullptr;
        HostRun run([&] {
            self->request.post(SIGINT);
            return true;
        });
        self = &run;
        EXPECT_EQ(run(0), 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.app->state(), nb::Application::Quit);
    }
    {
        SCOPED_TRACE("a signal before the run skips it");
        HostRun run;
        run.request.post(SIGINT);
        EXPECT_EQ(run(0), 0);
        // The status is still 0: being asked to quit before the start is not a failure.
        EXPECT_EQ(run.starts, 0);
    }
    {
        SCOPED_TRACE("a duration out of range still takes the started tree down");
        HostRun run;
        // The duration is only rejected by the wait, which comes after the start. The exception's
        // text becomes the error line and the status is 1.
        EXPECT_EQ(run(-1), 1);
        EXPECT_EQ(run.err, "prog: QuitRequest::waitFor: seconds out of range\n");
        EXPECT_EQ(run.app->state(), nb::Application::Quit);
    }
    {
        SCOPED_TRACE("a refused start");
        HostRun run([] { return false; });
        EXPECT_EQ(run(0), 1);
        EXPECT_EQ(run.err, "prog: the pipeline did not start\n");
    }
    {
        SCOPED_TRACE("a start that throws");
        // The return type is spelled out because a body that only throws would deduce void, which
        // does not convert to a function returning bool. Unlike a plain refusal, the exception's
        // text is appended to the line.
        HostRun run([]() -> bool { throw std::runtime_error("no camera"); });
        EXPECT_EQ(run(0), 1);
        EXPECT_EQ(run.err, "prog: the pipeline did not start: no camera\n");
    }
    {
        SCOPED_TRACE("what is shown of a running tree, once it runs");
        HostRun run;
        // A list rather than a flag, so the comparison also fails if the callback is called twice.
        std::vector<nb::Application::State> seen;
        EXPECT_EQ(run(0.01, [&] { seen.push_back(run.app->state()); }), 0);
        EXPECT_EQ(seen, std::vector<nb::Application::State>{nb::Application::Running});
        EXPECT_EQ(run.err, "");
    }
    {
        SCOPED_TRACE("showing a running tree fails: the tree goes down at once");
        HostRun run;
        // With no time limit and no signal, this call returns only because the failure itself ends
        // the run.
        EXPECT_EQ(run(0, [] { throw std::runtime_error("cannot write"); }), 1);
        EXPECT_EQ(run.err, "prog: cannot write\n");
        EXPECT_EQ(run.app->state(), nb::Application::Quit);
    }
    {
        SCOPED_TRACE("nothing to show of a tree that did not start");
        HostRun run([] { return false; });
        int calls = 0;
        EXPECT_EQ(run(0, [&] { ++calls; }), 1);
        EXPECT_EQ(calls, 0);
    }
    {
        SCOPED_TRACE("a stop that throws on the quitting thread");
        // The duration ends normally, yet the failed stop turns the status into 1. The empty first
        // argument selects the default start, which succeeds.
        HostRun run({}, [] { throw std::runtime_error("device busy"); });
        EXPECT_EQ(run(0.01), 1);
        EXPECT_EQ(run.err, "prog: the pipeline did not stop cleanly: device busy\n");
    }
}

// A stream that a test may read while another thread writes to it.
class SharedText final : public std::streambuf {
public:
    // Returns a copy made under the lock, so the caller can search it while writing goes on.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    // No put area is ever set, so single characters come here one by one and longer pieces go
    // through xsputn.
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += static_cast<char>(c);
        }
        // Never returns eof, even for an eof argument, because the stream would take that as a
        // failed write.
        return traits_type::not_eof(c);
    }
    // Appends the whole piece under one lock, so a reader never sees half of it.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    // Mutable because the const text() has to lock it.
    mutable std::mutex mutex_;
    std::string text_;
};

// Moves on by one character after each hit, so overlapping hits count: "aa" occurs twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(Host, StatisticsComeWhileTheTreeRunsAndOnceAfterItStopped) {
    test::Watchdog watchdog("runs with statistics");
    test::TempDir dir;
    {
        SCOPED_TRACE("every interval until a signal, then the figures after the stop");
        // The buffer and its stream are declared before the run, whose stop callback writes to
        // them, and so outlive it.
        SharedText shared;
        std::ostream err(&shared);
        // Leaves a mark in the same stream as the statistics, so text positions show what came
        // before and after the stop.
        HostRun run({}, [&] { err << "stopped\n"; });
        run.app->setStatsOptions({true, 0.01, dir / "stats.jsonl"});
        // Quits only once a periodic table has appeared; otherwise the run could end with nothing
        // but the final one.
        std::thread signaller([&] {
            test::eventually([&] { return shared.text().find("prog: stats after") != npos; });
            run.request.post(SIGINT);
        });
        // Called directly, not through run(), because the signaller has to read the output during
        // the run.
        const int status = nb::runUntilQuit(*run.app, run.request, 0, err, "prog");
        signaller.join();
        EXPECT_EQ(status, 0);
        const std::string text = shared.text();
        const std::size_t last = text.find("prog: final stats after ");
        ASSERT_NE(last, npos) << text;
        // A missing text is found at npos, the largest value, so these comparisons fail for
        // absence as well as for wrong order.
        EXPECT_LT(text.find("prog: stats after "), text.find("stopped\n"));
        EXPECT_LT(text.find("stopped\n"), last);
        EXPECT_EQ(text.find("prog: ", last + 1), npos) << text;
        // One JSON line per table, each a whole JSON document.
        std::istringstream lines(test::readFile(dir / "stats.jsonl"));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            std::istringstream in(line);
            boost::property_tree::ptree tree;
            EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << line;
        }
        // The shorter text matches both the periodic and the final heading. Three periodic tables
        // and the final one make 4, and the JSON file must then hold 4 lines.
        EXPECT_EQ(count, countOf(text, "stats after "));
    }
    {
        SCOPED_TRACE("a long interval does not hold the end of the run");
        HostRun run;
        // The interval cannot pass within a 0.01 second run, so only the final table is expected.
        // The bare root adds no rows below the heading.
        run.app->setStatsOptions({true, nb::QuitRequest::kMaxSeconds, ""});
        EXPECT_EQ(run(0.01), 0);
        EXPECT_THAT(run.err, ::testing::MatchesRegex("prog: final stats after [0-9.]+ s\n"
                                                     "port  messages  rate/s\n"));
    }
    {
        SCOPED_TRACE("a JSON file that cannot be opened: the tree does not start");
        HostRun run;
        // The parent directory does not exist, so opening fails. The start count of 0 below shows
        // that the file is opened before the tree starts.
        const std::string missing = dir / "missing/stats.jsonl";
        run.app->setStatsOptions({false, 1, missing});
        EXPECT_EQ(run(0.01), 1);
        EXPECT_EQ(run.starts, 0);
        EXPECT_EQ(run.err, "prog: cannot open " + missing +
                               " for --stats-json: No such file or directory\n");
    }
    {
        SCOPED_TRACE("a JSON file that cannot be written: said once, and the run fails");
        HostRun run;
        // On Linux this device opens normally but fails each write with "No space left on device",
        // so the error appears only once the tree runs.
        run.app->setStatsOptions({false, 0.01, "/dev/full"});
        // The run has room for several intervals of 0.01 seconds, but the message must appear only
        // once.
        EXPECT_EQ(run(0.1), 1);
        EXPECT_EQ(run.err, "prog: cannot write /dev/full: No space left on device\n");
        EXPECT_EQ(run.app->state(), nb::Application::Quit);
    }
    // A zero interval is refused when the options are set, before any run.
    EXPECT_THROW(HostRun().app->setStatsOptions({true, 0, ""}), std::invalid_argument);
}

// The duration's wait ends with the first signal posted; later ones change nothing.
TEST(Host, QuitRequestWakesTheWaitAtOnce) {
    test::Watchdog watchdog("a wait for a posted signal", std::chrono::seconds(60));
    nb::QuitRequest request;
    // The delay lets the wait begin first in the usual case. The result does not depend on it, as
    // a signal posted earlier is kept for the wait.
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        request.post(SIGINT);
        request.post(SIGTERM);
    });
    EXPECT_EQ(request.waitFor(nb::QuitRequest::kMaxSeconds), SIGINT);
    poster.join();
    // The request still holds the first signal after it was reported, and the SIGTERM posted
    // second has not replaced it.
    EXPECT_EQ(request.waitFor(0), SIGINT);
    EXPECT_THROW(request.waitFor(-1), std::invalid_argument);
    // NaN compares false with every number, so a check for seconds below 0 alone would let it
    // through.
    EXPECT_THROW(request.waitFor(std::nan("")), std::invalid_argument);
}

}  // namespace

// A signal sent to the process reaches the request through the signal thread, and the
// thread ends when its owner goes.
TEST(Host, SignalThreadPostsQuitSignalsToTheRequest) {
    // Blocked before the watchdog starts its thread, so that only the signal thread takes
    // the signals sent to the process.
    nb::blockQuitSignals();
    test::Watchdog watchdog("the signal thread", std::chrono::seconds(60));
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // A new request each round: one that had kept SIGINT would report it again in the SIGTERM
        // round.
        nb::QuitRequest request;
        // Declared after the request and so destroyed before it, which ends the thread while the
        // request it posts to still exists.
        nb::SignalThread signals(request);
        // A blocked signal stays pending until the thread takes it, so sending it before that
        // thread is waiting loses nothing.
        ASSERT_EQ(kill(getpid(), sig), 0);
        EXPECT_EQ(request.waitFor(30), sig);
    }
}
