// Throughput between two processes over ZeroMQ PUB/SUB, for 64-byte and 1 MiB messages,
// over ipc:// (in a temporary directory) and tcp://127.0.0.1 (a port ZeroMQ picks): the
// bridge end to end (a typed message into a publisher node's input in the peer process, a
// typed message out of a subscriber node's output here) against raw cppzmq PUB/SUB
// written the plain way (the limit). For 1 MiB, "alt.nocopy" is raw PUB/SUB that sends
// the payload without a copy, as ours does: what ours takes beyond it is the bridge's own
// work. "Net.64B.send" and "Net.1MiB.send" time the sending process's calls alone, over
// ipc: the plain raw send copies each payload into its message, ours must not.
//
// The peer (nubelo-bench-peer, built beside this program) sends; this process receives.
// Before the first counted burst the peer sends warm-up messages until one arrives, so the
// subscription is in place (a PUB socket drops what it sends before). Each iteration asks
// for one burst and times it from the arrival of its first message to its last: the time
// per message is that window over the messages that arrived in it, every one counted. Both
// ends hold more than a burst below their high-water marks, so a burst loses nothing; a
// burst that comes short ends the row with an error instead of a figure.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "bench.hpp"
#include "net_peer.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Time per message: ours may take 1 / 0.8 of raw ZeroMQ's for 64 bytes, 1 / 0.9 for 1 MiB.
// And ours hands a large payload to ZeroMQ without copying it: 10 us per MiB would be a
// copy at 100 GB/s.
const bool targets = bench::ratioTarget("Net.64B", "ours", "limit", 1 / 0.8) &&
                     bench::ratioTarget("Net.1MiB", "ours", "limit", 1 / 0.9) &&
                     bench::absoluteTarget("Net.1MiB.send", "ours", 10000);

// A burst takes about 10 ms at the rates expected.
constexpr int kSmallBurst = 20000;
constexpr int kLargeBurst = 64;
static_assert(kSmallBurst < netbench::kHwm, "a burst stays below the high-water mark");
// A row that times the sends alone still waits for each burst's delivery: a few bursts,
// however fast the sends were, bound it.
constexpr int kSendIterations = 5;

// Bounds that only a failure reaches: a peer that does not answer, a burst that stops.
constexpr auto kAnswerLimit = std::chrono::seconds(10);
constexpr auto kStallLimit = std::chrono::seconds(2);
constexpr auto kWarmLimit = std::chrono::seconds(10);
constexpr auto kWarmWait = std::chrono::milliseconds(20);
constexpr auto kExitLimit = std::chrono::seconds(2);

enum class Transport { ipc, tcp };

// The bench keeps its main thread on one processor; between processes each end needs its
// own. While it lives the calling thread may run anywhere, and so may the threads it
// starts (ZeroMQ's, the subscriber's) and the peer it spawns; then it goes back.
using EveryCpu = bench::StartingCpus;

// A fresh directory for ipc endpoints, removed with what is left in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nb-net-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The peer process: started with pipes to its standard input and output, ended within
// kExitLimit of being let go (killed after that).
class Peer {
public:
    Peer(const std::string& variant, std::size_t size, const std::string& endpoint) {
        // A peer that died makes a write to it fail instead of ending the bench.
        static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)pipeSignalIgnored;
        const std::string program = peerPath();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string sizeText = std::to_string(size);
        std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                                   const_cast<char*>(variant.c_str()), sizeText.data(),
                                   const_cast<char*>(endpoint.c_str()), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            close(to_);
            close(from_);
            throw std::system_error(rc, std::generic_category(), "cannot start " + program);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        close(to_);  // the peer ends at the end of its input
        const auto deadline = Clock::now() + kExitLimit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(from_);
    }

    void command(const std::string& line) {
        const std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the peer is gone");
    }

    // The next line the peer writes; throws when it writes none within kAnswerLimit, or
    // writes an error.
    std::string answer() {
        const auto deadline = Clock::now() + kAnswerLimit;
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                if (line.rfind("error ", 0) == 0)
                    throw std::runtime_error("peer: " + line.substr(6));
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("the peer did not answer");
            pollfd fd{from_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");
            if (fd.revents == 0)
                continue;
            char chunk[256];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                throw std::runtime_error("the peer ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The answer, which must start with `word`; returns what follows it.
    std::string expect(const std::string& word) {
        const std::string line = answer();
        if (line.rfind(word, 0) != 0)
            throw std::runtime_error("the peer answered \"" + line + "\" instead of " + word);
        return line.size() > word.size() ? line.substr(word.size() + 1) : std::string();
    }

private:
    // Built beside this program.
    static std::string peerPath() {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            throw std::runtime_error("cannot find this program: " + error.message());
        return (self.parent_path() / netbench::kPeerName).string();
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// A burst's window: from its first message's arrival to its last.
struct Window {
    Clock::time_point first, last;
};

// The plain receiving end: a SUB socket, one zmq::message_t per message, default buffers.
class RawReceiver {
public:
    RawReceiver(std::size_t size, const std::string& endpoint)
        : size_(size), sub_(context_, zmq::socket_type::sub) {
        sub_.set(zmq::sockopt::rcvhwm, netbench::kHwm);
        sub_.set(zmq::sockopt::rcvtimeo, 100);
        sub_.set(zmq::sockopt::linger, 0);
        sub_.set(zmq::sockopt::subscribe, "");
        sub_.connect(endpoint);
    }

    bool warm(Clock::duration wait) {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            zmq::message_t msg;
            if (sub_.recv(msg, zmq::recv_flags::dontwait)) {
                if (kind(msg) == netbench::kWarm)
                    return true;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return false;
    }

    void arm(int) {}

    Window burst(int count) {
        Window window;
        int received = 0;
        auto progress = Clock::now();
        while (received < count) {
            zmq::message_t msg;
            if (!sub_.recv(msg, zmq::recv_flags::none)) {
                if (Clock::now() - progress > kStallLimit)
                    throw lost(count, received);
                continue;
            }
            if (kind(msg) != netbench::kCounted)
                continue;
            if (msg.size() != size_)
                throw std::runtime_error("a message of " + std::to_string(msg.size()) + " bytes");
            if (++received == 1)
                window.first = Clock::now();
            progress = Clock::now();
        }
        window.last = progress;
        return window;
    }

    static std::runtime_error lost(int count, int received) {
        return std::runtime_error("lost " + std::to_string(count - received) + " of " +
                                  std::to_string(count) + " messages");
    }

private:
    static unsigned char kind(const zmq::message_t& msg) {
        return msg.size() > 0 ? *static_cast<const unsigned char*>(msg.data()) : 0;
    }

    std::size_t size_;
    zmq::context_t context_;
    zmq::socket_t sub_;
};

#if defined(NB_BENCH_NET)
// The bridge's receiving end: a subscriber node whose output counts what it delivers.
template <typename T>
class OursReceiver {
public:
    OursReceiver(std::size_t, const std::string& endpoint) {
        auto set = [&](const char* name, const std::string& value) {
            sub_.properties().at(name)->valueBase()->fromString(value);
        };
        set("endpoint", endpoint);
        set("bind", "false");
        set("hwm", std::to_string(netbench::kHwm));
        sub_.outputs().at("out")->subscribe(
            [this](const std::shared_ptr<nb::MessageBase>& msg) { deliver(*msg); });
        if (!sub_.start())
            throw std::runtime_error("the subscriber did not start at " + endpoint);
    }
    OursReceiver(const OursReceiver&) = delete;
    OursReceiver& operator=(const OursReceiver&) = delete;
    ~OursReceiver() { sub_.stop(); }

    bool warm(Clock::duration wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, wait, [this] { return warmed_; });
    }

    // Before the burst is asked for: its first message may arrive at once.
    void arm(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
        received_.store(0, std::memory_order_relaxed);
        target_.store(count, std::memory_order_release);
    }

    Window burst(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        int seen = 0;
        while (!wake_.wait_for(lock, kStallLimit, [this] { return done_; })) {
            const int now = received_.load(std::memory_order_relaxed);
            if (now == seen)
                throw RawReceiver::lost(count, now);
            seen = now;
        }
        if (sub_.dropped() != 0 || sub_.rejected() != 0) {
            throw std::runtime_error("the subscriber dropped " + std::to_string(sub_.dropped()) +
                                     " and rejected " + std::to_string(sub_.rejected()));
        }
        return window_;
    }

private:
    // On the subscriber's thread. The lock is taken only at a burst's end and for the
    // warm-up; the count is the subscriber thread's own while a burst runs.
    void deliver(const nb::MessageBase& msg) {
        const unsigned char kind =
            netbench::kindOf(static_cast<const nb::Message<T>&>(msg).payload());
        if (kind == netbench::kWarm) {
            std::lock_guard<std::mutex> lock(mutex_);
            warmed_ = true;
            wake_.notify_all();
            return;
        }
        const int n = received_.load(std::memory_order_relaxed) + 1;
        received_.store(n, std::memory_order_relaxed);
        if (n == 1)
            first_ = Clock::now();
        if (n == target_.load(std::memory_order_acquire)) {
            const auto last = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            window_ = {first_, last};
            done_ = true;
            wake_.notify_all();
        }
    }

    nb::net::Subscriber<T> sub_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool warmed_ = false;
    bool done_ = false;
    std::atomic<int> target_{0};
    Window window_;
    Clock::time_point first_;
    std::atomic<int> received_{0};
};
#endif

// What a row times: the burst's delivery (the window at the receiving end), or the
// sending process's calls that hand the burst over.
enum class Measure { delivery, sending };

template <typename Receiver>
void throughput(benchmark::State& state, const char* variant, std::size_t size, Transport transport,
                Measure measure = Measure::delivery) {
    state.SetLabel(transport == Transport::ipc ? "ipc" : "tcp");
    const int count = size == netbench::kSmall ? kSmallBurst : kLargeBurst;
    try {
        EveryCpu every;
        TempDir dir;
        const std::string asked =
            transport == Transport::ipc ? "ipc://" + dir.path() + "/pub" : "tcp://127.0.0.1:*";
        Peer peer(variant, size, asked);
        const std::string endpoint = peer.expect("ready");
        Receiver receiver(size, endpoint);
        // The subscription is in place once a warm-up message arrives.
        const auto warmDeadline = Clock::now() + kWarmLimit;
        for (;;) {
            peer.command("warm");
            peer.expect("ok");
            if (receiver.warm(kWarmWait))
                break;
            if (Clock::now() > warmDeadline)
                throw std::runtime_error("no warm-up message arrived at " + endpoint);
        }
        for (auto _ : state) {
            receiver.arm(count);
            peer.command("burst " + std::to_string(count));
            const Window window = receiver.burst(count);
            const std::string done = peer.expect("done");
            const auto space = done.find(' ');
            if (space == std::string::npos)
                throw std::runtime_error("the peer answered \"done " + done + "\"");
            if (done.substr(0, space) != "0")
                throw std::runtime_error("the publisher dropped " + done.substr(0, space));
            if (measure == Measure::sending) {
                state.SetIterationTime(std::stod(done.substr(space + 1)) * 1e-9);
            } else {
                state.SetIterationTime(
                    std::chrono::duration<double>(window.last - window.first).count());
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (measure == Measure::sending) {
        state.counters[bench::perItem] = count;
        return;
    }
    // The window holds every message but the first, whose arrival opens it.
    state.counters[bench::perItem] = count - 1;
    state.counters[bench::bytesPerItem] = static_cast<double>(size);
}

// Registers the row `name` received by `Receiver` from a peer of `variant`.
template <typename Receiver>
void addRow(const std::string& name, const char* variant, std::size_t bytes, Transport transport,
            Measure measure) {
    auto* row = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
        throughput<Receiver>(s, variant, bytes, transport, measure);
    });
    row->UseManualTime();
    if (measure == Measure::sending)
        row->Iterations(kSendIterations);
}

// The row `name` of ours; without nubelo::net a row that fails, so that its target is missed.
void addOurs(const std::string& name, std::size_t bytes, Transport transport, Measure measure) {
#if defined(NB_BENCH_NET)
    if (bytes == netbench::kSmall)
        addRow<OursReceiver<netbench::Small>>(name, "ours", bytes, transport, measure);
    else
        addRow<OursReceiver<pipeline::Frame>>(name, "ours", bytes, transport, measure);
#else
    (void)bytes;
    (void)measure;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& s) {
                                     s.SetLabel(transport == Transport::ipc ? "ipc" : "tcp");
                                     s.SkipWithError("nubelo::net is not built");
                                 })
        ->Iterations(1)
        ->Repetitions(1);
#endif
}

void registerRows() {
    struct Size {
        std::string figure;
        std::size_t bytes;
    };
    const Size sizes[] = {{"Net.64B", netbench::kSmall}, {"Net.1MiB", netbench::kLarge}};
    for (const Size& size : sizes) {
        for (const Transport transport : {Transport::ipc, Transport::tcp}) {
            addRow<RawReceiver>(size.figure + "/limit", "raw", size.bytes, transport,
                                Measure::delivery);
            if (size.bytes == netbench::kLarge) {
                addRow<RawReceiver>(size.figure + "/alt.nocopy", "nocopy", size.bytes, transport,
                                    Measure::delivery);
            }
            addOurs(size.figure + "/ours", size.bytes, transport, Measure::delivery);
        }
    }
    // The sending process's calls alone, over ipc: where a size's time goes, and for 1 MiB
    // whether the payload is copied.
    for (const Size& size : sizes) {
        addRow<RawReceiver>(size.figure + ".send/limit", "raw", size.bytes, Transport::ipc,
                            Measure::sending);
        addOurs(size.figure + ".send/ours", size.bytes, Transport::ipc, Measure::sending);
    }
}

const bool registered = (registerRows(), true);

}  // namespace
