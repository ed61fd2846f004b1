// The sending end of the network rows, in a process of its own (see net_peer.hpp for its
// command lines): raw cppzmq PUB written the plain way, or the bridge's publisher node fed
// typed messages through an output joined to its input.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <zmq.hpp>

#include "../net_peer.hpp"

#if defined(NB_BENCH_NET)
#include <nb/typed.hpp>
#endif

namespace {

class Sender {
public:
    virtual ~Sender() = default;
    /// The endpoint bound, with the port ZeroMQ chose.
    virtual std::string endpoint() const = 0;
    virtual void send(unsigned char kind) = 0;
    /// Messages the publisher dropped so far, when it counts them.
    virtual std::uint64_t dropped() const { return 0; }
};

// One zmq::message_t per message, copied from the caller's buffer; default buffer sizes.
// Without a copy (`lend`) each message points at one of two constant buffers, a warm-up
// one and a counted one, which outlive the socket.
class RawSender final : public Sender {
public:
    RawSender(std::size_t size, const std::string& endpoint, bool lend)
        : lend_(lend),
          buffer_(size, 0x5a),
          warm_(size, 0x5a),
          pub_(context_, zmq::socket_type::pub) {
        warm_[0] = netbench::kWarm;
        buffer_[0] = netbench::kCounted;
        pub_.set(zmq::sockopt::sndhwm, netbench::kHwm);
        pub_.set(zmq::sockopt::linger, 250);
        pub_.bind(endpoint);
    }
    std::string endpoint() const override { return pub_.get(zmq::sockopt::last_endpoint); }
    void send(unsigned char kind) override {
        if (lend_) {
            auto& bytes = kind == netbench::kWarm ? warm_ : buffer_;
            zmq::message_t msg(bytes.data(), bytes.size(), nullptr);
            pub_.send(msg, zmq::send_flags::none);
            return;
        }
        buffer_[0] = kind;
        zmq::message_t msg(buffer_.data(), buffer_.size());
        pub_.send(msg, zmq::send_flags::none);
    }

private:
    const bool lend_;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> warm_;
    zmq::context_t context_;
    zmq::socket_t pub_;
};

#if defined(NB_BENCH_NET)
template <typename T>
class OursSender final : public Sender {
public:
    OursSender(std::size_t size, const std::string& endpoint) {
        auto set = [&](const char* name, const std::string& value) {
            pub_.properties().at(name)->valueBase()->fromString(value);
        };
        set("endpoint", endpoint);
        set("bind", "true");
        set("hwm", std::to_string(netbench::kHwm));
        if (!pub_.start())
            throw std::runtime_error("the publisher did not start at " + endpoint);
        joint_ = nb::connect(&source_, pub_.inputs().at("in").get());
        if constexpr (std::is_same_v<T, pipeline::Frame>) {
            // Made as the example's source makes them, in blocks of the memory pool.
            for (unsigned char kind : {netbench::kWarm, netbench::kCounted}) {
                pipeline::Frame frame;
                frame.width = frame.height = netbench::kFrameSide;
                frame.pixels = std::make_shared<nb::MemoryPool<>::Handle>(
                    nb::globalMemoryPool().acquire(size));
                std::memset(frame.pixels->data(), 0x5a, size);
                frame.pixels->data()[0] = static_cast<char>(kind);
                frames_.push_back(nb::makeMessage(std::move(frame)));
            }
        }
    }
    ~OursSender() override {
        joint_.disconnect();
        pub_.stop();
    }
    std::string endpoint() const override { return pub_.boundEndpoint(); }
    void send(unsigned char kind) override {
        if constexpr (std::is_same_v<T, pipeline::Frame>) {
            // The same frame each time: its pixels are never copied here.
            source_.send(frames_[kind == netbench::kWarm ? 0 : 1]);
        } else {
            netbench::Small small;
            small.kind = kind;
            small.sequence = sequence_++;
            source_.send(nb::makeMessage(small));
        }
    }
    std::uint64_t dropped() const override { return pub_.dropped(); }

private:
    nb::net::Publisher<T> pub_;
    nb::TypedOutput<T> source_;
    nb::ScopedConnection joint_;
    std::vector<std::shared_ptr<nb::Message<T>>> frames_;
    std::uint64_t sequence_ = 0;
};
#endif

std::unique_ptr<Sender> makeSender(const std::string& variant, std::size_t size,
                                   const std::string& endpoint) {
    if (variant == "raw" || variant == "nocopy")
        return std::make_unique<RawSender>(size, endpoint, variant == "nocopy");
#if defined(NB_BENCH_NET)
    if (variant == "ours" && size == netbench::kSmall)
        return std::make_unique<OursSender<netbench::Small>>(size, endpoint);
    if (variant == "ours")
        return std::make_unique<OursSender<pipeline::Frame>>(size, endpoint);
#endif
    throw std::invalid_argument("unknown variant " + variant);
}

}  // namespace

// Answers go to what was standard output, which the bench reads line by line; what the
// libraries print there themselves (a bound port, the memory pool's statistics at exit)
// goes nowhere, so that it never reads as an answer.
class Answers {
public:
    Answers() : fd_(dup(STDOUT_FILENO)) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    void operator()(const std::string& line) const {
        const std::string text = line + "\n";
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::_Exit(EXIT_FAILURE);  // the bench is gone
    }

private:
    int fd_;
};

int main(int argc, char** argv) {
    // Ends with the bench, even when the bench is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return EXIT_FAILURE;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s raw|nocopy|ours SIZE ENDPOINT\n", argv[0]);
        return 2;
    }
    netbench::runOnEveryCpu();
    const Answers answer;
    int status = EXIT_SUCCESS;
    try {
        const auto size = static_cast<std::size_t>(std::stoull(argv[2]));
        if (size == 0)
            throw std::invalid_argument("the size must be at least 1");
        auto sender = makeSender(argv[1], size, argv[3]);
        answer("ready " + sender->endpoint());
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "warm") {
                sender->send(netbench::kWarm);
                answer("ok");
            } else if (line.rfind("burst ", 0) == 0) {
                const long count = std::stol(line.substr(6));
                const auto start = std::chrono::steady_clock::now();
                for (long i = 0; i < count; ++i)
                    sender->send(netbench::kCounted);
                const auto took = std::chrono::steady_clock::now() - start;
                answer("done " + std::to_string(sender->dropped()) + " " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
            } else {
                answer("error unknown command: " + line);
            }
        }
        sender.reset();  // closes the socket, within its linger
    } catch (const std::exception& e) {
        answer(std::string("error ") + e.what());
        status = EXIT_FAILURE;
    }
    // Every burst was received before the bench let go: nothing is left to deliver, and
    // what ends with the process (the memory pool's ageing thread) need not be waited for.
    std::_Exit(status);
}
