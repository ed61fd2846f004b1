// The other process of the bridge's tests: a publisher or a subscriber of strings driven
// through standard input and reporting on standard output, one line each.
//
//   net_peer publish ENDPOINT SIZE COUNT
//       binds ENDPOINT, prints "endpoint BOUND", sends "warm" messages until the line "go"
//       arrives, then COUNT messages of SIZE bytes (net_peer's message i), prints "sent N"
//       and waits for "quit".
//   net_peer stamp ENDPOINT COUNT
//       as publish, but every message is a stamped one (test::stampedMessage): "warm;T"
//       until "go", then COUNT of test::sendStampedBurst.
//   net_peer subscribe ENDPOINT HWM DELAY_US
//       connects to ENDPOINT, prints "first" when a message arrives, spends DELAY_US on
//       each one; at "status" prints "received R sent S dropped D rejected X rss_kb K"
//       (K: the growth of its resident size since the first message), and at "quit" the
//       same after it stopped.
//
// Every wait is bounded: without a line within a minute the peer ends with status 3.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nb/net.hpp>

#include "net_message.hpp"

namespace {

constexpr int kLineWaitMs = 60000;

// The next line of standard input, waiting at most `ms`; false at the end or the timeout.
bool readLine(std::string& line, int ms) {
    line.clear();
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&fd, 1, ms);
        if (ready <= 0)
            return false;
        char c;
        if (read(STDIN_FILENO, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return 0;
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

int publish(const std::string& endpoint, std::size_t size, long count, bool stamped) {
    nb::net::Publisher<std::string> publisher;
    publisher.setName("pub");
    publisher.property("endpoint")->valueBase()->fromString(endpoint);
    publisher.property("hwm")->valueBase()->fromString("0");
    if (!publisher.start())
        return 2;
    say("endpoint " + publisher.boundEndpoint());
    std::string line;
    for (;;) {
        if (stamped)
            publisher.publish(test::stampedMessage("warm"));
        else
            publisher.publish(nb::makeMessage(std::string("warm")));
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 5) > 0) {
            if (!readLine(line, kLineWaitMs))
                return 3;
            if (line == "go")
                break;
        }
    }
    if (stamped) {
        test::sendStampedBurst(publisher, count);
    } else {
        for (long i = 0; i < count; ++i)
            publisher.publish(nb::makeMessage(test::netMessage(i, size)));
    }
    say("sent " + std::to_string(publisher.sent()));
    while (readLine(line, kLineWaitMs)) {
        if (line == "quit") {
            publisher.stop();
            return 0;
        }
    }
    return 3;
}

int subscribe(const std::string& endpoint, int hwm, int delayUs) {
    nb::net::Subscriber<std::string> subscriber;
    subscriber.setName("sub");
    subscriber.property("endpoint")->valueBase()->fromString(endpoint);
    subscriber.property("hwm")->valueBase()->fromString(std::to_string(hwm));
    std::atomic<long> baseKb{-1};
    nb::TypedInput<std::string> input([&](const auto&) {
        long expected = -1;
        if (baseKb.load() < 0 && baseKb.compare_exchange_strong(expected, residentKb()))
            say("first");
        if (delayUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    });
    nb::Connection joint(subscriber.output("out"), &input);
    if (!subscriber.start())
        return 2;
    const auto report = [&] {
        const long grown = baseKb.load() < 0 ? 0 : residentKb() - baseKb.load();
        say("received " + std::to_string(subscriber.received()) + " sent " +
            std::to_string(subscriber.sent()) + " dropped " + std::to_string(subscriber.dropped()) +
            " rejected " + std::to_string(subscriber.rejected()) + " rss_kb " +
            std::to_string(grown));
    };
    std::string line;
    while (readLine(line, kLineWaitMs)) {
        if (line == "status") {
            report();
        } else if (line == "quit") {
            subscriber.stop();
            report();
            return 0;
        }
    }
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish" && argc == 5)
        return publish(argv[2], std::stoul(argv[3]), std::stol(argv[4]), false);
    if (mode == "stamp" && argc == 4)
        return publish(argv[2], 0, std::stol(argv[3]), true);
    if (mode == "subscribe" && argc == 5)
        return subscribe(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
    std::cerr << "usage: net_peer publish ENDPOINT SIZE COUNT | stamp ENDPOINT COUNT | subscribe "
                 "ENDPOINT HWM DELAY_US"
              << std::endl;
    return 1;
}
