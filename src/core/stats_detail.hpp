#pragma once

// The counting behind nb/stats.hpp: what a joint counts per delivery, the latency
// histogram of an input, what snapshots remember for rates, and the clock they read.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nb/object.hpp"
#include "nb/output.hpp"

namespace nb::detail {

// The lock of every change to a node's maps and of every snapshot (node.cpp): held only
// for the map operation itself, never while a child is destroyed or a signal fires.
std::mutex& treeMutex() noexcept;

// Adds what `from` counted to `into`, which has a single writer at a time.
void addCounts(JointCounters& into, const JointCounters& from) noexcept;

// One delivery in every kBusyEvery is timed while tracing is off; a power of two.
constexpr std::uint64_t kBusyEvery = 64;

// Ages in microseconds, exact below 2,048 us and within 1/1,024 of the value above: 27
// groups of 1,024 counts, group 0 for 0..1,023 us, group 1 for 1,024..2,047 us, group g
// >= 2 for [2^(g+9), 2^(g+10)) in steps of 2^(g-1). Groups are made when first needed,
// since ages gather in a few of them. Recorded from any thread.
struct LatencyHistogram {
    static constexpr int kGroupBits = 10;
    static constexpr std::uint64_t kGroupSize = std::uint64_t(1) << kGroupBits;
    static constexpr int kGroups = 27;
    // The largest age counted as itself (about 19 hours); older ones count as this.
    static constexpr std::uint64_t kLimitUs = (std::uint64_t(1) << (kGroups + 9)) - 1;

    using Group = std::array<std::atomic<std::uint64_t>, kGroupSize>;

    LatencyHistogram() = default;
    LatencyHistogram(const LatencyHistogram&) = delete;
    LatencyHistogram& operator=(const LatencyHistogram&) = delete;
    ~LatencyHistogram();

    void record(std::uint64_t us) noexcept;
    // The value at quantile q (0..1] of what was recorded, and the count.
    double quantile(double q) const noexcept;
    // Counted from the groups, so that the counting costs a delivery one addition.
    std::uint64_t count() const noexcept;
    std::uint64_t max() const noexcept { return max_.load(std::memory_order_relaxed); }

private:
    static void locate(std::uint64_t us, int& group, std::uint64_t& slot) noexcept;
    static double value(int group, std::uint64_t slot) noexcept;

    std::array<std::atomic<Group*>, kGroups> groups_{};
    std::atomic<std::uint64_t> max_{0};
};

// What the snapshots of one port saw: (steady ns, count) pairs, oldest first, and when the
// count last changed. Touched only by snapshots, under their lock.
struct RateHistory {
    struct Sample {
        long long ns;
        std::uint64_t count;
    };
    std::vector<Sample> samples;
    std::uint64_t lastCount = 0;
    long long lastChangeUs = 0;

    // Notes `count` at `nowNs`/`nowUs` and returns the rate and the window it covers.
    void update(std::uint64_t count, long long nowNs, long long nowUs, long long windowNs,
                double& rate, double& windowSeconds);
};

// The clock of deliveries: the processor's time stamp counter where there is one (a
// fraction of the cost of clock_gettime), converted with a rate measured once.
struct Clock {
    static std::uint64_t ticks() noexcept;
    // Nanoseconds per tick; measures it on first use (a few milliseconds).
    static double nsPerTick() noexcept;
    // Wall-clock microseconds at `ticks` on this thread, from an anchor that each thread
    // renews every few milliseconds against the system clock.
    static long long wallUs(std::uint64_t ticks) noexcept;
};

// The library's own way into what ports keep for statistics.
struct StatsAccess {
    // A joint's delivery of a message when it is timed (`timed`) or traced.
    static void measured(InputBase& input, JointCounters& counters,
                         const std::shared_ptr<MessageBase>& msg, bool timed);
    static std::atomic<bool>& tracing(InputBase& input) { return input.tracing_; }
    static std::unique_ptr<RateHistory>& history(InputBase& input) { return input.history_; }
    static std::unique_ptr<RateHistory>& history(OutputBase& output);
    static const LatencyHistogram* latency(const InputBase& input) {
        return input.latency_.load(std::memory_order_acquire);
    }
    // Calls fn(output, counters) for each joint of the input and then fn(nullptr, retired)
    // for what cut joints had counted, if any, all under the input's lock, so that each
    // output stays alive (and its path readable) during the call.
    template <typename Fn>
    static void forEachJoint(const InputBase& input, Fn&& fn) {
        std::lock_guard<std::mutex> lock(input.jointsMutex_);
        for (const InputBase::JointNote& note : input.joints_) {
            if (note.output != nullptr)
                fn(note.output, note.counters);
        }
        if (input.retired_ != nullptr)
            fn(nullptr, input.retired_.get());
    }
};

// The function of a joint (see Connection): counting is one store; one delivery in
// kBusyEvery is timed, and each one while latency is traced takes its age. The end of a
// stream goes to the input's own entry, so that no receive callback has to tell it from
// data. Two pointers fit std::function's small buffer, so the subscriber costs no
// allocation. Nothing is touched after the receive but the counters, which the output
// keeps in place for as long as a send may be using them; `count` is set, and moved
// along with its entry, by the output (OutputBase::add).
struct JointDelivery {
    InputBase* input;
    JointCounters* count;

    void operator()(const std::shared_ptr<MessageBase>& msg) const {
        if (msg != nullptr && msg->isEndOfStream()) {
            input->receiveEnd();
            return;
        }
        const std::uint64_t n = count->messages.load(std::memory_order_relaxed);
        count->messages.store(n + 1, std::memory_order_relaxed);
        const bool timed = (n & (kBusyEvery - 1)) == 0;
        if (!timed && !input->tracesLatency())
            input->receive(msg);
        else
            StatsAccess::measured(*input, *count, msg, timed);
    }
};

}  // namespace nb::detail
