/*
 * Times message deliveries as they happen and turns the running counts into snapshots of a node
 * tree. A delivery goes through measured, which writes tick counts to its joint's counters and,
 * while tracing is on, message ages to the input's histogram, using atomics rather than a lock.
 * collectStats later walks the tree twice under the tree mutex, reads those atomics while
 * deliveries may go on, and converts ticks to microseconds with the rate Clock measured. Rates
 * need state between snapshots, so each port carries a RateHistory that collectStats updates under
 * the same mutex. setLatencyTracing switches tracing for a whole tree and has the clock rate
 * measured beforehand.
 */
#include "nb/stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define NB_HAVE_TSC 1
#endif

#include "nb/node.hpp"
#include "nb/output.hpp"
#include "nb/queue.hpp"
#include "nb/timing.hpp"
#include "stats_detail.hpp"

namespace nb {

namespace detail {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;

long long steadyNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long wallNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The store of a counter that has one writer at a time.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by) noexcept {
    // A separate load and store, not an atomic add: two writers at once would lose counts. Readers
    // on other threads still see whole values.
    counter.store(counter.load(relaxed) + by, relaxed);
}

// Keeps a running maximum under the same rule as bump: with two writers, the smaller value could
// be stored last.
void raise(std::atomic<std::uint64_t>& counter, std::uint64_t to) noexcept {
    if (to > counter.load(relaxed))
        counter.store(to, relaxed);
}
}  // namespace

// Folds one joint's counts into another's. The first three add up, while the longest delivery is
// the larger of the two. Nothing else may write to into meanwhile, since bump and raise allow one
// writer.
void addCounts(JointCounters& into, const JointCounters& from) noexcept {
    bump(into.messages, from.messages.load(relaxed));
    bump(into.busySamples, from.busySamples.load(relaxed));
    bump(into.busyTicks, from.busyTicks.load(relaxed));
    raise(into.busyMaxTicks, from.busyMaxTicks.load(relaxed));
}

// --- clock ------------------------------------------------------------------------------

std::uint64_t Clock::ticks() noexcept {
#ifdef NB_HAVE_TSC
    // The unit is the processor's own, so a difference of two readings means nothing as time until
    // it is multiplied by nsPerTick.
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(steadyNs());
#endif
}

namespace {
// A tick count and a clock's reading taken together: the tick in the middle of the
// tightest of a few brackets, so that a thread preempted between the two reads does not
// pair them wrongly.
template <typename Read>
std::pair<std::uint64_t, long long> pairedReading(Read&& read) noexcept {
    std::pair<std::uint64_t, long long> best{0, 0};
    // Starts at the largest value, so the first bracket that does not run backwards is accepted.
    std::uint64_t bestSpan = ~std::uint64_t(0);
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t before = Clock::ticks();
        const long long reading = read();
        const std::uint64_t after = Clock::ticks();
        // A tick count that went backwards between the reads would wrap to a huge span, so such a
        // bracket is passed over. If all five do, the result stays {0, 0}.
        if (after >= before && after - before < bestSpan) {
            bestSpan = after - before;
            // Half the span is added to the start instead of averaging the two ends, whose sum
            // could overflow. Ticks 1000 and 1060 give 1030.
            best = {before + (after - before) / 2, reading};
        }
    }
    return best;
}
}  // namespace

// The first call spins for about 5 ms, and other threads that call meanwhile wait for it, since
// the rate is a function-local static. Later calls just return it. A counter that gains 12,500,000
// ticks in 5,000,000 ns gives 0.4.
double Clock::nsPerTick() noexcept {
#ifdef NB_HAVE_TSC
    // Against the monotonic clock over 5 ms: with readings paired within tens of
    // nanoseconds the error is about 1e-5, and anchors are renewed well before that adds
    // up to a microsecond.
    static const double rate = [] {
        const auto first = pairedReading(steadyNs);
        while (steadyNs() - first.second < 5000000) {
        }
        const auto last = pairedReading(steadyNs);
        // Without an advance in ticks there is nothing to divide by, so a tick then counts as one
        // nanosecond.
        return last.first > first.first ? static_cast<double>(last.second - first.second) /
                                              static_cast<double>(last.first - first.first)
                                        : 1.0;
    }();
    return rate;
#else
    return 1.0;
#endif
}

// Turns a tick count into wall-clock microseconds without asking the system each time: it adds the
// ticks since a recent paired reading, scaled to nanoseconds. The anchor is per thread, so no
// locking is needed, but two threads may differ slightly for the same tick.
long long Clock::wallUs(std::uint64_t now) noexcept {
    struct Anchor {
        std::uint64_t ticks = 0;
        long long ns = 0;
        bool set = false;
    };
    thread_local Anchor anchor;
    thread_local double perTick = 0;
    // Renewed every 2 ms of ticks, so that neither the rate's error nor a step of the
    // system clock lasts longer than that.
    constexpr double kRenewNs = 2e6;
    if (perTick == 0)
        perTick = nsPerTick();
    // The difference is taken as signed because now may be older than the anchor. 100 - 160 must
    // come out as -60, not as a number near 2^64.
    auto since = static_cast<double>(static_cast<std::int64_t>(now - anchor.ticks)) * perTick;
    if (!anchor.set || since > kRenewNs || since < -kRenewNs) {
        const auto reading = pairedReading(wallNs);
        anchor.ticks = reading.first;
        anchor.ns = reading.second;
        anchor.set = true;
        // Worked out again from the new anchor, which was read after now was taken, so the result
        // is usually a little below zero.
        since = static_cast<double>(static_cast<std::int64_t>(now - anchor.ticks)) * perTick;
    }
    return (anchor.ns + std::llround(since)) / 1000;
}

// --- latency histogram ------------------------------------------------------------------

LatencyHistogram::~LatencyHistogram() {
    for (auto& group : groups_)
        delete group.load(std::memory_order_acquire);
}

// Finds the counter for an age. Below 2 * kGroupSize each microsecond has its own slot; above that
// each group covers one power of two, so the relative step stays below a thousandth. For 5000 the
// highest bit is 12, which gives group 3, and 5000 >> 2 is 1250, which gives slot 226.
void LatencyHistogram::locate(std::uint64_t us, int& group, std::uint64_t& slot) noexcept {
    if (us > kLimitUs)
        us = kLimitUs;
    if (us < 2 * kGroupSize) {
        group = static_cast<int>(us >> kGroupBits);
        slot = us & (kGroupSize - 1);
        return;
    }
    // us in [2^(g+9), 2^(g+10)): the highest bit is g+9, steps of 2^(g-1).
    const int high = 63 - __builtin_clzll(us);
    group = high - 9;
    slot = (us >> (group - 1)) - kGroupSize;
}

// The inverse of locate, and it must change along with it. Group 3, slot 226 has steps of 4, so it
// stands for 5000 to 5003 and returns 5001.5.
double LatencyHistogram::value(int group, std::uint64_t slot) noexcept {
    if (group < 2)
        return static_cast<double>((static_cast<std::uint64_t>(group) << kGroupBits) + slot);
    // The middle of the step.
    const std::uint64_t step = std::uint64_t(1) << (group - 1);
    return static_cast<double>((kGroupSize + slot) * step) + static_cast<double>(step - 1) / 2;
}

// May be called from several threads at once. A group is allocated when an age first falls in it,
// so a histogram of short ages stays small.
void LatencyHistogram::record(std::uint64_t us) noexcept {
    int group = 0;
    std::uint64_t slot = 0;
    locate(us, group, slot);
    Group* counts = groups_[static_cast<std::size_t>(group)].load(std::memory_order_acquire);
    if (counts == nullptr) {
        auto* fresh = new (std::nothrow) Group{};
        if (fresh == nullptr)
            return;  // out of memory: this age goes uncounted
        // On failure the exchange loads the winner's pointer into counts, so the count below goes
        // to the group the others use.
        if (groups_[static_cast<std::size_t>(group)].compare_exchange_strong(
                counts, fresh, std::memory_order_acq_rel)) {
            counts = fresh;
        } else {
            delete fresh;  // another thread made it first; `counts` holds theirs
        }
    }
    (*counts)[slot].fetch_add(1, relaxed);
    // Raises the maximum. A failed exchange reloads seen, so the loop ends once another thread has
    // stored something at least as large. locate limits only its own copy of us, so ages past
    // kLimitUs are kept here in full.
    std::uint64_t seen = max_.load(relaxed);
    while (us > seen && !max_.compare_exchange_weak(seen, us, relaxed)) {
    }
}

std::uint64_t LatencyHistogram::count() const noexcept {
    std::uint64_t total = 0;
    for (const auto& group : groups_) {
        if (const Group* counts = group.load(std::memory_order_acquire)) {
            for (const auto& n : *counts)
                total += n.load(relaxed);
        }
    }
    return total;
}

double LatencyHistogram::quantile(double q) const noexcept {
    // Counted from the groups themselves, so that a record in progress elsewhere cannot
    // make the rank point past what the groups hold.
    const std::uint64_t total = count();
    if (total == 0)
        return 0;
    // The rank of the wanted age, counted from 1: the median of 5 ages is ceil(2.5), the third
    // smallest. The lower bound of 1 makes q = 0 give the smallest.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))));
    std::uint64_t seen = 0;
    for (int g = 0; g < kGroups; ++g) {
        const Group* counts = groups_[static_cast<std::size_t>(g)].load(std::memory_order_acquire);
        if (counts == nullptr)
            continue;
        for (std::uint64_t slot = 0; slot < kGroupSize; ++slot) {
            seen += (*counts)[slot].load(relaxed);
            // A step's middle can lie above every age recorded. A single age of 5000 would read as
            // 5001.5 without this cap.
            if (seen >= rank)
                return std::min(value(g, slot), static_cast<double>(max()));
        }
    }
    return static_cast<double>(max());
}

// --- rates ------------------------------------------------------------------------------

void RateHistory::update(std::uint64_t count, long long nowNs, long long nowUs, long long windowNs,
                         double& rate, double& windowSeconds) {
    // The time kept is that of the snapshot that noticed the change, not that of the message
    // itself.
    if (count != lastCount) {
        lastCount = count;
        lastChangeUs = nowUs;
    }
    rate = 0;
    windowSeconds = 0;
    // The newest sample at least a window old, or the oldest one while none is.
    const Sample* from = nullptr;
    for (const Sample& sample : samples) {
        // Samples are in time order, so the last match is the newest one old enough.
        if (nowNs - sample.ns >= windowNs)
            from = &sample;
    }
    if (from == nullptr && !samples.empty())
        from = &samples.front();
    if (from != nullptr && nowNs > from->ns) {
        // The real span, which may be shorter or longer than the window asked for, so the rate is
        // divided by the time it actually covers.
        windowSeconds = static_cast<double>(nowNs - from->ns) / 1e9;
        rate = static_cast<double>(count - from->count) / windowSeconds;
    }
    // Keeps one sample per sixteenth of a window, and none older than the one the next
    // rate can start from.
    if (samples.empty() || nowNs - samples.back().ns >= windowNs / 16)
        samples.push_back(Sample{nowNs, count});
    std::size_t keepFrom = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // With a window of 1 s and samples aged 1.6, 1.1 and 0.4 s, this ends at the second. The
        // first is erased, as a later rate would not start from it.
        if (nowNs - samples[i].ns >= windowNs)
            keepFrom = i;
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(keepFrom));
}

// --- deliveries -------------------------------------------------------------------------

namespace {
// Creates an input's histogram on first use. If two threads race, the loser deletes its own and
// returns the winner's. Null means out of memory, and the caller then skips the age.
LatencyHistogram* histogramOf(std::atomic<LatencyHistogram*>& slot) noexcept {
    LatencyHistogram* histogram = slot.load(std::memory_order_acquire);
    if (histogram != nullptr)
        return histogram;
    auto* fresh = new (std::nothrow) LatencyHistogram();
    if (fresh == nullptr)
        return nullptr;
    if (slot.compare_exchange_strong(histogram, fresh, std::memory_order_acq_rel))
        return fresh;
    delete fresh;
    return histogram;
}

void noteBusy(JointCounters& counters, std::uint64_t start) noexcept {
    const std::uint64_t end = Clock::ticks();
    // Tick counts read on different cores may disagree slightly, so a negative span counts as 0
    // instead of wrapping.
    const std::uint64_t spent = end > start ? end - start : 0;
    bump(counters.busySamples, 1);
    bump(counters.busyTicks, spent);
    raise(counters.busyMaxTicks, spent);
}
}  // namespace

// Runs one delivery, with its measurements around it. The input is not touched after receive, but
// counters is when timed is set, so the counters must outlive the call even if the input does not.
// This adds to the busy figures only, not to messages.
void StatsAccess::measured(InputBase& input, JointCounters& counters,
                           const std::shared_ptr<MessageBase>& msg, bool timed) {
    // One reading serves both the age and the busy time, so the tracing work below is part of the
    // busy time.
    const std::uint64_t start = Clock::ticks();
    // Before the receive: the node may let the input go inside it.
    if (input.tracing_.load(relaxed) && msg != nullptr) {
        const long long now = Clock::wallUs(start);
        long long origin = msg->originUs();
        if (origin == 0) {
            // The first traced hop stamps it. Receivers on two threads at once would both
            // write about the same time: a store, cheaper than an exchange, is enough.
            msg->origin_.store(now, relaxed);
            origin = now;
        }
        // An origin later than now, as after a step of the system clock, counts as age 0 instead
        // of wrapping.
        if (LatencyHistogram* histogram = histogramOf(input.latency_))
            histogram->record(now > origin ? static_cast<std::uint64_t>(now - origin) : 0);
    }
    if (!timed) {
        input.receive(msg);
        return;
    }
    try {
        input.receive(msg);
    } catch (...) {
        // A delivery that throws is still a sample, and the exception goes on to the caller
        // unchanged.
        noteBusy(counters, start);
        throw;
    }
    noteBusy(counters, start);
}

}  // namespace detail

// --- snapshots --------------------------------------------------------------------------

std::uint64_t NodeStats::counter(const std::string& name, std::uint64_t fallback) const {
    for (const auto& [key, value] : counters) {
        if (key == name)
            return value;
    }
    return fallback;
}

// The pointer leads into ports, so it is valid only while this Stats lives and the vector is
// unchanged. Null means no such path.
const PortStats* Stats::port(const std::string& path) const {
    for (const PortStats& p : ports) {
        if (p.path() == path)
            return &p;
    }
    return nullptr;
}

// The node the snapshot started from is found under the empty path.
const NodeStats* Stats::node(const std::string& path) const {
    for (const NodeStats& n : nodes) {
        if (n.path == path)
            return &n;
    }
    return nullptr;
}

namespace {

std::string childPath(const std::string& parent, const std::string& key) {
    // The top node has an empty path, so its children are "a" rather than ".a", and theirs are
    // "a.b".
    return parent.empty() ? key : parent + "." + key;
}

// The value of a read-only counter, read through its text as every tool reads it.
bool readCounter(const PropertyBase& property, std::uint64_t& value) {
    if (dynamic_cast<const ReadOnlyProperty*>(&property) == nullptr)
        return false;
    try {
        // Text that does not start with a number, or is out of range, makes stoull throw. The
        // property is then left out of the counters.
        value = std::stoull(property.valueBase()->toString());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

PortStats portOf(PortStats::Kind kind, const std::string& node, const std::string& name,
                 std::string messageType) {
    PortStats port;
    port.kind = kind;
    port.node = node;
    port.name = name;
    port.messageType = std::move(messageType);
    return port;
}

template <typename Fn>
void eachNode(const NodeBase& top, Fn&& fn) {
    // Depth first in key order, without recursion: trees may be deep.
    std::vector<std::pair<const NodeBase*, std::string>> stack{{&top, std::string()}};
    while (!stack.empty()) {
        // Moved out before the pop, which destroys the entry. The path is still needed for the
        // children pushed below.
        auto [node, path] = std::move(stack.back());
        stack.pop_back();
        fn(*node, path);
        const auto& children = node->nodes();
        // Pushed in reverse, so the first key is on top of the stack and is visited next.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (it->second)
                stack.emplace_back(it->second.get(), childPath(path, it->first));
        }
    }
}

}  // namespace

Stats collectStats(const NodeBase& top, std::chrono::nanoseconds window) {
    using detail::StatsAccess;
    // Taken before the lock, as the first call spins for milliseconds and would hold up everyone
    // waiting for the tree.
    const double nsPerTick = detail::Clock::nsPerTick();
    // A window of zero or less becomes 1 ns, so the rate then runs from the latest earlier
    // snapshot.
    const long long windowNs = std::max<long long>(1, window.count());
    Stats stats;
    // Held to the end: it keeps concurrent snapshots from updating the same histories. Message
    // counts may still move on while they are read.
    std::lock_guard<std::mutex> lock(detail::treeMutex());
    stats.timeUs = timestamp_us();
    const long long nowNs = detail::steadyNs();
    stats.latencyTracing = latencyTracing(top);

    // Notes what the port counts now beside what earlier snapshots saw, gives it its rate,
    // and adds it to the table.
    auto keep = [&](std::unique_ptr<detail::RateHistory>& history, PortStats& port) {
        if (!history)
            history = std::make_unique<detail::RateHistory>();
        history->update(port.messages, nowNs, stats.timeUs, windowNs, port.rate,
                        port.windowSeconds);
        port.lastMessageUs = history->lastChangeUs;
        stats.ports.push_back(std::move(port));
    };

    // Filled in a pass of its own, because an input may be joined to an output of a node visited
    // later.
    std::unordered_map<const OutputBase*, std::string> outputPaths;
    eachNode(top, [&](const NodeBase& node, const std::string& path) {
        for (const auto& [key, output] : node.outputs()) {
            if (output)
                outputPaths.emplace(output.get(), childPath(path, key));
        }
    });

    eachNode(top, [&](const NodeBase& node, const std::string& path) {
        NodeStats entry;
        entry.path = path;
        entry.typeName = node.typeName();
        for (const auto& [key, property] : node.properties()) {
            std::uint64_t value = 0;
            if (property && readCounter(*property, value))
                entry.counters.emplace_back(key, value);
        }
        stats.nodes.push_back(std::move(entry));

        for (const auto& [key, output] : node.outputs()) {
            if (!output)
                continue;
            PortStats port = portOf(PortStats::Output, path, key, output->messageType());
            port.messages = output->sentCount();
            keep(StatsAccess::history(*output), port);
        }
        for (const auto& [key, input] : node.inputs()) {
            if (!input)
                continue;
            PortStats port = portOf(PortStats::Input, path, key, input->messageType());
            std::uint64_t busyTicks = 0;
            std::uint64_t busyMaxTicks = 0;
            StatsAccess::forEachJoint(*input, [&](const OutputBase* from,
                                                  const detail::JointCounters* counters) {
                // Each counter is loaded once and the value used for both joint and port, so the
                // totals agree with the rows. The four loads are not one atomic reading, so a
                // delivery in progress may show in some of them only.
                const std::uint64_t messages = counters->messages.load(std::memory_order_relaxed);
                const std::uint64_t samples = counters->busySamples.load(std::memory_order_relaxed);
                const std::uint64_t ticks = counters->busyTicks.load(std::memory_order_relaxed);
                const std::uint64_t maxTicks =
                    counters->busyMaxTicks.load(std::memory_order_relaxed);
                port.messages += messages;
                port.busySamples += samples;
                busyTicks += ticks;
                busyMaxTicks = std::max(busyMaxTicks, maxTicks);
                if (from == nullptr)
                    return;  // what cut joints counted: in the totals only
                JointStats joint;
                auto known = outputPaths.find(from);
                // An output outside the tree under top is not in the map, so it is asked for its
                // own path.
                joint.from = known != outputPaths.end() ? known->second : from->objectPath();
                joint.messages = messages;
                joint.busySamples = samples;
                if (samples != 0) {
                    joint.busyMeanUs =
                        static_cast<double>(ticks) * nsPerTick / 1e3 / static_cast<double>(samples);
                }
                joint.busyMaxUs = static_cast<double>(maxTicks) * nsPerTick / 1e3;
                port.joints.push_back(std::move(joint));
            });
            if (port.busySamples != 0) {
                // Divides the summed ticks instead of averaging the joints' means, so busier
                // joints weigh more. One sample of 100 us and three of 20 us give 40, not 60.
                port.busyMeanUs = static_cast<double>(busyTicks) * nsPerTick / 1e3 /
                                  static_cast<double>(port.busySamples);
            }
            port.busyMaxUs = static_cast<double>(busyMaxTicks) * nsPerTick / 1e3;
            if (const detail::LatencyHistogram* latency = StatsAccess::latency(*input)) {
                port.latency.count = latency->count();
                port.latency.p50Us = latency->quantile(0.5);
                port.latency.p99Us = latency->quantile(0.99);
                port.latency.maxUs = static_cast<double>(latency->max());
            }
            keep(StatsAccess::history(*input), port);
        }
    });
    return stats;
}

// Takes the tree mutex, which is not recursive, so the caller must not hold it. Deliveries read
// the flag without that lock, so one already under way may still follow the old setting. Turning
// tracing off frees no histogram here, and ages already recorded stay.
void setLatencyTracing(NodeBase& top, bool on) {
    if (on)
        detail::Clock::nsPerTick();  // measured here rather than in a delivery
    std::lock_guard<std::mutex> lock(detail::treeMutex());
    std::vector<NodeBase*> stack{&top};
    while (!stack.empty()) {
        NodeBase* node = stack.back();
        stack.pop_back();
        node->tracing_.store(on, std::memory_order_relaxed);
        for (auto& [key, input] : node->inputs()) {
            if (input)
                detail::StatsAccess::tracing(*input).store(on, std::memory_order_relaxed);
        }
        for (auto& [key, child] : node->nodes()) {
            if (child)
                stack.push_back(child.get());
        }
    }
}

bool latencyTracing(const NodeBase& node) {
    // Reads this node's flag alone and takes no lock, which lets collectStats call it while
    // holding the tree mutex.
    return node.tracing_.load(std::memory_order_relaxed);
}

}  // namespace nb
