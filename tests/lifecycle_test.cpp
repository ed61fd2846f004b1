/*
 * Takes nb::NodeBase trees through init, start, stop and deinit and checks the states reached, the
 * order of callbacks, the exception texts and the lines on standard error. The failure tests rest
 * on one rule: a node whose transition breaks off keeps its transitional state, and that state
 * decides which calls it still accepts. The walk tests change or destroy the tree from inside its
 * own callbacks, and the last test adds a sending thread that has to wait for the whole tree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using State = nb::NodeBase::State;
using States = std::vector<State>;

/// Records every state a node enters.
struct StateLog {
    // The slot gets no state as an argument and reads it from the node, so it logs the right one
    // only because the signal fires after the change. It holds this, so a StateLog must stay where
    // it was built.
    explicit StateLog(nb::NodeBase& node)
        : connection(node.onStateChanged([this, &node] { states.push_back(node.state()); })) {}
    States states;
    // Declared after states, so it is destroyed first and the slot is cut off before the vector it
    // writes to goes.
    sigslot::scoped_connection connection;
};

// Gives the text of a std::runtime_error thrown by fn. Other exception types pass through and fail
// the test; a call that does not throw gives a text that matches no expectation.
std::string message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Lifecycle, FullPathsEmitEveryStateOnce) {
    nb::NodeBase node;
    StateLog log(node);
    // A start from Uninitialized runs the init first, which is why four states follow from one
    // call.
    EXPECT_TRUE(node.start());
    EXPECT_EQ(log.states,
              (States{State::Initializing, State::Idle, State::Starting, State::Running}));
    log.states.clear();
    node.deinit();
    EXPECT_EQ(log.states,
              (States{State::Stopping, State::Idle, State::Deinitializing, State::Uninitialized}));
}

TEST(Lifecycle, CallsThatHaveNothingToDoEmitNothing) {
    nb::NodeBase node;
    StateLog log(node);
    node.deinit();
    EXPECT_TRUE(node.init());
    log.states.clear();
    EXPECT_TRUE(node.init());
    node.stop();
    ASSERT_TRUE(node.start());
    log.states.clear();
    EXPECT_TRUE(node.start());
    EXPECT_TRUE(log.states.empty());
}

TEST(Lifecycle, WrongStatesThrowAndChangeNothing) {
    nb::NodeBase fresh;
    EXPECT_EQ(message([&] { fresh.stop(); }), "stopping failed: state != Running");

    nb::NodeBase failed;
    failed.setInitCallback([] { return false; });
    EXPECT_FALSE(failed.init());
    StateLog log(failed);
    // A failed init cannot be repeated or taken back: from Initializing all four calls throw, each
    // naming the state it wanted.
    EXPECT_EQ(message([&] { failed.init(); }), "initializing failed: state != Uninitialized");
    EXPECT_EQ(message([&] { failed.start(); }), "starting failed: state != Idle");
    EXPECT_EQ(message([&] { failed.stop(); }), "stopping failed: state != Running");
    EXPECT_EQ(message([&] { failed.deinit(); }), "deinitializing failed: state != Idle");
    EXPECT_TRUE(log.states.empty());
    EXPECT_EQ(failed.state(), State::Initializing);
}

TEST(Lifecycle, FailingInitStaysInitializingAndLeavesChildrenAlone) {
    nb::NodeBase node;
    node.addNode("child", std::make_unique<nb::NodeBase>());
    node.setInitCallback([] { return false; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(node.init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the failing node says nothing
    EXPECT_EQ(node.state(), State::Initializing);
    EXPECT_EQ(node.node("child")->state(), State::Uninitialized);
}

TEST(Lifecycle, DeepFailureWritesOneLinePerLevelInnermostFirst) {
    for (bool starting : {false, true}) {
        nb::NodeBase root;
        auto a = std::make_unique<nb::NodeBase>();
        auto b = std::make_unique<nb::NodeBase>();
        if (starting) {
            b->setStartCallback([] { return false; });
        } else {
            b->setInitCallback([] { return false; });
        }
        a->addNode("b", std::move(b));
        root.addNode("a", std::move(a));
        root.addNode("c", std::make_unique<nb::NodeBase>());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(starting ? root.start() : root.init());
        const std::string verb = starting ? "start" : "initialize";
        // Each parent reports its failing child by name as the calls return: a names b, then root
        // names a. Nobody names root, whose caller sees just the false.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "failed to " + verb + " node b\nfailed to " + verb + " node a\n");
        // c comes after a in name order, so the failing pass never gets to it. In the start round
        // it is already Idle, because the init of the whole tree was finished before the first
        // start.
        EXPECT_EQ(root.node("c")->state(), starting ? State::Idle : State::Uninitialized);
    }
}

TEST(Lifecycle, OwnCallbackFirstThenChildrenInNameOrder) {
    nb::NodeBase root;
    std::vector<std::string> calls;
    // The inner lambdas copy name, since the argument is a temporary string when hook is called
    // with a literal and the callbacks run long after it is gone.
    auto hook = [&calls](nb::NodeBase& node, const std::string& name) {
        node.setInitCallback([&calls, name] {
            calls.push_back("init " + name);
            return true;
        });
        node.setStartCallback([&calls, name] {
            calls.push_back("start " + name);
            return true;
        });
    };
    hook(root, "root");
    // Added as b, a so that the expected a, b can only come from the order of names, not of
    // insertion.
    for (const char* name : {"b", "a"}) {
        auto child = std::make_unique<nb::NodeBase>();
        hook(*child, name);
        root.addNode(name, std::move(child));
    }
    ASSERT_TRUE(root.start());
    EXPECT_EQ(calls, (std::vector<std::string>{"init root", "init a", "init b", "start root",
                                               "start a", "start b"}));
}

TEST(Lifecycle, StopAndDeinitCallbacksReplaceTheWalk) {
    nb::NodeBase node;
    node.addNode("child", std::make_unique<nb::NodeBase>());
    int stops = 0, deinits = 0;
    // Unlike init and start callbacks, which run in addition to the walk over the children, these
    // take its place, and the children become the callback's business.
    node.setStopCallback([&] { ++stops; });
    node.setDeinitCallback([&] { ++deinits; });
    ASSERT_TRUE(node.start());
    node.stop();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(node.state(), State::Idle);
    EXPECT_EQ(node.node("child")->state(), State::Running);

    node.node("child")->stop();
    node.deinit();
    EXPECT_EQ(deinits, 1);
    EXPECT_EQ(node.state(), State::Uninitialized);
    EXPECT_EQ(node.node("child")->state(), State::Idle);

    // Both callbacks refer to locals declared after node, which are destroyed before it.
    node.setStopCallback({});  // an empty function clears the callback
    node.setDeinitCallback({});
    node.node("child")->deinit();
}

TEST(Lifecycle, ChildAddedWhileRunningMakesStopThrow) {
    nb::NodeBase node;
    ASSERT_TRUE(node.start());
    node.addNode("late", std::make_unique<nb::NodeBase>());
    EXPECT_EQ(node.node("late")->state(), State::Uninitialized);
    // The text comes from the child: node has entered Stopping, its walk calls stop on the
    // Uninitialized child, and the exception leaves node in that state.
    EXPECT_EQ(message([&] { node.stop(); }), "stopping failed: state != Running");
    EXPECT_EQ(node.state(), State::Stopping);
}

TEST(Lifecycle, ChildAddedWhileIdleIsStartedByTheNextStart) {
    nb::NodeBase node;
    ASSERT_TRUE(node.init());
    node.addNode("late", std::make_unique<nb::NodeBase>());
    // The child missed the init pass of its parent, so start has to take it from Uninitialized
    // through init to Running.
    ASSERT_TRUE(node.start());
    EXPECT_EQ(node.node("late")->state(), State::Running);
}

// A start that fails half-way undoes what it started, as a stop would, and leaves the
// nodes on the way to the failure Starting, from where stop and deinit take the tree down.
TEST(Lifecycle, AFailedStartStopsWhatItStartedAndTheTreeCanBeTakenDown) {
    // root: a, b { b1, b2 (fails) }, c
    std::vector<std::string> calls;  // before the tree, whose teardown still adds to it
    nb::NodeBase root;
    std::map<std::string, nb::NodeBase*> nodes;
    // Notes the raw pointer before the tree takes ownership; the entries in nodes are good for as
    // long as root keeps its children.
    const auto add = [&](nb::NodeBase& parent, const std::string& name) {
        auto node = std::make_unique<nb::NodeBase>();
        nodes[name] = node.get();
        node->setStartCallback([&calls, name] {
            calls.push_back("start " + name);
            return true;
        });
        node->setStopCallback([&calls, name] { calls.push_back("stop " + name); });
        parent.addNode(name, std::move(node));
        return nodes[name];
    };
    add(root, "a");
    nb::NodeBase* b = add(root, "b");
    // A stop callback would replace the walk, and nothing would then stop b1.
    b->setStopCallback({});  // b stops its children by the walk
    add(*b, "b1");
    add(*b, "b2");
    add(root, "c");
    std::string duringStart;
    nodes["b2"]->setStartCallback([&] {
        // A start still under way is no failed one: it cannot be stopped meanwhile.
        duringStart = message([&] { root.stop(); });
        return false;
    });
    StateLog log(root);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(root.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to start node b2\nfailed to start node b\n");
    EXPECT_EQ(duringStart, "stopping failed: state != Running");
    // The undoing runs backwards: b2 fails, b stops b1, then root stops a. b has logged its start
    // but no stop, having no stop callback, and c was never started.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"start a", "start b", "start b1", "stop b1", "stop a"}));
    const std::map<std::string, State> afterFailure = {{"a", State::Idle},
                                                       {"b", State::Starting},
                                                       {"b1", State::Idle},
                                                       {"b2", State::Starting},
                                                       {"c", State::Idle}};
    for (const auto& [name, state] : afterFailure)
        EXPECT_EQ(nodes[name]->state(), state) << name;
    EXPECT_EQ(root.state(), State::Starting);

    // Stopping walks down to the failed node without a stop callback: what its start did
    // was undone, and what did not start has nothing to stop.
    calls.clear();
    log.states.clear();
    // Stop is accepted in Starting here because the start has ended in failure; during it, the
    // same call threw.
    root.stop();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.states, (States{State::Stopping, State::Idle}));
    EXPECT_EQ(b->state(), State::Idle);
    EXPECT_EQ(nodes["b2"]->state(), State::Idle);
    root.deinit();
    for (const auto& [name, node] : nodes)
        EXPECT_EQ(node->state(), State::Uninitialized) << name;

    // A node whose own start succeeded runs its stop callback when a child of its fails,
    // once; deinit stops it first.
    nb::NodeBase owner;
    int stops = 0;
    owner.setStopCallback([&] { ++stops; });
    auto failing = std::make_unique<nb::NodeBase>();
    failing->setStartCallback([] { return false; });
    owner.addNode("child", std::move(failing));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(owner.start());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stops, 1);
    owner.deinit();
    // Still one: the callback already ran when the start failed, so the stop inside deinit passes
    // it over.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(owner.state(), State::Uninitialized);
    EXPECT_EQ(owner.node("child")->state(), State::Uninitialized);

    // Started anew once the failure is gone.
    nodes["b2"]->setStartCallback([] { return true; });
    EXPECT_TRUE(root.start());
    for (const auto& [name, node] : nodes)
        EXPECT_EQ(node->state(), State::Running) << name;
}

TEST(Lifecycle, CallbackExceptionPassesThroughInTransitionalState) {
    nb::NodeBase node;
    // The return type is spelled out because a body that only throws would deduce void, which does
    // not fit a callback returning bool.
    node.setStartCallback([]() -> bool { throw std::logic_error("camera gone"); });
    EXPECT_THROW(node.start(), std::logic_error);
    EXPECT_EQ(node.state(), State::Starting);
}

// Callbacks and slots that change the tree while a walk is on it: the walk goes on with
// the next child the map holds then, and touches no node that is gone.
TEST(LifecycleWalk, GoesOnWithTheNextChildWhenCallbacksOrSlotsChangeTheTree) {
    using Owner = std::unique_ptr<nb::NodeBase>;
    struct Case {
        const char* what;
        std::function<void(Owner& root)> arm;
        bool stopAfterwards;  // else start only
        bool rootRemains;
        std::map<std::string, State> children;  // what is left, with its state
    };
    // Builds an arm function whose slot removes a from inside a's own state signal. After
    // removeNode the pointer a must not be used, so the removal is the slot's last act.
    auto removeSelfWhen = [](State when) {
        return [when](Owner& root) {
            nb::NodeBase* parent = root.get();
            nb::NodeBase* a = parent->node("a");
            a->onStateChanged([parent, a, when] {
                if (a->state() == when)
                    parent->removeNode(a);
            });
        };
    };
    const std::vector<Case> cases = {
        {"a state slot removes a once it runs",
         removeSelfWhen(State::Running),
         false,
         true,
         {{"b", State::Running}, {"c", State::Running}}},
        {"a state slot removes a while it starts",
         removeSelfWhen(State::Starting),
         false,
         true,
         {{"b", State::Running}, {"c", State::Running}}},
        {"a state slot removes a while it stops",
         removeSelfWhen(State::Stopping),
         true,
         true,
         {{"b", State::Idle}, {"c", State::Idle}}},
        {"a's start callback removes a",
         [](Owner& root) {
             nb::NodeBase* parent = root.get();
             // The removal can destroy the very callback that is running, captured parent
             // included, so afterwards it just returns a constant.
             parent->node("a")->setStartCallback([parent] {
                 parent->removeNode(parent->node("a"));
                 return true;
             });
         },
         false,
         true,
         {{"b", State::Running}, {"c", State::Running}}},
        {"a's start callback removes b and adds b2",
         [](Owner& root) {
             nb::NodeBase* parent = root.get();
             // b2 sorts after a, so the walk finds it next in place of b. It joins Uninitialized
             // after the init pass and still has to end up Running.
             parent->node("a")->setStartCallback([parent] {
                 parent->removeNode(parent->node("b"));
                 parent->addNode("b2", std::make_unique<nb::NodeBase>());
                 return true;
             });
         },
         false,
         true,
         {{"a", State::Running}, {"b2", State::Running}, {"c", State::Running}}},
        {"b's stop callback destroys the whole tree",
         [](Owner& root) { root->node("b")->setStopCallback([&root] { root.reset(); }); },
         true,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Owner root = std::make_unique<nb::NodeBase>();
        for (const char* name : {"a", "b", "c"})
            root->addNode(name, std::make_unique<nb::NodeBase>());
        c.arm(root);
        ASSERT_TRUE(root->start());
        if (c.stopAfterwards)
            root->stop();
        ASSERT_EQ(root != nullptr, c.rootRemains);
        if (!root)
            continue;
        EXPECT_EQ(root->state(), c.stopAfterwards ? State::Idle : State::Running);
        std::map<std::string, State> left;
        for (const auto& [name, child] : root->nodes())
            left[name] = child->state();
        EXPECT_EQ(left, c.children);
    }
}

TEST(LifecycleWalk, NullChildIsPassedOver) {
    nb::NodeBase root;
    root.addNode("a", std::make_unique<nb::NodeBase>());
    root.nodes()["b"] = nullptr;  // stored through the modifiable map
    // Placed after the null entry in name order, so it starts only if the walk gets past b.
    root.addNode("c", std::make_unique<nb::NodeBase>());
    ASSERT_TRUE(root.start());
    EXPECT_EQ(root.node("c")->state(), State::Running);
    root.stop();
    EXPECT_EQ(root.node("c")->state(), State::Idle);
    root.deinit();
    EXPECT_EQ(root.node("a")->state(), State::Uninitialized);
    std::ostringstream out;
    nb::printTree(out, root);
    EXPECT_EQ(out.str(), "(root)\n  node a\n  node b\n  node c\n");
}

}  // namespace

// --- a node that sends from a thread of its own -----------------------------------------

// Sends `count` numbers from its own thread as soon as it starts, as a file source does.
struct EagerSource {
    explicit EagerSource(nb::NodeBase& node, int count) : node(node), count(count) {
        auto made = std::make_unique<nb::TypedOutput<int>>();
        out = made.get();
        node.addOutput("out", std::move(made));
        node.setStartCallback([this] {
            // The start callback only launches the thread and returns; sending or waiting here
            // would hold up the walk that starts the later nodes.
            thread = std::thread([this] {
                // Blocks until the start of the whole tree has ended. The wait must also end when
                // a failed start runs the stop callback, because that one joins this thread.
                this->node.waitForTreeStart();
                for (int i = 0; i < this->count && !stopping; ++i)
                    out->send(nb::makeMessage(i));
            });
            return true;
        });
        node.setStopCallback([this] { join(); });
    }
    ~EagerSource() { join(); }
    // Runs from the stop callback and from the destructor, so it allows for a thread never started
    // or already joined. The flag is set first, otherwise the join would wait for the remaining
    // sends; it is never reset, so a source is good for one start.
    void join() {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    nb::NodeBase& node;
    const int count;
    nb::TypedOutput<int>* out = nullptr;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The source starts first (its key comes first); the sink after it takes a while and, as a
// writer does, drops what reaches it before it runs.
TEST(LifecycleSourceThread, ItsFirstMessagesWaitForTheNodesStartedAfterIt) {
    test::Watchdog watchdog("a source waiting for the tree's start");
    for (const bool sinkStarts : {true, false}) {
        SCOPED_TRACE(sinkStarts ? "the sink starts" : "the sink fails to start");
        nb::NodeBase root;
        auto sourceNode = std::make_unique<nb::NodeBase>();
        // source keeps a reference to the node, which stays valid when the unique_ptr is moved
        // into root, since the node itself does not move.
        EagerSource source(*sourceNode, 100);
        auto sinkNode = std::make_unique<nb::NodeBase>();
        nb::NodeBase* sink = sinkNode.get();
        std::atomic<int> received{0};
        sink->addInput("in", std::make_unique<nb::TypedInput<int>>([&](const auto&) {
                           if (sink->state() == State::Running)
                               ++received;
                       }));
        sink->setStartCallback([sinkStarts] {
            // Keeps the tree's start open long enough for a source that did not wait to send
            // early; the sink would drop those numbers and the count would fall short of 100.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return sinkStarts;
        });
        root.addNode("a", std::move(sourceNode));
        root.addNode("b", std::move(sinkNode));
        nb::ScopedConnection joint = nb::connect(source.out, sink->input("in"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(root.start(), sinkStarts);
        testing::internal::GetCapturedStderr();
        // A failed start stopped the source while it waited: it sent nothing, and ended.
        if (source.thread.joinable())
            source.thread.join();
        // The thread was joined directly and not through source.join(), whose stopping flag could
        // cut the sends off before 100.
        EXPECT_EQ(received.load(), sinkStarts ? 100 : 0);
        root.deinit();
    }
}
