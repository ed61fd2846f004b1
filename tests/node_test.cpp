/*
 * Exercises nb::NodeBase as the owner of named children: adding, finding by dotted path, removing,
 * tearing down and printing a tree. Children go in as unique_ptr, so the raw pointers a test keeps
 * are good until the node lets the child go. Signal order is checked by collecting strings such as
 * "inputRemoved:in", through test::SignalLog or a slot, and comparing the whole list. A log is
 * attached after the setup whose signals do not matter to the test, and has to be in place before
 * the step under test.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "support.hpp"

namespace {

using Events = std::vector<std::string>;

TEST(NodeChildren, AddGivesNameAndParentAndSignals) {
    nb::NodeBase node;
    // Attached before the first add, so that all five additions show up in call order.
    test::SignalLog log(node);
    node.addInput("in", std::make_unique<test::Input>());
    node.addOutput("in", std::make_unique<test::Output>());  // maps are independent
    node.addMethod("m", std::make_unique<test::Method>());
    node.addProperty("p", test::textProperty());
    node.addNode("child", std::make_unique<nb::NodeBase>());

    EXPECT_EQ(log.events, (Events{"inputAdded:in", "outputAdded:in", "methodAdded:m",
                                  "propertyAdded:p", "nodeAdded:child"}));
    EXPECT_EQ(node.input("in")->name(), "in");
    EXPECT_EQ(node.input("in")->parent(), &node);
    // An input and an output share the key "in" here; the type shows that output() looked in its
    // own map.
    EXPECT_EQ(node.output("in")->objectType(), nb::Object::Output);
    EXPECT_EQ(node.method("m")->parent(), &node);
    EXPECT_EQ(node.property("p")->name(), "p");
    EXPECT_EQ(node.node("child")->parent(), &node);
}

TEST(NodeChildren, TakenNameIsRefusedAndNothingChanges) {
    nb::NodeBase node;
    node.addNode("x", std::make_unique<nb::NodeBase>());
    node.addInput("x", std::make_unique<test::Input>());
    node.addOutput("x", std::make_unique<test::Output>());
    node.addMethod("x", std::make_unique<test::Method>());
    node.addProperty("x", test::textProperty("first"));
    // The address is kept because a refused add that swapped the child would leave the name "x"
    // looking right.
    auto* firstInput = node.input("x");
    // Attached after the five accepted adds, so the log stays empty unless a refused add signals
    // something.
    test::SignalLog log(node);

    // The caller still owns a refused child, also when it passes a derived type.
    auto keepRejected = [](auto child, auto add) {
        auto* raw = child.get();
        // std::move is just a cast and `add` takes a reference, so no new unique_ptr is built on
        // the way in. If `child` ends up empty, the node's own add call emptied it.
        EXPECT_THROW(add(std::move(child)), std::runtime_error);
        EXPECT_EQ(child.get(), raw);  // NOLINT(bugprone-use-after-move)
    };
    keepRejected(std::make_unique<nb::NodeBase>(),
                 [&](auto&& c) { node.addNode("x", std::move(c)); });
    keepRejected(std::make_unique<test::Input>(),
                 [&](auto&& c) { node.addInput("x", std::move(c)); });
    // The same refusal for a pointer already of the base type. The call before passes a unique_ptr
    // to the derived type; converting that to a by-value base pointer would empty the caller's
    // pointer before the name was even checked.
    keepRejected(std::unique_ptr<nb::InputBase>(std::make_unique<test::Input>()),
                 [&](auto&& c) { node.addInput("x", std::move(c)); });
    keepRejected(std::make_unique<test::Output>(),
                 [&](auto&& c) { node.addOutput("x", std::move(c)); });
    keepRejected(std::make_unique<test::Method>(),
                 [&](auto&& c) { node.addMethod("x", std::move(c)); });
    keepRejected(test::textProperty("second"),
                 [&](auto&& c) { node.addProperty("x", std::move(c)); });

    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(node.input("x"), firstInput);
    // The refused property carried "second", so reading "first" shows that the original value
    // survived too.
    EXPECT_EQ(node.property("x")->valueBase()->toString(), "first");

    // The message names the kind as well as the key, so each adder is paired with its own exact
    // text.
    const std::vector<std::pair<std::string, std::function<void()>>> messages = {
        {"node x already exists", [&] { node.addNode("x", std::make_unique<nb::NodeBase>()); }},
        {"input x already exists", [&] { node.addInput("x", std::make_unique<test::Input>()); }},
        {"output x already exists", [&] { node.addOutput("x", std::make_unique<test::Output>()); }},
        {"method x already exists", [&] { node.addMethod("x", std::make_unique<test::Method>()); }},
        {"property x already exists", [&] { node.addProperty("x", test::textProperty()); }},
    };
    for (const auto& [message, add] : messages) {
        try {
            add();
            // Reached when the add was accepted. ADD_FAILURE does not end the test, so the
            // remaining pairs still run.
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// Builds root -> a -> b, with an output "out" and an input with an empty name under b, and beside
// a a node with an empty name that holds property "p". The empty names give paths with a leading
// or trailing dot something to resolve to.
class NodeLookup : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = std::make_unique<nb::NodeBase>();
        auto b = std::make_unique<nb::NodeBase>();
        b->addOutput("out", std::make_unique<test::Output>());
        b->addInput("", std::make_unique<test::Input>());
        // b gets its children before this move; afterwards the local pointer is null and b can be
        // reached through the tree alone.
        a->addNode("b", std::move(b));
        auto unnamed = std::make_unique<nb::NodeBase>();
        unnamed->addProperty("p", test::textProperty("under empty"));
        root.addNode("a", std::move(a));
        root.addNode("", std::move(unnamed));
        root.addProperty("x.y", test::textProperty());  // a dotted child name is allowed
    }
    // Owns the whole tree. gtest builds a new fixture for each test, so changes do not carry over.
    nb::NodeBase root;
};

TEST_F(NodeLookup, DottedNamesDescendOneLevelAtATime) {
    // The root has no name and adds nothing to a path, so the path of a child equals the string
    // that found it.
    EXPECT_EQ(root.node("a.b")->objectPath(), "a.b");
    EXPECT_EQ(root.output("a.b.out")->objectPath(), "a.b.out");
    EXPECT_EQ(root.input("a.b."), root.node("a.b")->input(""));  // trailing dot: empty name
    EXPECT_EQ(root.property(".p")->valueBase()->toString(), "under empty");  // leading dot
}

TEST_F(NodeLookup, MissingNamesThrowAndNeverGiveNull) {
    // The dotted property really is in the map, so the failed lookup below comes from splitting
    // the name, not from a missing entry.
    EXPECT_EQ(root.properties().count("x.y"), 1u);
    // The lookups fail at different points: the last part is missing, a middle part is missing, or
    // the name exists as another kind. "a" is a node asked for as an input, and "a.b.out" is an
    // output asked for as a method.
    const std::vector<std::function<void()>> lookups = {
        [&] { root.property("x.y"); },  // splits at the dot, and there is no node x
        [&] { root.node("missing"); },         [&] { root.output("a.b.missing"); },
        [&] { root.output("a.missing.out"); }, [&] { root.input("a"); },
        [&] { root.method("a.b.out"); },
    };
    for (const auto& lookup : lookups) {
        try {
            lookup();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

TEST(NodeChildren, RenamedChildKeepsItsKey) {
    nb::NodeBase node;
    node.setName("cam");
    node.addOutput("image", std::make_unique<test::Output>());
    // The key is fixed when the child is added; setName changes the object's own name. The child
    // is therefore still found as "image" while its path reads "cam.frame".
    node.output("image")->setName("frame");
    EXPECT_EQ(node.output("image")->objectPath(), "cam.frame");
    EXPECT_THROW(node.output("frame"), std::out_of_range);
}

TEST(NodeRemoval, RemoveOneSignalsAroundTheDestruction) {
    nb::NodeBase node;
    node.addInput("in", std::make_unique<test::Input>());
    // Identifies the child to remove. It must be treated as dangling once removeInput returns.
    nb::InputBase* in = node.input("in");
    Events events;
    bool aliveDuringAbout = false;
    // Runs while the child is still in the map, which is a listener's last chance to read it. The
    // slot for the removed signal runs when the entry is gone and has just the name to go by.
    auto c1 = node.onInputAboutToRemove([&](std::string name) {
        aliveDuringAbout = node.inputs().count(name) == 1;
        events.push_back("about:" + name);
    });
    auto c2 = node.onInputRemoved([&](std::string name) {
        EXPECT_EQ(node.inputs().count(name), 0u);
        events.push_back("removed:" + name);
    });
    node.removeInput(in);
    EXPECT_TRUE(aliveDuringAbout);
    EXPECT_EQ(events, (Events{"about:in", "removed:in"}));
}

TEST(NodeRemoval, ForeignOrNullPointerChangesNothing) {
    nb::NodeBase node;
    nb::NodeBase other;
    node.addInput("in", std::make_unique<test::Input>());
    other.addInput("in", std::make_unique<test::Input>());
    // The search for a child must cope with this entry without dereferencing it, and
    // removeInput(nullptr) must not take it for a match. The size of 2 below counts it.
    node.inputs()["null"] = nullptr;  // a null stored through the modifiable map
    test::SignalLog log(node);
    // The foreign input has the same name as the one held here, so matching by name alone would
    // remove the wrong child.
    node.removeInput(other.input("in"));
    node.removeInput(nullptr);
    node.removeNode(&other);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(node.inputs().size(), 2u);
    // Taken out so that the teardown at the end of the scope meets real inputs.
    node.inputs().erase("null");
}

// A child is looked for under its name first; one renamed since it was added, even to the
// key of a sibling, is still the one that goes.
TEST(NodeRemoval, RenamedChildIsStillTheOneRemoved) {
    nb::NodeBase node;
    node.addProperty("a", test::textProperty("first"));
    node.addProperty("b", test::textProperty("second"));
    nb::PropertyBase* a = node.property("a");
    nb::PropertyBase* b = node.property("b");
    // After both renames the child under key "a" is called "b", and the one under key "b" is
    // called "gone". Looking up the current name finds the sibling in the first case and nothing
    // in the second.
    a->setName("b");
    b->setName("gone");
    test::SignalLog log(node);
    node.removeProperty(a);
    // The signals carry the key the child was held under, "a", and not its present name "b".
    EXPECT_EQ(log.events, (Events{"propertyAboutToRemove:a", "propertyRemoved:a"}));
    EXPECT_EQ(node.property("b"), b);
    node.removeProperty(b);
    EXPECT_TRUE(node.properties().empty());
}

TEST(NodeRemoval, RemoveAllGoesInKeyOrderOneChildAtATime) {
    nb::NodeBase node;
    // Added out of order, so that a, b, c in the log can come from the key order and not from the
    // order of insertion.
    for (const char* name : {"b", "a", "c"})
        node.addOutput(name, std::make_unique<test::Output>());
    test::SignalLog log(node);
    // Announcing all children before erasing them would give 3, 3, 3 here; 3, 2, 1 shows that each
    // is gone before the next is announced.
    std::vector<std::size_t> remaining;
    auto c = node.onOutputAboutToRemove(
        [&](std::string) { remaining.push_back(node.outputs().size()); });
    node.removeAllOutputs();
    EXPECT_EQ(log.events,
              (Events{"outputAboutToRemove:a", "outputRemoved:a", "outputAboutToRemove:b",
                      "outputRemoved:b", "outputAboutToRemove:c", "outputRemoved:c"}));
    EXPECT_EQ(remaining, (std::vector<std::size_t>{3, 2, 1}));
    log.events.clear();
    node.removeAllOutputs();
    EXPECT_TRUE(log.events.empty());
}

TEST(NodeRemoval, SlotExceptionStopsRemoveAllWithLaterEntriesInPlace) {
    nb::NodeBase node;
    for (const char* name : {"a", "b", "c"})
        node.addMethod(name, std::make_unique<test::Method>());
    // The signal fires after "b" has left the map, so the exception stops the loop with a and b
    // gone and c untouched. A size of 2 would mean that b was still held.
    auto c = node.onMethodRemoved([](std::string name) {
        if (name == "b")
            throw std::runtime_error("slot failed");
    });
    EXPECT_THROW(node.removeAllMethods(), std::runtime_error);
    EXPECT_EQ(node.methods().size(), 1u);
    EXPECT_EQ(node.methods().count("c"), 1u);
}

TEST(NodeDestruction, AnnouncesPortsMethodsPropertiesButNoChildNodes) {
    // Lives outside the block because slots write to it while the node is being destroyed.
    Events events;
    {
        auto node = std::make_unique<nb::NodeBase>();
        node->addProperty("p", test::textProperty());
        node->addMethod("m", std::make_unique<test::Method>());
        node->addOutput("o2", std::make_unique<test::Output>());
        node->addOutput("o1", std::make_unique<test::Output>());
        node->addInput("i", std::make_unique<test::Input>());
        auto child = std::make_unique<nb::NodeBase>();
        child->addInput("ci", std::make_unique<test::Input>());
        nb::NodeBase* childRaw = child.get();
        node->addNode("child", std::move(child));
        // Both logs write to one list under different prefixes, which makes the order between
        // parent and child visible.
        test::SignalLog parentLog(*node, events, "");
        test::SignalLog childLog(*childRaw, events, "child.");
        // Destroys the node while both logs still exist. At the end of the block the logs,
        // declared later, would go first.
        node.reset();
    }
    EXPECT_EQ(events, (Events{"inputAboutToRemove:i", "inputRemoved:i", "outputAboutToRemove:o1",
                              "outputRemoved:o1", "outputAboutToRemove:o2", "outputRemoved:o2",
                              "methodAboutToRemove:m", "methodRemoved:m", "propertyAboutToRemove:p",
                              "propertyRemoved:p",
                              // the child's own teardown, after the parent's signals
                              "child.inputAboutToRemove:ci", "child.inputRemoved:ci"}));
}

// Deeper than destructors nest, the teardown still goes parent before children, children
// in key order, each subtree before the next sibling.
TEST(NodeDestruction, DeepTreeTearsDownInTheOrderOfNesting) {
    constexpr int kDepth = 300;
    Events events;
    // A scoped connection disconnects when it is destroyed, so they are collected here to outlast
    // the call to `mark` and the teardown.
    std::vector<sigslot::scoped_connection> connections;
    // Gives a node one input named after its label. When the node is torn down that input is
    // removed and its label lands in `events`, so the list shows the order in which nodes go.
    auto mark = [&](nb::NodeBase& node, const std::string& label) {
        node.addInput(label, std::make_unique<test::Input>());
        connections.emplace_back(
            node.onInputRemoved([&events](std::string name) { events.push_back(name); }));
    };
    auto root = std::make_unique<nb::NodeBase>();
    nb::NodeBase* bottom = root.get();
    Events expected;
    // Builds a chain: label the current bottom, hang a node "n" below it, move down. After the
    // loop the labels are 0 to 299 and `bottom` is an extra node without a label, which records
    // nothing.
    for (int i = 0; i < kDepth; ++i) {
        mark(*bottom, std::to_string(i));
        expected.push_back(std::to_string(i));
        bottom->addNode("n", std::make_unique<nb::NodeBase>());
        bottom = bottom->node("n");
    }
    // Inserted as b, then a, so that key order differs from insertion order. x hangs below a and
    // has to go before the sibling b, which gives a, x, b.
    for (const char* name : {"b", "a"}) {
        auto child = std::make_unique<nb::NodeBase>();
        mark(*child, name);
        if (std::string(name) == "a") {
            auto x = std::make_unique<nb::NodeBase>();
            mark(*x, "x");
            child->addNode("x", std::move(x));
        }
        bottom->addNode(name, std::move(child));
    }
    expected.insert(expected.end(), {"a", "x", "b"});
    root.reset();
    EXPECT_EQ(events, expected);
}

TEST(NodeDestruction, NeverThrowsFromATransitionalState) {
    auto node = std::make_unique<nb::NodeBase>();
    node->setInitCallback([] { return false; });
    node->addProperty("p", test::textProperty());
    EXPECT_FALSE(node->init());
    // A failed init leaves the node in this state; the rest of the test means nothing in another
    // one, hence ASSERT.
    ASSERT_EQ(node->state(), nb::NodeBase::Initializing);
    int removed = 0;
    auto c = node->onPropertyRemoved([&](std::string) { ++removed; });
    // This signal comes before the removal, so its exception ends the removal before
    // onPropertyRemoved fires and the count stays 0.
    auto t = node->onPropertyAboutToRemove([](std::string) { throw std::runtime_error("slot"); });
    node.reset();  // deinit refuses and a slot throws: neither leaves the destructor
    EXPECT_EQ(removed, 0);
}

}  // namespace

namespace {

TEST(PrintTree, ListsEveryKindWithValuesTypesAndLinks) {
    nb::NodeBase root;
    auto cam = std::make_unique<nb::NodeBase>();
    cam->addInput("trigger", std::make_unique<test::Input>("app::Tick"));
    cam->addOutput("image", std::make_unique<test::Output>("app::Frame"));
    cam->addMethod("snap", std::make_unique<test::Method>());
    cam->addProperty("rate", std::make_unique<nb::Property<int>>(30));
    cam->addNode("sensor", std::make_unique<nb::NodeBase>());
    cam->node("sensor")->addProperty("gain", std::make_unique<nb::Property<double>>(1.5));
    root.addNode("cam", std::move(cam));
    // Gives the root a property "cam.rate" linked to the one in cam; the link shows as "->
    // cam.rate" in the output. The gain of the nested sensor is not published, so the root has no
    // line for it.
    root.publishChildProperties("cam", "cam.");
    // cam was moved into the root, so its output is reached by path. The subscriber is there for
    // the count in the printout.
    root.output("cam.image")->subscribe([](const auto&) {});

    std::ostringstream out;
    nb::printTree(out, root);
    // Comparing the whole text also fixes the layout: two spaces per level, and within a node
    // inputs, outputs, methods, properties, then child nodes.
    EXPECT_EQ(out.str(),
              "(root)\n"
              "  property cam.rate = 30 -> cam.rate\n"
              "  node cam\n"
              "    input trigger : app::Tick\n"
              "    output image : app::Frame (1 subscriber)\n"
              "    method snap\n"
              "    property rate = 30\n"
              "    node sensor\n"
              "      property gain = 1.5\n");
}

}  // namespace
