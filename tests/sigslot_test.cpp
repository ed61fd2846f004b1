#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nb/sigslot.hpp>

#include "watchdog.hpp"

namespace {

using Signal = sigslot::lazy_signal<std::mutex, std::string>;

// What nobody connected to does nothing; from the first slot on, the signal behaves as a
// Boost.Signals2 signal: slots in the order connected, each emission on a snapshot of the
// slot list, connections that cut their slot.
TEST(LazySignal, BehavesAsASignalOnceASlotConnects) {
    Signal signal;
    signal("unheard");
    EXPECT_TRUE(signal.empty());
    EXPECT_EQ(signal.num_slots(), 0u);
    signal.disconnect_all_slots();

    std::vector<std::string> heard;
    sigslot::connection late;
    sigslot::connection first = signal.connect([&](std::string s) {
        heard.push_back("first:" + s);
        if (!late.connected())
            late = signal.connect([&](std::string t) { heard.push_back("late:" + t); });
    });
    {
        sigslot::scoped_connection second =
            signal.connect([&](std::string s) { heard.push_back("second:" + s); });
        signal("a");
        EXPECT_EQ(signal.num_slots(), 3u);
    }
    signal("b");
    first.disconnect();
    signal("c");
    EXPECT_EQ(heard,
              (std::vector<std::string>{"first:a", "second:a", "first:b", "late:b", "late:c"}));
    signal.disconnect_all_slots();
    EXPECT_TRUE(signal.empty());
    signal("d");
    EXPECT_EQ(heard.size(), 5u);
}

// Threads that connect the first slots at the same moment agree on one signal: none of
// their slots is lost.
TEST(LazySignal, FirstConnectsOnManyThreadsShareOneSignal) {
    test::Watchdog watchdog("concurrent first connects");
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        auto signal = std::make_unique<Signal>();
        std::atomic<int> ready{0};
        std::vector<std::atomic<int>> calls(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                signal->connect([&calls, t](std::string) { calls[t].fetch_add(1); });
            });
        }
        for (auto& thread : threads)
            thread.join();
        (*signal)("once");
        ASSERT_EQ(signal->num_slots(), static_cast<std::size_t>(kThreads)) << "round " << round;
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(calls[t].load(), 1) << "thread " << t << ", round " << round;
    }
}

}  // namespace
