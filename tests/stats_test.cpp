// Statistics of a running tree: exact counts through fan-outs, queues and joints, rates
// against the truth the test counts itself, ages against time stamps the test records,
// and snapshots taken while the tree changes on other threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nb/nb.hpp>

#include "support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using IntInput = nb::TypedInput<int>;
using IntOutput = nb::TypedOutput<int>;

struct Stamped {
    long long capturedUs = 0;
};

}  // namespace

NB_DECLARE_TYPE_NAME(Stamped);
NB_DECLARE_ORIGIN_TIME(Stamped, capturedUs);

namespace {

// A node with the given inputs (each calling `onReceive`) and outputs, all of ints.
std::unique_ptr<nb::NodeBase> makeNode(const std::vector<std::string>& inputs,
                                       const std::vector<std::string>& outputs,
                                       IntInput::Callback onReceive = {}) {
    auto node = std::make_unique<nb::NodeBase>();
    for (const auto& name : inputs)
        node->addInput(name, std::make_unique<IntInput>(onReceive));
    for (const auto& name : outputs)
        node->addOutput(name, std::make_unique<IntOutput>());
    return node;
}

IntOutput& out(nb::NodeBase& root, const std::string& path) {
    return static_cast<IntOutput&>(*root.output(path));
}

std::uint64_t messages(const nb::Stats& stats, const std::string& path) {
    const nb::PortStats* port = stats.port(path);
    EXPECT_NE(port, nullptr) << path;
    return port == nullptr ? 0 : port->messages;
}

TEST(StatsCounts, AreExactThroughAFanOutQueuesAndTwoInputsAndDropsShowWhereTheyHappen) {
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out"}));
    root.addNode("src2", makeNode({}, {"out"}));
    root.addNode("a", makeNode({"in"}, {}));
    root.addNode("q", std::make_unique<nb::Queue<int>>());
    root.addNode("m", makeNode({"left", "right"}, {}));
    auto dq = std::make_unique<nb::Queue<int>>();
    dq->property("capacity")->valueBase()->fromString("2");
    dq->property("policy")->valueBase()->fromString("drop-oldest");
    root.addNode("dq", std::move(dq));
    root.addNode("slow", makeNode({"in"}, {}, [](const auto&) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 }));
    std::vector<nb::ScopedConnection> joints;
    joints.emplace_back(nb::connect(root.node("src"), "out", root.node("a"), "in"));
    joints.emplace_back(nb::connect(root.node("src"), "out", root.node("q"), "in"));
    joints.emplace_back(nb::connect(root.node("q"), "out", root.node("m"), "left"));
    joints.emplace_back(nb::connect(root.node("src2"), "out", root.node("m"), "right"));
    joints.emplace_back(nb::connect(root.node("src"), "out", root.node("dq"), "in"));
    joints.emplace_back(nb::connect(root.node("dq"), "out", root.node("slow"), "in"));
    ASSERT_TRUE(root.start());

    for (int i = 0; i < 200; ++i) {
        out(root, "src.out").send(nb::makeMessage(i));
        if (i % 4 == 0)
            out(root, "src2.out").send(nb::makeMessage(i));
    }
    auto* queue = static_cast<nb::QueueBase*>(root.node("q"));
    auto* dropping = static_cast<nb::QueueBase*>(root.node("dq"));
    ASSERT_TRUE(test::eventually([&] {
        return queue->sent() == 200 && dropping->sent() + dropping->dropped() == 200 &&
               root.input("slow.in")->messageCount() == dropping->sent();
    }));

    const nb::Stats stats = nb::collectStats(root);
    EXPECT_EQ(messages(stats, "src.out"), 200u);
    EXPECT_EQ(messages(stats, "src2.out"), 50u);
    EXPECT_EQ(messages(stats, "a.in"), 200u);
    EXPECT_EQ(messages(stats, "q.in"), 200u);
    EXPECT_EQ(messages(stats, "q.out"), 200u);
    EXPECT_EQ(messages(stats, "m.left"), 200u);
    EXPECT_EQ(messages(stats, "m.right"), 50u);
    EXPECT_EQ(messages(stats, "dq.in"), 200u);
    EXPECT_EQ(messages(stats, "dq.out"), dropping->sent());
    EXPECT_EQ(messages(stats, "slow.in"), dropping->sent());
    // Drops only at the dropping queue, and its own counters add up.
    const nb::NodeStats* dqStats = stats.node("dq");
    ASSERT_NE(dqStats, nullptr);
    EXPECT_GT(dqStats->counter("dropped"), 0u);
    EXPECT_EQ(dqStats->counter("received"), 200u);
    EXPECT_EQ(dqStats->counter("sent") + dqStats->counter("dropped"), 200u);
    EXPECT_EQ(stats.node("q")->counter("dropped"), 0u);
    EXPECT_EQ(stats.node("a")->counters.size(), 0u);

    // Each input names the outputs that feed it, with their share.
    const nb::PortStats* m = stats.port("m.right");
    ASSERT_EQ(m->joints.size(), 1u);
    EXPECT_EQ(m->joints[0].from, "src2.out");
    EXPECT_EQ(m->joints[0].messages, 50u);
    // The slow input's receives were timed: about a millisecond each.
    const nb::PortStats* slow = stats.port("slow.in");
    EXPECT_GT(slow->busySamples, 0u);
    EXPECT_GE(slow->busyMaxUs, 900.0);
    EXPECT_GE(slow->busyMeanUs, 900.0);

    // A cut joint keeps its count in the input's totals.
    joints.front().disconnect();
    const nb::Stats after = nb::collectStats(root);
    EXPECT_EQ(messages(after, "a.in"), 200u);
    EXPECT_TRUE(after.port("a.in")->joints.empty());
    root.stop();
}

// A joint's counters live in its output's table, which moves them as it grows and as it
// drops cut joints; an input can hold several joints, whose places are reused.
// Through all of that every joint counts what it delivered, timed deliveries included,
// and an input's totals keep what its cut joints counted.
TEST(StatsCounts, FollowEachJointAsItsOutputsTableGrowsAndIsCompacted) {
    constexpr int kSinks = 40;
    constexpr int kCut = 30;  // enough removals for the table to be compacted
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out", "side"}));
    IntOutput& output = out(root, "src.out");
    std::vector<nb::Connection> joints;
    for (int i = 0; i < kSinks; ++i) {
        const std::string name = "n" + std::to_string(i);
        root.addNode(name, makeNode({"in"}, {}));
        nb::InputBase* in = root.node(name)->input("in");
        joints.push_back(nb::connect(&output, in));
        nb::connect(&out(root, "src.side"), in);  // a second joint into the same input
        output.send(nb::makeMessage(i));          // each table growth moves the counts sent so far
    }
    // Joint k has delivered kSinks - k messages; its first delivery was timed.
    auto expectJoint = [](const nb::Stats& stats, int k, std::uint64_t messages,
                          std::uint64_t total, std::uint64_t samples) {
        SCOPED_TRACE("n" + std::to_string(k));
        const nb::PortStats* port = stats.port("n" + std::to_string(k) + ".in");
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->messages, total);
        EXPECT_EQ(port->busySamples, samples);
        const auto joint =
            std::find_if(port->joints.begin(), port->joints.end(),
                         [](const nb::JointStats& j) { return j.from == "src.out"; });
        if (messages == 0) {
            EXPECT_EQ(joint, port->joints.end());
            return;
        }
        ASSERT_NE(joint, port->joints.end());
        EXPECT_EQ(joint->messages, messages);
        EXPECT_EQ(joint->busySamples, 1u);
    };
    const nb::Stats grown = nb::collectStats(root);
    for (int k = 0; k < kSinks; ++k)
        expectJoint(grown, k, kSinks - k, kSinks - k, 1);

    for (int k = 0; k < kCut; ++k)
        joints[k].disconnect();
    for (int i = 0; i < 5; ++i)
        output.send(nb::makeMessage(i));
    // A fresh joint into an input whose first place was freed.
    joints[0] = nb::connect(&output, root.node("n0")->input("in"));
    output.send(nb::makeMessage(0));

    const nb::Stats compacted = nb::collectStats(root);
    expectJoint(compacted, 0, 1, kSinks + 1, 2);
    for (int k = 1; k < kCut; ++k)
        expectJoint(compacted, k, 0, kSinks - k, 1);
    for (int k = kCut; k < kSinks; ++k)
        expectJoint(compacted, k, kSinks - k + 6, kSinks - k + 6, 1);
    EXPECT_EQ(output.subscriberCount(), static_cast<std::size_t>(kSinks - kCut + 1));
}

// Sends `count` messages evenly over `span` between two snapshots and checks the rate
// against what was sent over the time between the snapshots.
void expectExactRate(int count, std::chrono::milliseconds span) {
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out"}));
    root.addNode("sink", makeNode({"in"}, {}));
    nb::ScopedConnection joint(nb::connect(root.node("src"), "out", root.node("sink"), "in"));
    IntOutput& output = out(root, "src.out");
    auto msg = nb::makeMessage(1);
    // The process's first snapshot measures the clock; the bounds below need snapshots that
    // take microseconds, so that the time between them is known that well.
    nb::collectStats(nb::NodeBase());

    const auto before0 = Clock::now();
    const nb::Stats first = nb::collectStats(root, std::chrono::seconds(1));
    const auto after0 = Clock::now();
    EXPECT_EQ(first.port("src.out")->rate, 0.0);  // nothing to compare with yet
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        while (Clock::now() < start + span * i / count) {
        }
        output.send(msg);
    }
    while (Clock::now() < start + span) {
    }
    const auto before1 = Clock::now();
    const nb::Stats second = nb::collectStats(root, std::chrono::seconds(1));
    const auto after1 = Clock::now();

    // Each snapshot reads the clock somewhere inside its own call: the true window lies
    // between the shortest and the longest span those calls allow. Snapshots take
    // microseconds, so the bounds are tight unless a thread was preempted inside one.
    const double shortest = std::chrono::duration<double>(before1 - after0).count();
    const double longest = std::chrono::duration<double>(after1 - before0).count();
    for (const char* path : {"src.out", "sink.in"}) {
        const nb::PortStats* port = second.port(path);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->messages, static_cast<std::uint64_t>(count));
        EXPECT_GE(port->rate, count / longest) << path;
        EXPECT_LE(port->rate, count / shortest) << path;
        EXPECT_NEAR(port->rate * port->windowSeconds, count, 1e-6 * count) << path;
        EXPECT_GE(port->windowSeconds, shortest);
        EXPECT_LE(port->windowSeconds, longest);
        EXPECT_GE(port->lastMessageUs, first.timeUs);
    }
}

TEST(StatsRates, AreExactAt30HzAnd100kHzOverWholeSeconds) {
    expectExactRate(60, std::chrono::milliseconds(2000));
    expectExactRate(100000, std::chrono::milliseconds(1000));
}

TEST(StatsRates, SlideWithTheWindow) {
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out"}));
    IntOutput& output = out(root, "src.out");
    const auto window = std::chrono::milliseconds(200);
    nb::collectStats(root, window);
    for (int i = 0; i < 100; ++i)
        output.send(nb::makeMessage(i));
    std::this_thread::sleep_for(window * 2);
    nb::collectStats(root, window);
    std::this_thread::sleep_for(window + std::chrono::milliseconds(20));
    // Nothing was sent in the last window: the burst has slid out of it.
    const nb::Stats stats = nb::collectStats(root, window);
    const nb::PortStats* port = stats.port("src.out");
    EXPECT_EQ(port->messages, 100u);
    EXPECT_EQ(port->rate, 0.0);
    EXPECT_GE(port->windowSeconds, 0.2);
}

TEST(StatsLatency, MatchesTheAgesTheTestRecordsThroughAQueueAndAFanOut) {
    // src -> q -> mid (waits 1 ms, sends the same message on) -> sink1, sink2
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out"}));
    root.addNode("q", std::make_unique<nb::Queue<int>>());
    IntOutput* midOut = nullptr;
    auto mid = makeNode({"in"}, {"out"}, [&midOut](const std::shared_ptr<nb::Message<int>>& m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        midOut->send(m);
    });
    midOut = static_cast<IntOutput*>(mid->output("out"));
    root.addNode("mid", std::move(mid));
    std::mutex mutex;
    std::vector<long long> truth[2];
    for (int s = 0; s < 2; ++s) {
        root.addNode("sink" + std::to_string(s + 1),
                     makeNode({"in"}, {}, [&mutex, &truth, s](const auto& m) {
                         const long long now = nb::timestamp_us();
                         std::lock_guard<std::mutex> lock(mutex);
                         truth[s].push_back(now - m->originUs());
                     }));
    }
    std::vector<nb::ScopedConnection> joints;
    joints.emplace_back(nb::connect(root.node("src"), "out", root.node("q"), "in"));
    joints.emplace_back(nb::connect(root.node("q"), "out", root.node("mid"), "in"));
    joints.emplace_back(nb::connect(root.node("mid"), "out", root.node("sink1"), "in"));
    joints.emplace_back(nb::connect(root.node("mid"), "out", root.node("sink2"), "in"));
    nb::setLatencyTracing(root, true);
    EXPECT_TRUE(nb::latencyTracing(*root.node("sink2")));
    ASSERT_TRUE(root.start());

    // Half stamped by the sender itself, half left for the first traced hop to stamp.
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
        auto msg = nb::makeMessage(i);
        if (i % 2 == 0)
            msg->setOriginUs(nb::timestamp_us());
        out(root, "src.out").send(msg);
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return truth[0].size() == kCount && truth[1].size() == kCount;
    }));
    root.stop();

    const nb::Stats stats = nb::collectStats(root);
    EXPECT_TRUE(stats.latencyTracing);
    for (int s = 0; s < 2; ++s) {
        const nb::PortStats* sink = stats.port("sink" + std::to_string(s + 1) + ".in");
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->latency.count, static_cast<std::uint64_t>(kCount));
        std::vector<long long> ages = truth[s];
        std::sort(ages.begin(), ages.end());
        const double median = static_cast<double>(ages[ages.size() / 2 - 1]);
        EXPECT_NEAR(sink->latency.p50Us, median, std::max(2.0, median * 0.1)) << s;
        EXPECT_GE(sink->latency.p50Us, 1000.0);  // the age from the source, not the last hop
        EXPECT_LE(sink->latency.p50Us, sink->latency.p99Us);
        EXPECT_LE(sink->latency.p99Us, sink->latency.maxUs);
        EXPECT_LE(sink->latency.maxUs, static_cast<double>(ages.back()) + 2.0);
    }
    // The queue's input got them fresh from the sender.
    EXPECT_LT(stats.port("q.in")->latency.p50Us, stats.port("sink1.in")->latency.p50Us);
}

TEST(StatsLatency, AgesFromTheSenderAreExactToAMicrosecondAndCoarserOnlyFarOut) {
    struct Case {
        long long ageUs;
        double halfStepUs;  // half the histogram's step at that age: 0 below 2 ms
    };
    const Case cases[] = {{0, 0}, {150, 0}, {1500, 0}, {40000, 16}, {3000000, 1024}};
    for (const Case& c : cases) {
        nb::NodeBase root;
        root.addNode("src", makeNode({}, {"out"}));
        // The age as the node sees it, a moment after the input measured it: an upper
        // bound that follows a loaded machine's delays.
        std::vector<long long> seen;
        root.addNode("sink", makeNode({"in"}, {}, [&seen](const auto& m) {
                         seen.push_back(nb::timestamp_us() - m->originUs());
                     }));
        nb::ScopedConnection joint(nb::connect(root.node("src"), "out", root.node("sink"), "in"));
        nb::setLatencyTracing(root, true);
        for (int i = 0; i < 9; ++i) {
            auto msg = nb::makeMessage(i);
            msg->setOriginUs(nb::timestamp_us() - c.ageUs);
            out(root, "src.out").send(msg);
        }
        std::sort(seen.begin(), seen.end());
        const nb::Stats stats = nb::collectStats(root);
        const nb::LatencyStats latency = stats.port("sink.in")->latency;
        EXPECT_EQ(latency.count, 9u);
        const auto age = static_cast<double>(c.ageUs);
        // 1 us for the two clocks' reads, which may round apart.
        EXPECT_GE(latency.p50Us, age - c.halfStepUs - 1) << c.ageUs;
        EXPECT_LE(latency.p50Us, static_cast<double>(seen[4]) + c.halfStepUs + 1) << c.ageUs;
        EXPECT_GE(latency.maxUs, age - 1);
        EXPECT_LE(latency.maxUs, static_cast<double>(seen.back()) + 1);
    }
}

TEST(StatsLatency, IsOffUntilSwitchedOnAndReachesNodesAddedLater) {
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out"}));
    root.addNode("early", makeNode({"in"}, {}));
    nb::ScopedConnection a(nb::connect(root.node("src"), "out", root.node("early"), "in"));
    out(root, "src.out").send(nb::makeMessage(1));
    EXPECT_EQ(nb::collectStats(root).port("early.in")->latency.count, 0u);

    nb::setLatencyTracing(root, true);
    auto group = std::make_unique<nb::NodeBase>();
    group->addNode("late", makeNode({"in"}, {}));
    root.addNode("group", std::move(group));
    root.node("group")->addNode("later", makeNode({"in"}, {}));
    nb::ScopedConnection b(nb::connect(root.node("src"), "out", root.node("group.late"), "in"));
    nb::ScopedConnection c(nb::connect(root.node("src"), "out", root.node("group.later"), "in"));
    out(root, "src.out").send(nb::makeMessage(2));
    const nb::Stats on = nb::collectStats(root);
    for (const char* path : {"early.in", "group.late.in", "group.later.in"})
        EXPECT_EQ(on.port(path)->latency.count, 1u) << path;

    nb::setLatencyTracing(root, false);
    out(root, "src.out").send(nb::makeMessage(3));
    EXPECT_EQ(nb::collectStats(root).port("early.in")->latency.count, 1u);
}

TEST(StatsLatency, AStampedPayloadCarriesItsOwnOriginAndCopiesKeepTheOther) {
    auto stamped = nb::makeMessage(Stamped{1234});
    EXPECT_EQ(stamped->originUs(), 1234);
    stamped->payload().capturedUs = 0;  // unknown: the kept origin answers instead
    stamped->setOriginUs(99);
    EXPECT_EQ(stamped->originUs(), 99);

    auto plain = nb::makeMessage(5);
    plain->setOriginUs(777);
    EXPECT_EQ(plain->clone()->originUs(), 777);
}

TEST(StatsSnapshots, AreSafeWhileNodesAreAddedRemovedAndConnectedElsewhere) {
    nb::NodeBase root;
    root.addNode("src", makeNode({}, {"out"}));
    nb::setLatencyTracing(root, true);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        IntOutput& output = out(root, "src.out");
        for (int i = 0; !done.load(); ++i)
            output.send(nb::makeMessage(i));
    });
    std::thread changer([&] {
        for (int i = 0; i < 200; ++i) {
            const std::string name = "n" + std::to_string(i % 7);
            if (root.nodes().count(name) != 0) {
                root.removeNode(root.node(name));
                continue;
            }
            root.addNode(name, makeNode({"in"}, {"out"}));
            nb::NodeBase* node = root.node(name);
            // Joints that the node's own end cuts as it goes.
            nb::connect(&out(root, "src.out"), node->input("in"));
            nb::connect(node->output("out"), node->input("in"));
        }
        done = true;
    });
    std::uint64_t last = 0;
    int snapshots = 0;
    while (!done.load()) {
        const nb::Stats stats = nb::collectStats(root, std::chrono::milliseconds(10));
        const std::uint64_t sent = stats.port("src.out")->messages;
        EXPECT_GE(sent, last);  // counts never go back
        last = sent;
        ++snapshots;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    changer.join();
    sender.join();
    EXPECT_GT(snapshots, 0);
}

}  // namespace
