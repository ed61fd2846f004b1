// The queue node: policies with a slow consumer, the lifecycle across threads, chains of
// queues, and its properties.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nb/node.hpp>
#include <nb/pipeline.hpp>
#include <nb/queue.hpp>
#include <nb/typed.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using IntQueue = nb::Queue<int>;

using test::eventually;

// A door that subscribers wait at until the test opens it.
class Gate {
public:
    // Sets the flag under the lock and wakes the waiters after releasing it, so that a woken
    // thread does not run straight into a held mutex.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }
    // The predicate is checked before sleeping, so a subscriber that arrives after open() goes
    // straight through, and a spurious wakeup sends it back to waiting.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_. It goes from false to true and is not reset, so a test that needs to hold
    // the consumer twice needs two gates.
    bool open_ = false;
};

// What reached a subscriber of a queue's output, in order.
struct Received {
    std::mutex mutex;
    std::vector<int> values;
    // Atomic so that a test can poll it without taking the mutex.
    std::atomic<int> count{0};

    // The value is stored before the count goes up. A test that has seen count reach n therefore
    // finds at least n values in snapshot().
    void add(int value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(value);
        }
        ++count;
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
};

// Returns the message as its base type, the way the queue and its subscribers handle it; the
// subscribers below cast it back to nb::Message<int> to read the payload.
std::shared_ptr<nb::MessageBase> message(int value) {
    return nb::makeMessage(value);
}

// Changes a setting through its text form. An unknown name throws std::out_of_range from at(), and
// a refused value throws out of fromString(), which BadSettingsAreRefused relies on.
void set(nb::NodeBase& node, const std::string& property, const std::string& text) {
    node.properties().at(property)->valueBase()->fromString(text);
}

std::string get(const nb::NodeBase& node, const std::string& property) {
    return node.properties().at(property)->valueBase()->toString();
}

// The reference points at an output that the queue holds, so it must not be used after the queue
// is gone.
nb::OutputBase& out(nb::NodeBase& queue) {
    return *queue.outputs().at("out");
}

// --- policies with a slow consumer ----------------------------------------------------

struct PolicyCase {
    const char* policy;
    std::vector<int> expected;  // what the consumer gets of 0..9 with capacity 4
    // Together with expected this accounts for the ten messages: 5 delivered and 5 dropped for the
    // dropping policies, 10 and 0 for block.
    std::uint64_t dropped;
};

// So that gtest names the case by its policy, not by a dump of its bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.policy;
}

class QueuePolicies : public testing::TestWithParam<PolicyCase> {};

// Message 0 holds the consumer while 1..9 arrive: the queue keeps 4 of them by its policy.
TEST_P(QueuePolicies, SlowConsumerGetsWhatThePolicyKeepsInOrder) {
    test::Watchdog watchdog("policy test");
    const PolicyCase& c = GetParam();
    IntQueue queue;
    set(queue, "capacity", "4");
    set(queue, "policy", c.policy);
    Gate gate;
    Received got;
    std::atomic<bool> inside{false};
    out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
        const int value = static_cast<nb::Message<int>&>(*msg).payload();
        if (value == 0) {
            // Tells the test that message 0 has left the waiting ones, before the consumer stops
            // at the gate.
            inside = true;
            gate.pass();
        }
        got.add(value);
    });
    ASSERT_TRUE(queue.start());
    queue.push(message(0));
    // Without this wait, message 0 could still be waiting when 1..9 arrive. It would take one of
    // the four places, and the expected lists would no longer hold.
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    std::atomic<bool> produced{false};
    // The sender needs a thread of its own: under block it gets stuck in push() until the gate
    // opens, and it is the test's thread that opens it.
    std::thread producer([&] {
        for (int i = 1; i < 10; ++i)
            queue.push(message(i));
        produced = true;
    });
    // A message counts as received before there is room for it. The six are 0 in the consumer,
    // 1..4 waiting and 5, whose sender is held up inside push().
    if (std::string(c.policy) == "block") {
        // Four wait, the fifth sender waits for room.
        ASSERT_TRUE(eventually([&] { return queue.received() == 6; }));
        // Gives a sender that wrongly got past the full queue time to finish, so that the next
        // check could notice it.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(produced.load());
        EXPECT_EQ(queue.level(), 4u);
    } else {
        // The dropping policies do not hold the sender up, so all nine pushes return while the
        // gate is still closed. Nine arrivals less four kept gives five dropped: drop-newest keeps
        // 1..4, drop-oldest keeps 6..9.
        ASSERT_TRUE(eventually([&] { return produced.load(); }));
        EXPECT_EQ(queue.level(), 4u);
        EXPECT_EQ(queue.dropped(), c.dropped);
    }
    gate.open();
    producer.join();
    ASSERT_TRUE(
        eventually([&] { return got.count.load() == static_cast<int>(c.expected.size()); }));
    // The consumer's count goes up inside the subscriber, while sent() is the queue's own counter
    // and may lag behind it. Both are awaited because the exact totals are checked after the stop.
    ASSERT_TRUE(eventually([&] { return queue.sent() == c.expected.size(); }));
    queue.stop();
    EXPECT_EQ(got.snapshot(), c.expected);
    EXPECT_EQ(queue.received(), 10u);
    EXPECT_EQ(queue.sent(), c.expected.size());
    EXPECT_EQ(queue.dropped(), c.dropped);
    EXPECT_EQ(queue.level(), 0u);
    // The properties must show the same numbers as the accessors, as text.
    EXPECT_EQ(get(queue, "received"), "10");
    EXPECT_EQ(get(queue, "dropped"), std::to_string(c.dropped));
}

// Several senders at once into a small queue whose consumer falls behind now and then:
// whatever the policy, every message is counted once, each sender's messages keep their
// order, and no more than the capacity ever waits.
TEST_P(QueuePolicies, SeveralSendersAtOnceGiveExactTotals) {
    test::Watchdog watchdog("several senders");
    constexpr int kSenders = 3;
    constexpr int kEach = 2000;
    IntQueue queue;
    set(queue, "capacity", "4");
    set(queue, "policy", GetParam().policy);
    // These variables have no lock. While the queue runs, the subscriber alone touches them, and
    // the test reads them after stop().
    std::vector<int> last(kSenders, -1);
    bool ordered = true;
    std::uint64_t deepest = 0;
    int count = 0;
    out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
        // A value carries its sender and its place in that sender's series: 4001 / 2000 gives
        // sender 2, and 4001 % 2000 gives its message 1.
        const int value = static_cast<nb::Message<int>&>(*msg).payload();
        // Asks for a larger number, not the next one, so gaps left by dropped messages pass while
        // a repeated or overtaken message does not.
        ordered = ordered && value % kEach > last[value / kEach];
        last[value / kEach] = value % kEach;
        deepest = std::max(deepest, queue.level());
        // A pause at every 64th message lets the three senders fill the four places, so that the
        // policy has to act; between the pauses the queue can drain again.
        if (++count % 64 == 0)
            std::this_thread::sleep_for(200us);
    });
    ASSERT_TRUE(queue.start());
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i)
                queue.push(message(s * kEach + i));
        });
    }
    for (auto& sender : senders)
        sender.join();
    // Each message must end as either sent or dropped, so the sum reaches 6000 under every policy.
    // Stopping earlier would turn waiting messages into drops and spoil the check for block.
    ASSERT_TRUE(eventually([&] { return queue.sent() + queue.dropped() == kSenders * kEach; }));
    queue.stop();
    EXPECT_TRUE(ordered);
    EXPECT_LE(deepest, 4u);
    EXPECT_EQ(queue.received(), std::uint64_t(kSenders * kEach));
    EXPECT_EQ(queue.sent(), static_cast<std::uint64_t>(count));
    EXPECT_EQ(queue.sent() + queue.dropped(), std::uint64_t(kSenders * kEach));
    EXPECT_EQ(queue.level(), 0u);
    if (std::string(GetParam().policy) == "block") {
        EXPECT_EQ(queue.dropped(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(EachPolicy, QueuePolicies,
                         testing::Values(PolicyCase{"block", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
                                         PolicyCase{"drop-newest", {0, 1, 2, 3, 4}, 5},
                                         PolicyCase{"drop-oldest", {0, 6, 7, 8, 9}, 5}),
                         [](const testing::TestParamInfo<PolicyCase>& info) {
                             // gtest allows only letters, digits and underscores in a parameter's
                             // name, so "drop-newest" becomes "drop_newest".
                             std::string name = info.param.policy;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// With room for one message, 0 sits in the consumer, 1 waits and 2 blocks its sender. The policy
// is left at its default, block.
TEST(QueueLifecycle, StopReleasesABlockedSenderAndDropsWhatWaits) {
    test::Watchdog watchdog("stop with a blocked sender");
    IntQueue queue;
    set(queue, "capacity", "1");
    Gate gate;
    std::atomic<bool> inside{false};
    out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>&) {
        inside = true;
        gate.pass();
    });
    ASSERT_TRUE(queue.start());
    queue.push(message(0));
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    queue.push(message(1));  // waits
    std::atomic<bool> released{false};
    std::thread producer([&] {
        queue.push(message(2));  // blocks: the queue is full
        released = true;
    });
    // The blocked message is already counted, so a count of 3 shows that the second thread is
    // inside push() before the stop begins.
    ASSERT_TRUE(eventually([&] { return queue.received() == 3; }));
    // The stop runs on another thread because it may have to wait for the consumer, which is held
    // at a gate that this thread opens further down.
    std::thread stopper([&] { queue.stop(); });
    // Released by the stop while the consumer still holds message 0.
    ASSERT_TRUE(eventually([&] { return released.load(); }));
    gate.open();
    stopper.join();
    producer.join();
    EXPECT_EQ(queue.state(), nb::NodeBase::Idle);
    EXPECT_EQ(queue.sent(), 1u);
    // Message 1, which was waiting, and message 2, whose sender was blocked, both count as
    // dropped; with message 0 sent, that accounts for the three received.
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_EQ(queue.level(), 0u);
    // Stopped: what arrives is dropped and counted, and nothing blocks.
    queue.push(message(3));
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(queue.sent(), 1u);
}

// The thread takes 1..4 at once while it was inside 0, and holds 2..4 unsent while it is
// inside 1: they still count as waiting, drop-oldest drops the oldest of them, and a stop
// drops what it holds.
TEST(QueueLifecycle, WhatTheThreadHoldsUnsentStillWaits) {
    for (const bool stopWhileHeld : {false, true}) {
        SCOPED_TRACE(stopWhileHeld ? "stop while held" : "drain");
        test::Watchdog watchdog("messages held by the thread");
        IntQueue queue;
        set(queue, "capacity", "4");
        set(queue, "policy", "drop-oldest");
        // The first gate holds the consumer inside message 0 while 1..4 gather, the second holds
        // it inside message 1 while the test looks at the rest.
        Gate first, second;
        std::atomic<int> inside{-1};
        Received got;
        out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
            const int value = static_cast<nb::Message<int>&>(*msg).payload();
            // Recorded before the gate, so message 1 is already in the list while the consumer is
            // held there.
            got.add(value);
            if (value < 2) {
                inside = value;
                (value == 0 ? first : second).pass();
            }
        });
        ASSERT_TRUE(queue.start());
        queue.push(message(0));
        ASSERT_TRUE(eventually([&] { return inside.load() == 0; }));
        for (int i = 1; i <= 4; ++i)
            queue.push(message(i));
        first.open();
        ASSERT_TRUE(eventually([&] { return inside.load() == 1; }));
        // Messages 2, 3 and 4 still wait; message 1 is with the subscriber and no longer counts.
        EXPECT_EQ(queue.level(), 3u);
        for (int i = 5; i <= 7; ++i)
            queue.push(message(i));  // 6 and 7 drop 2 and 3, which the thread holds
        // Message 5 takes the free fourth place, 6 and 7 each push one out, and 4, 5, 6 and 7
        // remain.
        EXPECT_EQ(queue.level(), 4u);
        EXPECT_EQ(queue.dropped(), 2u);
        if (stopWhileHeld) {
            std::thread stopper([&] { queue.stop(); });
            // The level must fall to 0 while the consumer is still inside message 1, which shows
            // that the stop discards the held messages without waiting for the subscriber.
            ASSERT_TRUE(eventually([&] { return queue.level() == 0; }));
            second.open();
            stopper.join();
            EXPECT_EQ(got.snapshot(), (std::vector<int>{0, 1}));
            EXPECT_EQ(queue.sent(), 2u);
            // The two dropped by the policy, 2 and 3, plus 4..7 dropped by the stop. With the two
            // sent, that makes the eight received.
            EXPECT_EQ(queue.dropped(), 6u);
        } else {
            second.open();
            ASSERT_TRUE(eventually([&] { return queue.sent() == 6; }));
            queue.stop();
            EXPECT_EQ(got.snapshot(), (std::vector<int>{0, 1, 4, 5, 6, 7}));
            EXPECT_EQ(queue.dropped(), 2u);
        }
        EXPECT_EQ(queue.received(), 8u);
        EXPECT_EQ(queue.level(), 0u);
    }
}

#if defined(__linux__)
// The scheduler's state of thread `tid` of this process: 'R' running or ready, 'S' asleep.
char threadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // the name in parentheses may hold spaces
    // The state letter follows the closing parenthesis and one space: in "12 (q) S 1" the
    // parenthesis is at index 5 and the S at 7. If the file cannot be read, the line stays empty
    // and the result is '?', which matches no state the test waits for.
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// After a single message and after a stream alike, a queue left without messages puts its
// thread to sleep rather than spinning for the next one.
TEST(QueueLifecycle, ItsThreadSleepsOnceIdle) {
    test::Watchdog watchdog("an idle queue's thread");
    IntQueue queue;
    std::atomic<long> tid{0};
    std::atomic<int> got{0};
    out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>&) {
        // The kernel's thread number is needed, since that is what names the directory under
        // /proc/self/task; std::thread::id would not do. It is taken inside the subscriber because
        // that runs on the queue's thread.
        tid = static_cast<long>(syscall(SYS_gettid));
        ++got;
    });
    ASSERT_TRUE(queue.start());
    int sent = 0;
    for (const int burst : {1, 10000}) {
        SCOPED_TRACE(burst);
        for (int i = 0; i < burst; ++i)
            queue.push(message(sent++));
        // Both counters run on across the bursts, to 1 and then 10001. The default policy, block,
        // drops nothing, so they do meet.
        ASSERT_TRUE(eventually([&] { return got.load() == sent; }));
        // Polled rather than checked once, because the thread may still be on its way to sleep
        // when the last message has been counted.
        EXPECT_TRUE(eventually([&] { return threadState(tid.load()) == 'S'; }))
            << "state " << threadState(tid.load());
    }
    queue.stop();
}
#endif

TEST(QueueLifecycle, StopAndRestartFromInsideItsOwnSubscriber) {
    test::Watchdog watchdog("stop from the queue's own thread");
    IntQueue queue;
    Received got;
    // Set after the call returned on the queue's thread; the node's state is read only
    // after one of them (it is not for other threads to watch).
    std::atomic<bool> stopped{false};
    std::atomic<bool> restarted{false};
    out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
        const int value = static_cast<nb::Message<int>&>(*msg).payload();
        got.add(value);
        if (value == 1) {
            queue.stop();  // must not wait for this very thread
            stopped = true;
        }
        if (value == 2) {
            queue.stop();
            // Keeps the result of start(), so the wait below ends only if the restart from inside
            // the subscriber succeeded.
            restarted = queue.start();
        }
    });
    ASSERT_TRUE(queue.start());
    queue.push(message(1));
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    EXPECT_EQ(queue.state(), nb::NodeBase::Idle);
    queue.push(message(9));  // stopped: dropped
    ASSERT_TRUE(queue.start());
    queue.push(message(2));  // stops and starts again from inside; the new run goes on
    ASSERT_TRUE(eventually([&] { return restarted.load(); }));
    EXPECT_EQ(queue.state(), nb::NodeBase::Running);
    queue.push(message(3));
    ASSERT_TRUE(eventually([&] { return got.count.load() == 3; }));
    queue.stop();
    // The 9 is missing because it arrived while the queue was stopped, and 3 was delivered by the
    // run that was started from inside the subscriber.
    EXPECT_EQ(got.snapshot(), (std::vector<int>{1, 2, 3}));
}

TEST(QueueLifecycle, ASubscribersExceptionIsReportedAndTheQueueGoesOn) {
    test::Watchdog watchdog("exceptions in subscribers");
    test::CoutCapture cout;
    Received got;
    {
        // The inner scope destroys the queue before the captured text is read, so its thread can
        // no longer be writing to it.
        IntQueue queue;
        queue.setName("q");
        out(queue).setName("out");
        out(queue).subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
            const int value = static_cast<nb::Message<int>&>(*msg).payload();
            // Recorded before the throws, so the list shows that the failing messages were
            // delivered too.
            got.add(value);
            if (value == 1)
                throw std::runtime_error("bad frame");
            if (value == 2)
                throw 42;
        });
        ASSERT_TRUE(queue.start());
        for (int i = 0; i < 4; ++i)
            queue.push(message(i));
        // A message whose subscriber threw still counts as sent, otherwise this would stay at 2.
        ASSERT_TRUE(eventually([&] { return queue.sent() == 4; }));
    }
    EXPECT_EQ(got.snapshot(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(cout.text(),
              "Output out: Exception occured: bad frame\n"
              "Output out: Exception occured: unknown exception\n");
}

// Senders on several threads, through joints, while the queue (full, blocking, its
// consumer slow) is destroyed: every sender comes back, nothing crashes.
TEST(QueueLifecycle, DestroyWhileOthersSendIntoIt) {
    test::Watchdog watchdog("destroy while sending");
    for (int round = 0; round < 20; ++round) {
        // Declared before the queue and the threads because the producers go on sending through
        // these outputs after the queue is destroyed.
        std::vector<std::unique_ptr<nb::TypedOutput<int>>> sources;
        for (int i = 0; i < 3; ++i)
            sources.push_back(std::make_unique<nb::TypedOutput<int>>());
        auto queue = std::make_unique<IntQueue>();
        set(*queue, "capacity", "2");
        set(*queue, "policy", round % 2 == 0 ? "block" : "drop-oldest");
        out(*queue).subscribe(
            [](const std::shared_ptr<nb::MessageBase>&) { std::this_thread::sleep_for(50us); });
        std::vector<nb::Connection> joints;
        for (auto& source : sources)
            joints.push_back(nb::connect(source.get(), queue->inputs().at("in").get()));
        ASSERT_TRUE(queue->start());
        std::atomic<bool> done{false};
        std::atomic<int> sending{0};
        std::vector<std::thread> producers;
        for (auto& source : sources) {
            producers.emplace_back([&, output = source.get()] {
                ++sending;
                while (!done)
                    output->send(nb::makeMessage(1));
            });
        }
        // With a capacity of 2, more than ten received means that messages are flowing and senders
        // are meeting a full queue when the destruction begins.
        ASSERT_TRUE(eventually([&] { return sending.load() == 3 && queue->received() > 10; }));
        // The producers are told to finish only after this returns, so they send before, during
        // and after the destruction. Under block, some may be waiting inside push() at that
        // moment.
        queue.reset();
        done = true;
        for (auto& producer : producers)
            producer.join();
        // Destroying the queue must also have cut its input's joints, leaving no source with a
        // subscriber that is gone.
        for (auto& source : sources)
            EXPECT_EQ(source->subscriberCount(), 0u);
    }
}

// --- chains ---------------------------------------------------------------------------------

// A node between two queues: adds 1000 to every value.
class Offset final : public nb::NodeBase {
public:
    Offset() {
        auto out = std::make_unique<nb::TypedOutput<int>>();
        // The pointer is taken before ownership moves to the node; the object itself stays where
        // it is, so the pointer remains good for the input's handler.
        out_ = out.get();
        addOutput("out", std::move(out));
        addInput("in", std::make_unique<nb::TypedInput<int>>(
                           [this](const std::shared_ptr<nb::Message<int>>& msg) {
                               out_->send(nb::makeMessage(msg->payload() + 1000));
                           }));
    }

private:
    // Not owned: it points at the output "out" that this node holds.
    nb::TypedOutput<int>* out_;
};

// Two producers -> queue -> node -> queue -> queue -> sink: every message arrives once and
// each producer's messages keep their order. Run under TSan too.
TEST(QueueChain, ExactTotalsAndOrderThroughQueuesAndNodes) {
    test::Watchdog watchdog("chain of queues");
    constexpr int kPerProducer = 5000;
    nb::NodeBase root;
    root.addNode("a", std::make_unique<IntQueue>());
    root.addNode("b", std::make_unique<Offset>());
    root.addNode("c", std::make_unique<IntQueue>());
    root.addNode("d", std::make_unique<IntQueue>());
    set(*root.nodes().at("a"), "capacity", "3");
    set(*root.nodes().at("c"), "capacity", "1");
    std::vector<nb::ScopedConnection> joints;
    joints.emplace_back(nb::connect(&root, "a.out", &root, "b.in"));
    joints.emplace_back(nb::connect(&root, "b.out", &root, "c.in"));
    joints.emplace_back(nb::connect(&root, "c.out", &root, "d.in"));
    // A plain input joined to the same output as the subscriber below, so the total is checked by
    // two independent receivers.
    nb::TypedInput<int> sink;
    joints.emplace_back(nb::connect(root.nodes().at("d")->outputs().at("out").get(), &sink));
    std::vector<int> last(2, -1);
    bool ordered = true;
    Received got;
    auto* d = root.nodes().at("d").get();
    out(*d).subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
        // Takes off what Offset added, so that the division gives the producer: its message 7 from
        // producer 1 is sent as 5007, arrives as 6007, and 5007 / 5000 is 1.
        const int value = static_cast<nb::Message<int>&>(*msg).payload() - 1000;
        const int producer = value / kPerProducer;
        ordered = ordered && value > last[producer];
        last[producer] = value;
        got.add(value);
    });
    ASSERT_TRUE(root.start());
    // Created at its final size, since the joints refer to the elements by address and the vector
    // must not move them.
    std::vector<nb::TypedOutput<int>> sources(2);
    for (auto& source : sources)
        joints.emplace_back(nb::connect(&source, root.nodes().at("a")->inputs().at("in").get()));
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                sources[p].send(nb::makeMessage(p * kPerProducer + i));
        });
    }
    for (auto& producer : producers)
        producer.join();
    // Waits for the full total before the stop, because a stopping queue drops what still waits
    // and the counters below must be exact.
    ASSERT_TRUE(eventually([&] { return got.count.load() == 2 * kPerProducer; }));
    root.stop();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(sink.messageCount(), 2u * kPerProducer);
    for (const char* name : {"a", "c", "d"}) {
        // The cast is valid because these three nodes were added as IntQueue above; b is an Offset
        // and is left out.
        auto* queue = static_cast<IntQueue*>(root.nodes().at(name).get());
        EXPECT_EQ(queue->received(), 2u * kPerProducer) << name;
        EXPECT_EQ(queue->sent(), 2u * kPerProducer) << name;
        EXPECT_EQ(queue->dropped(), 0u) << name;
    }
}

// --- properties ---------------------------------------------------------------------------

TEST(QueueProperties, CountersAreReadOnlyAndListed) {
    IntQueue queue;
    for (const char* name : {"received", "sent", "dropped", "level"}) {
        auto* value = queue.properties().at(name)->valueBase();
        EXPECT_EQ(test::thrownType([&] { value->fromString("5"); }), "std::invalid_argument");
        try {
            // A clone must keep the read-only rule and the property's name in its message, not
            // just the value.
            value->clone()->fromString("5");
            ADD_FAILURE() << "a copy of " << name << " took a value";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "property " + std::string(name) + " is read-only");
        }
        EXPECT_EQ(value->toString(), "0");
    }
    std::ostringstream tree;
    nb::printTree(tree, queue);
    std::ostringstream dot;
    nb::writeDot(dot, queue);
    for (const char* name : {"capacity", "policy", "received", "sent", "dropped", "level"}) {
        EXPECT_NE(tree.str().find(name), std::string::npos) << tree.str();
        EXPECT_NE(dot.str().find(name), std::string::npos) << dot.str();
    }
}

TEST(QueueProperties, BadSettingsAreRefused) {
    IntQueue queue;
    try {
        set(queue, "policy", "leaky");
        ADD_FAILURE() << "a bad policy was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "property policy: \"leaky\" is not allowed (one of block, "
                     "drop-oldest, drop-newest)");
    }
    EXPECT_EQ(get(queue, "policy"), "block");
    // The values directly outside the allowed range of 1 to 1048576.
    for (const char* capacity : {"0", "1048577"}) {
        try {
            set(queue, "capacity", capacity);
            ADD_FAILURE() << "capacity " << capacity << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("property capacity: \"") + capacity +
                                                 "\" is not allowed (1 to 1048576)");
        }
    }
    EXPECT_EQ(get(queue, "capacity"), "8");
    // The capacity is read at start: a change while running is refused, the policy's is not.
    ASSERT_TRUE(queue.start());
    // requestChange() gives the reason for a refusal as text instead of throwing; an empty string
    // means that the change was made.
    EXPECT_EQ(queue.requestChange("capacity", "4"),
              "property capacity: \"4\" is not allowed (changes only while the node is stopped)");
    EXPECT_EQ(queue.requestChange("policy", "drop-newest"), "");
    EXPECT_EQ(get(queue, "policy"), "drop-newest");
    queue.stop();
    EXPECT_EQ(queue.requestChange("capacity", "4"), "");
    EXPECT_EQ(get(queue, "capacity"), "4");
}

TEST(QueueProperties, ADescriptionWithAQueueBuildsAgain) {
    nb::NodeRegistry registry;
    nb::registerQueue<int>(registry, "test.IntQueue");
    auto root = nb::buildPipeline("q=test.IntQueue capacity=3 policy=drop-oldest", registry);
    const std::string json = nb::describePipeline(*root);
    // The description must leave the counters out: they are read-only, so a description that set
    // one could not be built, as the last check of this test shows with sent=1.
    EXPECT_EQ(json.find("received"), std::string::npos) << json;
    auto again = nb::buildPipeline(json, registry);
    EXPECT_EQ(get(*again->nodes().at("q"), "capacity"), "3");
    EXPECT_EQ(get(*again->nodes().at("q"), "policy"), "drop-oldest");
    EXPECT_EQ(test::thrownType([&] { nb::buildPipeline("q=test.IntQueue sent=1", registry); }),
              "std::invalid_argument");
}

}  // namespace
