// The end of a stream: through joints, fan-outs, nodes of several inputs and queues, up to
// the tree, the Application and a host's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nb/application.hpp>
#include <nb/node.hpp>
#include <nb/queue.hpp>
#include <nb/typed.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using namespace std::chrono_literals;

using test::eventually;

// A node whose output the test drives.
class Source final : public nb::NodeBase {
public:
    Source() {
        auto out = std::make_unique<nb::TypedOutput<int>>();
        // Taken before the move, which leaves out empty. The node owns the output from then on, so
        // out_ is valid as long as the output stays in the node.
        out_ = out.get();
        addOutput("out", std::move(out));
    }
    void send(int value) { out_->send(nb::makeMessage(value)); }

private:
    nb::TypedOutput<int>* out_;
};

// A node that records what reaches its inputs and forwards it on "out"; it ends as every
// node does by default.
class Relay final : public nb::NodeBase {
public:
    // Makes one input per name, all with the same callback, so got_ holds the values of all inputs
    // mixed in their order of arrival.
    explicit Relay(const std::vector<std::string>& inputs = {"in"}) {
        for (const auto& name : inputs) {
            addInput(name, std::make_unique<nb::TypedInput<int>>(
                               [this](const std::shared_ptr<nb::Message<int>>& msg) {
                                   {
                                       // Guards got_ alone and is released before the send, so
                                       // nothing downstream runs under this lock and got() is not
                                       // held up by a slow receiver.
                                       std::lock_guard<std::mutex> lock(mutex_);
                                       got_.push_back(msg->payload());
                                   }
                                   out_->send(msg);
                               }));
        }
        auto out = std::make_unique<nb::TypedOutput<int>>();
        // Set after the input callbacks were made. They capture this and read out_ only when a
        // message arrives, so no message may come before the constructor is done.
        out_ = out.get();
        addOutput("out", std::move(out));
    }
    // Returns a copy made under the lock, since a queue's thread may be delivering while the test
    // reads.
    std::vector<int> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::vector<int> got_;
    nb::TypedOutput<int>* out_;
};

// What a plain subscriber sees on an output: the values, and "end" for an end of stream.
class Log {
public:
    // The callback keeps this and is never unsubscribed, so nothing may be sent on the output once
    // the Log is gone.
    explicit Log(nb::OutputBase* output) {
        output->subscribe([this](const std::shared_ptr<nb::MessageBase>& msg) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Must come before the cast: static_cast checks nothing, and an end is no int message
            // to read a payload from.
            if (msg->isEndOfStream())
                text_ << "end ";
            else
                text_ << static_cast<nb::Message<int>&>(*msg).payload() << ' ';
        });
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_.str();
    }

private:
    std::mutex mutex_;
    std::ostringstream text_;
};

// Hands the node to the tree and returns it with its concrete type, so that a test can call send
// or got on it. The pointer is valid while the tree keeps the node.
template <typename T>
T* add(nb::NodeBase& root, const std::string& name, std::unique_ptr<T> node) {
    T* raw = node.get();
    root.addNode(name, std::move(node));
    return raw;
}

TEST(EndOfStream, FollowsTheMessagesThroughJointsAndAFanOutAndEndsTheTreeOncePerStart) {
    nb::NodeBase root;
    auto* src = add(root, "src", std::make_unique<Source>());
    auto* a = add(root, "a", std::make_unique<Relay>());
    auto* b = add(root, "b", std::make_unique<Relay>());
    auto* c = add(root, "c", std::make_unique<Relay>());
    // Nodes with no joints take no part, whatever they hold.
    add(root, "idle", std::make_unique<Relay>());
    nb::connect(src, "out", a, "in");
    nb::connect(src, "out", b, "in");
    nb::connect(a, "out", c, "in");
    Log log(c->output("out"));
    int ended = 0;
    root.onStreamEnded([&] { ++ended; });
    ASSERT_TRUE(root.start());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // No queue lies in this tree, so a message has passed through every node when send
        // returns, and the checks below need no waiting.
        src->send(1);
        src->send(2);
        EXPECT_FALSE(root.streamEnded());
        EXPECT_FALSE(a->input("in")->ended());
        src->endStream();
        src->endStream();  // a second end changes nothing
        // The end reached no receive callback, and passed each node once.
        const std::vector<int> once{1, 2}, twice{1, 2, 1, 2};
        // The relays and the log are not cleared between runs, so the second run finds the first
        // one's values in front of its own.
        EXPECT_EQ(a->got(), run == 1 ? once : twice);
        EXPECT_EQ(b->got(), run == 1 ? once : twice);
        EXPECT_EQ(log.text(), run == 1 ? "1 2 end " : "1 2 end 1 2 end ");
        for (nb::NodeBase* node : {static_cast<nb::NodeBase*>(src), static_cast<nb::NodeBase*>(a),
                                   static_cast<nb::NodeBase*>(b), static_cast<nb::NodeBase*>(c)})
            EXPECT_TRUE(node->streamFinished()) << node->name();
        EXPECT_TRUE(c->input("in")->ended());
        EXPECT_TRUE(root.streamEnded());
        // Equals the run number only if the callback came once per start, in spite of the second
        // endStream.
        EXPECT_EQ(ended, run);
        // A new start forgets the end of the last run.
        root.stop();
        ASSERT_TRUE(root.start());
        EXPECT_FALSE(root.streamEnded());
        EXPECT_FALSE(a->streamFinished());
        EXPECT_FALSE(c->input("in")->ended());
    }
}

// The two shapes count joints differently: in one each of two inputs has a single joint, in the
// other a single input has two. Either way the first end must not pass on.
TEST(EndOfStream, EndsANodeOnlyOnceEveryJointOfEveryInputHasEnded) {
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        const char* second;  // the input that the second source feeds
    };
    const Case cases[] = {
        {"two inputs", {"x", "y"}, "y"},
        {"one input joined twice", {"x"}, "x"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        nb::NodeBase root;
        auto* s1 = add(root, "s1", std::make_unique<Source>());
        auto* s2 = add(root, "s2", std::make_unique<Source>());
        auto* both = add(root, "both", std::make_unique<Relay>(test.inputs));
        auto* after = add(root, "after", std::make_unique<Relay>());
        nb::connect(s1, "out", both, "x");
        nb::connect(s2, "out", both, test.second);
        nb::connect(both, "out", after, "in");
        ASSERT_TRUE(root.start());
        s1->send(1);
        s1->endStream();
        EXPECT_FALSE(both->streamFinished());
        EXPECT_FALSE(after->input("in")->ended());
        s2->send(2);  // still taken after the other joint's end
        EXPECT_FALSE(root.streamEnded());
        s2->endStream();
        EXPECT_EQ(after->got(), (std::vector<int>{1, 2}));
        EXPECT_TRUE(after->streamFinished());
        EXPECT_TRUE(root.streamEnded());
    }
}

TEST(EndOfStream, TwoInputsEndingAtOnceOnTwoThreadsPassOneEnd) {
    test::Watchdog watchdog("ends at once");
    // Whether the two ends really overlap is a matter of timing, so one round would prove little.
    for (int round = 0; round < 200; ++round) {
        nb::NodeBase root;
        auto* s1 = add(root, "s1", std::make_unique<Source>());
        auto* s2 = add(root, "s2", std::make_unique<Source>());
        auto* both = add(root, "both", std::make_unique<Relay>(std::vector<std::string>{"x", "y"}));
        nb::connect(s1, "out", both, "x");
        nb::connect(s2, "out", both, "y");
        Log log(both->output("out"));
        ASSERT_TRUE(root.start());
        std::atomic<int> ready{0};
        const auto end = [&](Source* source) {
            // Each thread reports itself and then spins until both are there. Spinning lets them
            // go on almost together, where waking from a sleep would spread them out.
            ++ready;
            while (ready.load() < 2) {
            }
            source->endStream();
        };
        std::thread t1(end, s1), t2(end, s2);
        t1.join();
        t2.join();
        // A doubled end would read "end end " and a lost one "". The assert stops at the first bad
        // round.
        ASSERT_EQ(log.text(), "end ") << round;
        ASSERT_TRUE(root.streamEnded());
    }
}

TEST(EndOfStream, AnEndlessSourceKeepsTheTreeRunning) {
    nb::NodeBase root;
    auto* endless = add(root, "endless", std::make_unique<Source>());
    auto* finite = add(root, "finite", std::make_unique<Source>());
    auto* a = add(root, "a", std::make_unique<Relay>());
    auto* b = add(root, "b", std::make_unique<Relay>());
    nb::connect(endless, "out", a, "in");
    nb::connect(finite, "out", b, "in");
    bool ended = false;
    root.onStreamEnded([&] { ended = true; });
    ASSERT_TRUE(root.start());
    endless->send(1);
    // Ends one of two separate branches: b finishes, but a has had no end, and that alone keeps
    // the root from ending.
    finite->endStream();
    EXPECT_TRUE(b->streamFinished());
    EXPECT_FALSE(a->streamFinished());
    EXPECT_FALSE(root.streamEnded());
    EXPECT_FALSE(ended);
}

// A queue sends the end after everything it let in, under every policy, on its own thread;
// the end counts as no message and is never dropped.
class QueueEnd : public ::testing::TestWithParam<nb::QueuePolicy> {};

TEST_P(QueueEnd, DrainsWhatWaitsBeforeTheEnd) {
    test::Watchdog watchdog("queue end");
    nb::NodeBase root;
    auto* src = add(root, "src", std::make_unique<Source>());
    auto* q = add(root, "q", std::make_unique<nb::Queue<int>>());
    auto* sink = add(root, "sink", std::make_unique<Relay>());
    q->property("capacity")->valueBase()->fromString("4");
    q->property("policy")->valueBase()->fromString(nb::toString(GetParam()));
    nb::connect(src, "out", q, "in");
    nb::connect(q, "out", sink, "in");
    // Holds the queue's thread at its first message, so that the rest piles up.
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    // Runs on the queue's thread and so stops its sending. Once open is true the wait returns at
    // once, which lets the later messages and the end straight through.
    q->output("out")->subscribe([&](const std::shared_ptr<nb::MessageBase>&) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateOpened.wait(lock, [&] { return open; });
    });
    Log log(q->output("out"));
    // Written on the thread that brings the end and read on this one, hence atomic.
    std::atomic<std::thread::id> endedOn{};
    root.onStreamEnded([&] { endedOn = std::this_thread::get_id(); });
    ASSERT_TRUE(root.start());
    constexpr int kCount = 50;
    std::atomic<bool> sent{false};
    // Needs its own thread: under the block policy send waits for room, and the room comes only
    // after this test has opened the gate.
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i)
            src->send(i);
        src->endStream();
        // Set only after endStream has returned, so under the dropping policies it also shows that
        // the end itself did not wait for room.
        sent = true;
    });
    // Under block the sender waits for room; else it is done while the queue is full.
    if (GetParam() == nb::QueuePolicy::Block)
        ASSERT_TRUE(eventually([&] { return q->level() == 4; }));
    else
        ASSERT_TRUE(eventually([&] { return sent.load(); }));
    // The end waits behind the messages held up in the queue, even if the sender is already done.
    EXPECT_FALSE(root.streamEnded());
    {
        // Changing open under the mutex keeps the waiting thread from missing the notification
        // between testing the flag and falling asleep.
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateOpened.notify_all();
    sender.join();
    ASSERT_TRUE(eventually([&] { return root.streamEnded(); }));
    EXPECT_NE(endedOn.load(), std::this_thread::get_id());
    const std::vector<int> got = sink->got();
    EXPECT_EQ(got.size(), q->sent());
    EXPECT_EQ(q->received(), static_cast<std::uint64_t>(kCount));
    // With one message held at the gate and four waiting, 45 of the 50 are dropped and 5 are sent.
    // The end appears in none of these counts.
    EXPECT_EQ(q->received(), q->sent() + q->dropped());
    EXPECT_EQ(q->level(), 0u);
    // The values were sent in rising order, so dropping may leave gaps but must not reorder them.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // Rebuilds the log from what the sink got. Equality shows that the end came once and after the
    // last value.
    std::ostringstream expected;
    for (int value : got)
        expected << value << ' ';
    expected << "end ";
    EXPECT_EQ(log.text(), expected.str());
    // Block loses nothing. The other policies must drop some, as 50 messages do not fit into four
    // places and the one being sent.
    if (GetParam() == nb::QueuePolicy::Block)
        EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
    else
        EXPECT_GT(q->dropped(), 0u);
    EXPECT_TRUE(sink->streamFinished());
    root.stop();
}

INSTANTIATE_TEST_SUITE_P(Policies, QueueEnd,
                         ::testing::Values(nb::QueuePolicy::Block, nb::QueuePolicy::DropOldest,
                                           nb::QueuePolicy::DropNewest),
                         [](const auto& info) {
                             std::string name = nb::toString(info.param);
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so the dashes go. remove moves the kept characters
                             // forward and erase cuts off the rest.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST(EndOfStream, AStopDropsAnEndThatWaitsInAQueue) {
    nb::NodeBase root;
    auto* src = add(root, "src", std::make_unique<Source>());
    auto* q = add(root, "q", std::make_unique<nb::Queue<int>>());
    auto* sink = add(root, "sink", std::make_unique<Relay>());
    nb::connect(src, "out", q, "in");
    nb::connect(q, "out", sink, "in");
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    std::atomic<bool> held{false};
    q->output("out")->subscribe([&](const std::shared_ptr<nb::MessageBase>&) {
        // Tells the test that the queue's thread is inside this callback with the first message,
        // so that the second message and the end are still waiting.
        held = true;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateOpened.wait(lock, [&] { return open; });
    });
    ASSERT_TRUE(root.start());
    src->send(1);
    src->send(2);
    src->endStream();
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    // Another thread has to open the gate, because q->stop() below blocks this one until the held
    // message is through.
    std::thread opener([&] {
        // The stop waits for the message being sent; let it go once the stop has begun.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateOpened.notify_all();
    });
    // Stops the queue alone. The nodes around it are still started, so an end that slipped through
    // would show at the sink and the root.
    q->stop();
    opener.join();
    EXPECT_FALSE(sink->streamFinished());
    EXPECT_FALSE(root.streamEnded());
    root.stop();
}

// A source that sends from a thread of its own and ends after `count` messages.
class ThreadSource final : public nb::NodeBase {
public:
    explicit ThreadSource(int count) {
        auto out = std::make_unique<nb::TypedOutput<int>>();
        out_ = out.get();
        addOutput("out", std::move(out));
        // Both lambdas copy count, since the parameter is gone once the constructor returns. The
        // sending happens on the new thread, so start does not wait for it.
        setStartCallback([this, count] {
            thread_ = std::thread([this, count] {
                for (int i = 0; i < count; ++i)
                    out_->send(nb::makeMessage(i));
                endStream();
            });
            return true;
        });
        // There is no flag to cut the loop short: a stop waits until all messages and the end are
        // sent. Joining also frees thread_ for the next start, as assigning to a thread that is
        // still joinable would call std::terminate.
        setStopCallback([this] {
            if (thread_.joinable())
                thread_.join();
        });
    }
    // Covers destruction without a stop, since destroying a joinable std::thread ends the program.
    // The join comes before the members and the base with its output are destroyed, which the
    // thread still uses.
    ~ThreadSource() override {
        if (thread_.joinable())
            thread_.join();
    }

private:
    nb::TypedOutput<int>* out_;
    std::thread thread_;
};

// Source, queue and sink in a row, with five messages and an end. sink is set to a node that the
// returned tree owns, so it may be used only while that tree lives.
std::unique_ptr<nb::NodeBase> finiteTree(Relay*& sink) {
    auto root = std::make_unique<nb::NodeBase>();
    auto* src = add(*root, "src", std::make_unique<ThreadSource>(5));
    auto* q = add(*root, "a_queue", std::make_unique<nb::Queue<int>>());
    sink = add(*root, "sink", std::make_unique<Relay>());
    nb::connect(src, "out", q, "in");
    nb::connect(q, "out", sink, "in");
    return root;
}

TEST(EndOfStream, AnEndedTreeEndsTheApplicationsWaitAndTheHostsRun) {
    test::Watchdog watchdog("application end");
    test::CoutCapture quiet;
    {
        Relay* sink = nullptr;
        nb::Application app(0, nullptr, finiteTree(sink));
        app.run();
        // Nobody here asks the application to quit, so this returns only if the end of the tree
        // does it; otherwise the watchdog steps in.
        app.waitUntilQuit();
        EXPECT_EQ(app.state(), nb::Application::Quit);
        EXPECT_TRUE(app.streamEnded());
        // All five values are there although a queue lies between, so the quit did not overtake
        // messages still waiting.
        EXPECT_EQ(sink->got(), (std::vector<int>{0, 1, 2, 3, 4}));
    }
    {
        Relay* sink = nullptr;
        nb::Application app(0, nullptr, finiteTree(sink));
        nb::QuitRequest request;
        std::ostringstream err;
        EXPECT_EQ(nb::runUntilQuit(app, request, 0, err, "test"), 0);
        EXPECT_EQ(err.str(), "");
        // No signal was recorded, so it was the end of the stream that finished the run.
        EXPECT_EQ(request.signal(), 0);
        EXPECT_EQ(app.state(), nb::Application::Quit);
        EXPECT_EQ(sink->got().size(), 5u);
    }
}

}  // namespace
