#pragma once

// Ends the test program with a failure when a test hangs (a deadlock, a lost wake-up), so
// that it fails at once with a message instead of blocking until the runner gives up.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace test {

class Watchdog {
public:
    /// Generous on purpose: the bound catches hangs, it does not measure speed, and
    /// sanitizer builds on a loaded machine can be many times slower than usual.
    static constexpr std::chrono::seconds kDefaultLimit{120};

    explicit Watchdog(std::string what, std::chrono::seconds limit = kDefaultLimit)
        : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void watch(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return done_; }))
            return;
        std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what_.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace test
