/*
 * Builds small trees of nodes with typed outputs and inputs, joins them, and checks who receives a
 * message and which subscriptions remain. A joint is a subscription on the output: connect hands
 * out its id, send delivers through it, and cutting it signals that id again. Most of the checks
 * therefore compare recorded ids, subscriber counts and message counts after a fixed sequence of
 * steps, so adding or moving a connect shifts the expected numbers. Later tests destroy ports,
 * nodes or handles in awkward orders, from several threads or from inside a send, where lifetime
 * and locking matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nb/nb.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace app {
// The number tells messages apart in the checks, and a negative one makes the strict input of the
// failure test throw.
struct Frame {
    int number = 0;
};
struct Other {};
struct Anything {};
}  // namespace app

// The type spelled here is the text that messageType() and the refusal messages report, so the
// expected error strings depend on it.
NB_DECLARE_TYPE_NAME(app::Frame);
NB_DECLARE_TYPE_NAME(app::Other);
// Needed for the clone test, which wraps a move-only payload in a message.
NB_DECLARE_TYPE_NAME(std::unique_ptr<int>);
// A port that claims to take any message names the base type.
template <>
struct nb::TypeName<app::Anything> {
    // Both "any" ports report this same name, so the refusal of that pair shows that equal names
    // are not enough when the name is the base type's.
    static std::string name() { return "nb::MessageBase"; }
};

namespace {

using test::CoutCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands the new port to the node and returns a plain pointer to it, which stays usable until the
// node drops the port or is itself removed.
template <typename Port>
Port* add(nb::NodeBase* node, const std::string& name) {
    // The raw pointer has to be read before the move below, which leaves the unique_ptr empty.
    auto port = std::make_unique<Port>();
    Port* raw = port.get();
    // Chosen at compile time: with an ordinary if both calls would have to compile, and a port
    // converts to just one of the two base types.
    if constexpr (std::is_base_of_v<nb::OutputBase, Port>)
        node->addOutput(name, std::move(port));
    else
        node->addInput(name, std::move(port));
    return raw;
}

// root (empty name) with cam (outputs) and view (inputs), one port pair per payload.
class ConnectionTest : public ::testing::Test {
protected:
    // Nodes go into the tree before the ports are added, and the pointers kept in the fixture are
    // non-owning.
    ConnectionTest() {
        auto camNode = std::make_unique<nb::NodeBase>();
        auto viewNode = std::make_unique<nb::NodeBase>();
        cam = camNode.get();
        view = viewNode.get();
        root.addNode("cam", std::move(camNode));
        root.addNode("view", std::move(viewNode));
        camImage = add<nb::TypedOutput<app::Frame>>(cam, "image");
        camAny = add<nb::TypedOutput<app::Anything>>(cam, "any");
        viewImage = add<nb::TypedInput<app::Frame>>(view, "image");
        viewOther = add<nb::TypedInput<app::Other>>(view, "other");
        viewAny = add<nb::TypedInput<app::Anything>>(view, "any");
        // Recording starts before a test subscribes, so the lists hold the ids of plain
        // subscriptions as well as joints, though for camImage alone; refusals on other outputs
        // need subscriberCount().
        camImage->subscriberAdded.connect([this](std::size_t id) { added.push_back(id); });
        camImage->subscriberRemoved.connect([this](std::size_t id) { removed.push_back(id); });
    }

    std::shared_ptr<nb::Message<app::Frame>> frame(int number) {
        return nb::makeMessage(app::Frame{number});
    }

    // Before root, so that they outlive the outputs whose signals record into them.
    std::vector<std::size_t> added;
    std::vector<std::size_t> removed;
    // Owns both nodes and through them the ports, so the pointers below dangle once a test removes
    // what they name.
    nb::NodeBase root;
    nb::NodeBase* cam;
    nb::NodeBase* view;
    nb::TypedOutput<app::Frame>* camImage;
    nb::TypedOutput<app::Anything>* camAny;
    nb::TypedInput<app::Frame>* viewImage;
    nb::TypedInput<app::Other>* viewOther;
    nb::TypedInput<app::Anything>* viewAny;
};

// Covers both forms of connect, by port pointer and by name, and what a second joint between the
// same two ports does.
TEST_F(ConnectionTest, JoinsPortsOfTheSameType) {
    camImage->subscribe([](const std::shared_ptr<nb::MessageBase>&) {});  // takes id 0

    // Plain subscriptions and joints draw ids from one sequence per output: 0 went to the lambda
    // above, so this joint gets 1 and the next one 2.
    nb::Connection byPorts = nb::connect(camImage, viewImage);
    EXPECT_EQ(byPorts.output(), camImage);
    EXPECT_EQ(byPorts.input(), viewImage);
    EXPECT_EQ(byPorts.id(), 1u);
    EXPECT_THAT(added, ElementsAre(0u, 1u));

    auto msg = frame(1);
    camImage->send(msg);
    EXPECT_EQ(viewImage->lastMessage().get(), msg.get());
    EXPECT_EQ(viewImage->messageCount(), 1u);

    // Names are resolved from the node given with them: root needs the path "cam.image", while
    // view finds its own "image" directly.
    nb::Connection byNames = nb::connect(&root, "cam.image", view, "image");
    EXPECT_EQ(byNames.output(), camImage);
    EXPECT_EQ(byNames.input(), viewImage);
    EXPECT_EQ(byNames.id(), 2u);
    camImage->send(frame(2));
    // Joining a pair twice gives two joints, so the second frame arrives twice: 1 + 2 = 3.
    EXPECT_EQ(viewImage->messageCount(), 3u);
}

// A refusal has to come before the subscription is made, so a failed connect leaves no id, no
// signal and no subscriber behind.
TEST_F(ConnectionTest, RefusesMismatchedTypesAndTheBaseType) {
    struct Case {
        nb::OutputBase* output;
        nb::InputBase* input;
        std::string text;
    };
    const Case cases[] = {
        {camImage, viewOther,
         "connection failed: type mismatch: cam.image produces app::Frame, view.other requires "
         "app::Other"},
        {camAny, viewAny,
         "connection failed: type mismatch: cam.any produces nb::MessageBase, view.any requires "
         "nb::MessageBase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A try block rather than EXPECT_THROW, because the full text is compared and has to name
        // both ports with their paths and types.
        try {
            nb::connect(c.output, c.input);
            ADD_FAILURE() << "connected";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_EQ(c.output->subscriberCount(), 0u);
    }
    // The form that takes names applies the same type check after its lookup.
    EXPECT_THROW(nb::connect(cam, "image", view, "other"), std::invalid_argument);
    EXPECT_THAT(added, IsEmpty());
}

// Null is refused both by the Connection constructor and by the named form when either node is
// missing, in each case before camImage gains a subscriber.
TEST_F(ConnectionTest, RefusesNullPorts) {
    EXPECT_THROW(nb::Connection(nullptr, viewImage), std::invalid_argument);
    EXPECT_THROW(nb::Connection(camImage, nullptr), std::invalid_argument);
    EXPECT_THROW(nb::connect(nullptr, "image", view, "image"), std::invalid_argument);
    EXPECT_THROW(nb::connect(cam, "image", nullptr, "image"), std::invalid_argument);
    EXPECT_THAT(added, IsEmpty());
}

// Separates two failures: a name that is not there gives std::out_of_range with a fixed text,
// while a name whose entry holds no port gives std::invalid_argument naming the node and the port.
TEST_F(ConnectionTest, ConnectByNamesReportsMissingAndNullPorts) {
    // In turn: unknown output, unknown input, and a path through a child node that does not exist.
    const std::pair<const char*, const char*> missing[] = {
        {"nope", "image"}, {"image", "nope"}, {"ghost.image", "image"}};
    for (auto [outName, inName] : missing) {
        SCOPED_TRACE(std::string(outName) + " -> " + inName);
        try {
            nb::connect(cam, outName, view, inName);
            ADD_FAILURE() << "connected";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }

    // The index operator inserts the key with an empty pointer, so the lookup succeeds but yields
    // no port.
    cam->outputs()["hole"];  // a null entry
    view->inputs()["hole"];
    auto expectRefusal = [&](const char* outName, const char* inName, const std::string& text) {
        try {
            nb::connect(cam, outName, view, inName);
            ADD_FAILURE() << "connected";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    // The input is not looked up once the output is missing: no out_of_range for "nope".
    expectRefusal("hole", "nope", "node cam has no output \"hole\"");
    // Here the output is found, so the lookup goes on and it is the input that gets reported.
    expectRefusal("image", "hole", "node view has no input \"hole\"");
    EXPECT_THAT(added, IsEmpty());
    // The empty entries are taken out again so that the fixture tears down a tree of real ports.
    cam->outputs().erase("hole");
    view->inputs().erase("hole");
}

// Moving a handle passes the joint on without cutting it; the source is left with null ports, and
// its disconnect() does nothing and signals nothing.
TEST_F(ConnectionTest, MovedFromHandlesHoldNoJoint) {
    nb::Connection a = nb::connect(camImage, viewImage);
    nb::Connection b(std::move(a));
    EXPECT_EQ(a.output(), nullptr);
    EXPECT_EQ(a.input(), nullptr);
    // Zero is also the first valid id, so an empty handle is recognised by its null output, not by
    // its id.
    EXPECT_EQ(a.id(), 0u);
    a.disconnect();
    EXPECT_THAT(removed, IsEmpty());

    nb::ScopedConnection s(std::move(b));
    EXPECT_EQ(b.output(), nullptr);
    EXPECT_EQ(s.output(), camImage);
    nb::ScopedConnection t(std::move(s));
    EXPECT_EQ(s.output(), nullptr);
    EXPECT_EQ(s.id(), 0u);
    s.disconnect();
    EXPECT_THAT(removed, IsEmpty());
    // After three moves the single subscription is still there, now held by t.
    EXPECT_EQ(camImage->subscriberCount(), 1u);
}

// Assigning over a handle forgets its old joint instead of cutting it, for the scoped kind too, so
// that joint lives on with no handle.
TEST_F(ConnectionTest, MoveAssignDoesNotCutTheJointHeldBefore) {
    {
        nb::Connection first = nb::connect(camImage, viewImage);  // id 0
        nb::Connection second = nb::connect(camImage, viewImage);
        // Joint 0 loses its handle here and stays subscribed, while first now names joint 1.
        first = std::move(second);
        EXPECT_EQ(first.id(), 1u);
        EXPECT_EQ(second.output(), nullptr);
    }
    {
        nb::ScopedConnection first(nb::connect(camImage, viewImage));  // id 2
        nb::ScopedConnection second(nb::connect(camImage, viewImage));
        // Joint 2 is dropped the same way; at the end of the block first cuts 3, and second,
        // emptied by the move, cuts nothing.
        first = std::move(second);
        EXPECT_EQ(first.id(), 3u);
    }
    EXPECT_THAT(removed, ElementsAre(3u));
    // Four joints were made and one was cut: 4 - 1 = 3.
    EXPECT_EQ(camImage->subscriberCount(), 3u);  // 0, 1 and 2 stay
}

// A move that empties its source after copying would lose the joint when source and target are the
// same object.
TEST_F(ConnectionTest, SelfMoveKeepsTheHandle) {
    {
        nb::ScopedConnection s(nb::connect(camImage, viewImage));
        // Going through a reference keeps the compiler from warning about an obvious self-move.
        nb::ScopedConnection& alias = s;
        s = std::move(alias);
        EXPECT_EQ(s.output(), camImage);
        nb::Connection c = nb::connect(camImage, viewImage);
        nb::Connection& calias = c;
        c = std::move(calias);
        EXPECT_EQ(c.output(), camImage);
        c.disconnect();
    }
    // The plain handle, id 1, is cut explicitly inside the block, and the scoped one, id 0,
    // follows when the block ends.
    EXPECT_THAT(removed, ElementsAre(1u, 0u));
}

// A copy names the same joint and nothing counts the handles, so cutting through either one ends
// it for both.
TEST_F(ConnectionTest, CopyAssignSharesTheSubscription) {
    nb::Connection a = nb::connect(camImage, viewImage);
    nb::Connection b;
    b = a;
    EXPECT_EQ(b.output(), camImage);
    EXPECT_EQ(b.input(), viewImage);
    EXPECT_EQ(b.id(), a.id());
    b.disconnect();
    EXPECT_EQ(camImage->subscriberCount(), 0u);
    a.disconnect();
    // The second disconnect finds no subscription left but still signals the id, hence two entries
    // for one joint.
    EXPECT_THAT(removed, ElementsAre(0u, 0u));
}

// Compares the two kinds of handle: a scoped one cuts its joint when it dies, a plain one just on
// request.
TEST_F(ConnectionTest, DisconnectAndDestruction) {
    nb::connect(camImage, viewImage);  // id 0, stays throughout
    {
        nb::Connection plain = nb::connect(camImage, viewImage);  // id 1
        (void)plain;
    }
    EXPECT_EQ(camImage->subscriberCount(), 2u) << "a plain Connection never cuts by itself";

    nb::Connection c = nb::connect(camImage, viewImage);  // id 2
    c.disconnect();
    // Disconnecting does not empty the handle: it keeps its ports and id, so a repeated call
    // signals 2 again.
    c.disconnect();
    EXPECT_EQ(c.output(), camImage);
    EXPECT_EQ(c.input(), viewImage);
    EXPECT_THAT(removed, ElementsAre(2u, 2u));

    {
        // Id 2 was cut above but is not handed out again, so the sequence goes on with 3.
        nb::ScopedConnection scoped(nb::connect(camImage, viewImage));  // id 3
    }
    {
        nb::ScopedConnection scoped(nb::connect(camImage, viewImage));  // id 4
        // The destructor disconnects once more after this call, which is why 4 is recorded twice
        // and 3 once.
        scoped.disconnect();
    }
    EXPECT_THAT(removed, ElementsAre(2u, 2u, 3u, 4u, 4u));
    EXPECT_EQ(camImage->subscriberCount(), 2u);
    camImage->send(frame(1));
    // Joints 0 and 1 remain and both lead to viewImage, so one send counts as two messages.
    EXPECT_EQ(viewImage->messageCount(), 2u);
}

// An exception from a receiving input does not reach the sender: the output prints it and goes on
// to its next subscriber.
TEST_F(ConnectionTest, ReceiveFailuresAreReportedByTheOutput) {
    // Throws from its handler for negative numbers, which stands for a failure in user code rather
    // than a type error.
    auto throwing = std::make_unique<nb::TypedInput<app::Frame>>([](const auto& msg) {
        if (msg->payload().number < 0)
            throw std::runtime_error("negative frame");
    });
    nb::TypedInput<app::Frame>* strict = throwing.get();
    view->addInput("strict", std::move(throwing));
    nb::connect(camImage, strict);
    nb::connect(camImage, viewImage);

    CoutCapture capture;
    camImage->send(frame(-1));
    EXPECT_EQ(viewImage->messageCount(), 1u) << "delivery goes on after a failing input";
    // A message of another type reaching a typed input is refused, not misread.
    camImage->OutputBase::send(nb::makeMessage(app::Other{}));
    // The base send passes a null on to the inputs, whereas the typed send throws on it at once.
    camImage->OutputBase::send(std::shared_ptr<nb::MessageBase>());
    // One line for the negative frame, then two refused messages times two inputs, makes five
    // lines, in the order the inputs were joined.
    EXPECT_EQ(capture.text(),
              "Output image: Exception occured: negative frame\n"
              "Output image: Exception occured: input view.strict requires app::Frame, received "
              "app::Other\n"
              "Output image: Exception occured: input view.image requires app::Frame, received "
              "app::Other\n"
              "Output image: Exception occured: input view.strict requires app::Frame, received "
              "a null message\n"
              "Output image: Exception occured: input view.image requires app::Frame, received a "
              "null message\n");
    // Refused messages are neither counted nor stored, so frame -1 is still the latest.
    EXPECT_EQ(viewImage->messageCount(), 1u);
    EXPECT_EQ(viewImage->latest()->payload().number, -1);
}

// Inputs receive on the sending threads: one input fed by several outputs at once.
TEST_F(ConnectionTest, InputReceivesFromSeveralThreads) {
    constexpr int kOutputs = 4;
    constexpr int kPerOutput = 2000;
    // Atomic because the handler runs on four sending threads, possibly at the same moment.
    std::atomic<int> calls{0};
    std::atomic<long> sum{0};
    auto input = std::make_unique<nb::TypedInput<app::Frame>>([&](const auto& msg) {
        ++calls;
        sum += msg->payload().number;
    });
    std::vector<std::unique_ptr<nb::TypedOutput<app::Frame>>> outputs;
    // Declared after the outputs and the input, so the joints are cut before either end is
    // destroyed.
    std::vector<nb::ScopedConnection> joints;
    for (int i = 0; i < kOutputs; ++i) {
        outputs.push_back(std::make_unique<nb::TypedOutput<app::Frame>>());
        joints.emplace_back(nb::connect(outputs.back().get(), input.get()));
    }
    std::vector<std::thread> threads;
    for (auto& out : outputs) {
        // The reference to the vector element stays valid because outputs is not changed while the
        // threads run.
        threads.emplace_back([&out, &input] {
            for (int n = 1; n <= kPerOutput; ++n) {
                out->send(nb::makeMessage(app::Frame{n}));
                // Reads the stored message while other threads are replacing it, 2000 / 100 = 20
                // times per thread.
                if (n % 100 == 0)
                    (void)input->latest();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(calls, kOutputs * kPerOutput);
    // Each thread sends 1 to 2000, which adds up to 2000 * 2001 / 2 = 2001000, and four of them
    // give 8004000.
    EXPECT_EQ(sum, long{kOutputs} * kPerOutput * (kPerOutput + 1) / 2);
    EXPECT_EQ(input->messageCount(), std::size_t{kOutputs * kPerOutput});
    // Numbers rise within each thread, so whichever thread delivers last, its final message is
    // number 2000.
    EXPECT_EQ(input->latest()->payload().number, kPerOutput);
}

// --- ends that go first ------------------------------------------------------------------

// Each way of making an input go while it is joined: afterwards the output neither calls
// it nor keeps its subscription, observers hear the removal, and a handle of the joint may
// still disconnect (AddressSanitizer catches a call into the freed input).
TEST_F(ConnectionTest, AnInputThatGoesCutsItsJoints) {
    struct Case {
        const char* label;
        std::function<void(nb::TypedInput<app::Frame>*)> makeItGo;
    };
    const Case cases[] = {
        {"removed by its node", [this](auto* input) { view->removeInput(input); }},
        {"its node removed", [this](auto*) { root.removeNode(view); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The scoped handle of the previous round signals its id once more as it dies, after that
        // round's checks, so the lists start afresh here.
        added.clear();
        removed.clear();
        // Removing the whole node leaves view dangling, so a case that follows such a removal
        // needs a new node before a port is added.
        if (root.nodes().count("view") == 0) {
            root.addNode("view", std::make_unique<nb::NodeBase>());
            view = root.node("view");
        }
        auto* input = add<nb::TypedInput<app::Frame>>(view, "extra");
        // A plain subscription that must survive: the count goes from 3 to 1, not to 0.
        const std::size_t kept = camImage->subscribe([](const auto&) {});
        nb::Connection plain = nb::connect(camImage, input);
        nb::ScopedConnection scoped(nb::connect(camImage, input));
        ASSERT_EQ(camImage->subscriberCount(), 3u);

        c.makeItGo(input);
        EXPECT_EQ(camImage->subscriberCount(), 1u);
        // The handles still report their ids after the cut, and the joints are removed in the
        // order they were made.
        EXPECT_THAT(removed, ElementsAre(plain.id(), scoped.id()));
        camImage->send(frame(1));
        plain.disconnect();  // the id is gone: removes nothing, signals as ever
        EXPECT_THAT(removed, ElementsAre(plain.id(), scoped.id(), plain.id()));
        camImage->unsubscribe(kept);
    }
}

// The reverse of the test above: the output is freed first, while two handles and two inputs still
// refer to it.
TEST_F(ConnectionTest, HandlesAndInputsOutliveTheirOutput) {
    // Kept outside the tree so that the test decides when it dies.
    auto input = std::make_unique<nb::TypedInput<app::Frame>>();
    std::vector<std::size_t> removedLater;
    {
        nb::Connection plain = nb::connect(camImage, input.get());
        nb::ScopedConnection scoped(nb::connect(camImage, viewImage));
        camImage->subscriberRemoved.connect(
            [&removedLater](std::size_t id) { removedLater.push_back(id); });
        // Destroys the output without signalling its subscriptions as removed; the expectation
        // after the block relies on this.
        cam->removeOutput(camImage);
        plain.disconnect();  // the output is gone: nothing to do
    }                        // the scoped handle dies after its output
    EXPECT_THAT(removedLater, IsEmpty());
    input.reset();  // after its output: must not reach for it
    // This input was joined to the removed output as well, so its removal must also cope with the
    // missing end.
    view->removeInput(viewImage);
}

// Both ends list their joints, and the lists follow connects, disconnects and ports that
// go; plain subscriptions are not joints.
TEST_F(ConnectionTest, PortsListTheirJoints) {
    using Listed = std::vector<std::tuple<nb::OutputBase*, nb::InputBase*, std::size_t>>;
    // Turns joints into tuples, which can be compared, sorted and printed by the matchers.
    auto listed = [](const std::vector<nb::Joint>& joints) {
        Listed list;
        for (const nb::Joint& joint : joints)
            list.emplace_back(joint.output, joint.input, joint.id);
        return list;
    };
    auto* other = add<nb::TypedOutput<app::Frame>>(cam, "other");
    auto* second = add<nb::TypedInput<app::Frame>>(view, "second");
    camImage->subscribe([](const auto&) {});                    // id 0, not a joint
    nb::Connection toImage = nb::connect(camImage, viewImage);  // 1
    nb::connect(camImage, second);                              // 2
    nb::connect(other, viewImage);                              // 0 on other

    EXPECT_EQ(listed(camImage->joints()),
              (Listed{{camImage, viewImage, 1u}, {camImage, second, 2u}}));
    Listed intoImage = listed(viewImage->joints());
    // Both lists are sorted because the entries are compared by port address, whose order is not
    // known beforehand, and the order of an input's list is left open.
    std::sort(intoImage.begin(), intoImage.end());
    Listed expected{{camImage, viewImage, 1u}, {other, viewImage, 0u}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(intoImage, expected);

    // Listing from inside a send of the same output, as a picture of the graph drawn by a
    // receiver would.
    std::size_t seen = 0;
    const std::size_t peek =
        camImage->subscribe([&](const auto&) { seen = camImage->joints().size(); });
    camImage->send(frame(1));
    // Two joints, ids 1 and 2; the plain subscription and the peeking one are not listed, although
    // the latter is running at that moment.
    EXPECT_EQ(seen, 2u);
    camImage->unsubscribe(peek);

    // Cutting through the handle takes the joint off the lists at both ends.
    toImage.disconnect();
    EXPECT_EQ(listed(viewImage->joints()), (Listed{{other, viewImage, 0u}}));
    cam->removeOutput(other);
    EXPECT_THAT(viewImage->joints(), IsEmpty());
    view->removeInput(second);
    EXPECT_THAT(camImage->joints(), IsEmpty());
    // What remains is the plain subscription with id 0.
    EXPECT_EQ(camImage->subscriberCount(), 1u);
}

// Two nodes joined both ways and each to itself, with handles held outside: removing
// them in either order, or destroying the whole tree, touches no freed port.
TEST(ConnectionTeardown, NodesJoinedBothWaysGoInEitherOrder) {
    // Order 0 removes a first, order 1 removes b first, and order 2 removes neither, so root's
    // destructor takes down the whole tree.
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        // Declared outside the inner block, so the handles outlive the ports they name.
        std::vector<nb::ScopedConnection> scoped;
        std::vector<nb::Connection> plain;
        {
            nb::NodeBase root;
            for (const char* name : {"a", "b"}) {
                auto node = std::make_unique<nb::NodeBase>();
                add<nb::TypedOutput<app::Frame>>(node.get(), "out");
                add<nb::TypedInput<app::Frame>>(node.get(), "in");
                root.addNode(name, std::move(node));
            }
            // Four pairs of ports, each joined once by a scoped and once by a plain handle, make
            // eight joints.
            for (const char* from : {"a.out", "b.out"}) {
                for (const char* to : {"a.in", "b.in"}) {
                    scoped.emplace_back(nb::connect(&root, from, &root, to));
                    plain.push_back(nb::connect(&root, from, &root, to));
                }
            }
            nb::NodeBase* a = root.node("a");
            nb::NodeBase* b = root.node("b");
            if (order == 0) {
                root.removeNode(a);
                // With a gone, b.out may reach nothing but b.in; its joints to a.in must already
                // be cut.
                root.output("b.out")->send(nb::makeMessage(app::Frame{1}));
                root.removeNode(b);
            } else if (order == 1) {
                root.removeNode(b);
                root.output("a.out")->send(nb::makeMessage(app::Frame{1}));
                // The joints to b.in went with b, and the two from a.out to a.in each deliver the
                // message once.
                EXPECT_EQ(root.input("a.in")->messageCount(), 2u);
            }
        }
        // By now the ports are gone, so this must do nothing; the scoped handles go through the
        // same when the round ends.
        for (auto& joint : plain)
            joint.disconnect();
    }
}

// A subscriber of the sending output removes inputs joined to that same output: an input
// later in the table is no longer called, one that removes itself while it receives
// finishes its call, and the send goes on to the rest.
TEST_F(ConnectionTest, InputsRemovedDuringASendAreNotCalledAgain) {
    test::Watchdog watchdog("removal during a send");
    nb::TypedInput<app::Frame>* later = nullptr;
    std::optional<nb::ScopedConnection> handle;
    std::vector<std::string> log;
    // Subscribed first, with id 0, so it runs before the inputs it removes. The others follow as
    // self 1, later 2, the handle 3 and the last joint 4.
    camImage->subscribe([&](const auto&) {
        log.push_back("remover");
        // The pointer is cleared before the removal, so the second send does not try to remove a
        // freed input.
        if (later != nullptr)
            view->removeInput(std::exchange(later, nullptr));
        handle.reset();  // a handle dying here cuts its joint the same way
    });
    auto* self = new nb::TypedInput<app::Frame>([&](const auto&) {
        log.push_back("self");
        // Looked up by name because a variable declared with auto cannot be used in its own
        // initializer. The input is destroyed while its handler is still running.
        view->removeInput(view->input("self"));
    });
    view->addInput("self", std::unique_ptr<nb::InputBase>(self));
    later = add<nb::TypedInput<app::Frame>>(view, "later");
    nb::connect(camImage, self);
    nb::connect(camImage, later);
    handle.emplace(nb::connect(camImage, viewImage));
    nb::connect(camImage, viewImage);

    camImage->send(frame(1));
    EXPECT_THAT(log, ElementsAre("remover", "self"));
    EXPECT_EQ(viewImage->messageCount(), 1u) << "only through the joint that stayed";
    EXPECT_EQ(view->inputs().count("later"), 0u);
    EXPECT_EQ(view->inputs().count("self"), 0u);
    // The remover cuts 2 and then 3, and only afterwards does the input with id 1 run and remove
    // itself.
    EXPECT_THAT(removed, ElementsAre(2u, 3u, 1u));
    // The remover and joint 4 are left, so the second send adds exactly one message to viewImage.
    EXPECT_EQ(camImage->subscriberCount(), 2u);
    camImage->send(frame(2));
    EXPECT_EQ(viewImage->messageCount(), 2u);
}

// n1.out -> n2.in forwards to n2.out -> n1.in, which forwards to n1.out again: the send that
// comes back to n1.out fails with a clear error (reported by n2.out, which called the
// failing input) instead of waiting for its own lock.
TEST(ConnectionCycle, ASendThatComesBackIsAnErrorNotADeadlock) {
    test::Watchdog watchdog("connection cycle");
    nb::NodeBase root;
    for (const char* name : {"n1", "n2"}) {
        auto node = std::make_unique<nb::NodeBase>();
        auto* out = add<nb::TypedOutput<app::Frame>>(node.get(), "out");
        // The handler holds a plain pointer to the output of the same node, and it forwards while
        // the send that called it is still in progress.
        node->addInput("in", std::make_unique<nb::TypedInput<app::Frame>>(
                                 [out](const auto& msg) { out->send(msg); }));
        root.addNode(name, std::move(node));
    }
    nb::connect(&root, "n1.out", &root, "n2.in");
    nb::connect(&root, "n2.out", &root, "n1.in");

    CoutCapture capture;
    // root.output() gives the base type; the cast is valid because the loop above created this
    // port as a TypedOutput of Frame.
    static_cast<nb::TypedOutput<app::Frame>*>(root.output("n1.out"))
        ->send(nb::makeMessage(app::Frame{1}));
    EXPECT_EQ(capture.text(),
              "Output out: Exception occured: output n1.out: send called from inside its own "
              "send\n");
    // The message counts even though the handler then threw, unlike one refused for its type.
    EXPECT_EQ(root.input("n1.in")->messageCount(), 1u);
    EXPECT_EQ(root.input("n2.in")->messageCount(), 1u);
}

TEST(TypedPorts, NamesComeFromTheTypeNameTrait) {
    nb::TypedOutput<app::Frame> out;
    // A null handler is accepted: such an input just stores and counts what it receives.
    nb::TypedInput<app::Frame> in(nullptr, "frames to show");
    EXPECT_EQ(out.messageType(), "app::Frame");
    EXPECT_EQ(in.messageType(), "app::Frame");
    EXPECT_EQ(in.description(), "frames to show");
    EXPECT_EQ(nb::makeMessage(app::Frame{})->typeName(), "app::Frame");
    EXPECT_EQ(nb::makeMessage(app::Frame{})->describe(), "app::Frame");
    // For an int the description includes the value, while a Frame is described by its type name
    // alone.
    EXPECT_EQ(nb::makeMessage(42)->describe(), "int: 42");
    EXPECT_EQ(nb::TypedOutput<std::string>().messageType(), "std::string");
}

// A clone has to keep the concrete message type, which the cast checks, and own its payload, so
// that changing the copy leaves the original at 3.
TEST(TypedPorts, CloneIsDeep) {
    auto original = nb::makeMessage(app::Frame{3});
    auto copy = std::dynamic_pointer_cast<nb::Message<app::Frame>>(original->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), original.get());
    copy->payload().number = 4;
    EXPECT_EQ(original->payload().number, 3);

    auto unique = nb::makeMessage(std::make_unique<int>(1));
    // The payload cannot be copied, so clone() still compiles for such a message but fails when it
    // is called.
    EXPECT_THROW(unique->clone(), std::logic_error);
}

TEST(TypedPorts, LatestTakeAndReset) {
    nb::TypedInput<int> in;
    EXPECT_EQ(in.lastMessage(), nullptr);
    auto first = nb::makeMessage(1);
    auto second = nb::makeMessage(2);
    // Inputs can be fed directly, without an output or a joint.
    in.receive(first);
    in.receive(second);
    EXPECT_EQ(in.messageCount(), 2u);
    EXPECT_EQ(in.latest(), second);
    // A count of 1 means the test's own pointer is the last one, so the input let go of the first
    // message when the second arrived.
    EXPECT_EQ(first.use_count(), 1) << "an older message must not be kept";

    // take() hands over the stored message and leaves the slot empty but keeps the count, whereas
    // reset() clears both.
    EXPECT_EQ(in.take(), second);
    EXPECT_EQ(in.latest(), nullptr);
    EXPECT_EQ(in.messageCount(), 2u);
    in.receive(first);
    in.reset();
    EXPECT_EQ(in.lastMessage(), nullptr);
    EXPECT_EQ(in.messageCount(), 0u);
}

// Passing null is the caller's mistake, so both forms of send throw to the caller instead of
// printing the error as they do for a failing receiver.
TEST(TypedPorts, NullSendIsRefusedBeforeDelivery) {
    nb::TypedOutput<int> out;
    int calls = 0;
    out.subscribe([&calls](const std::shared_ptr<nb::MessageBase>&) { ++calls; });
    EXPECT_THROW(out.send(nullptr), std::invalid_argument);
    EXPECT_THROW(out.send(0, nullptr), std::invalid_argument);
    EXPECT_EQ(calls, 0);
}

}  // namespace
