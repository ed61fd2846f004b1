/*
 * Checks what nodes, ports, methods and properties have in common through nb::Object: kind, name,
 * parent and the dotted path built from them. Plain Objects linked by hand cover paths and moves,
 * while copying an input and the change signals of a property need the concrete types. Connections
 * made on a property act on the signals of the value it holds.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

TEST(Object, FreshElementsReportTheirKindAndNothingElse) {
    test::Input input;
    test::Output output;
    nb::Property<int> property;
    test::Method method;
    nb::NodeBase node;
    // Base pointers let one loop check all five classes against the kind each should report.
    const std::vector<std::pair<const nb::Object*, nb::Object::Type>> cases = {
        {&node, nb::Object::Node},     {&input, nb::Object::Input},
        {&output, nb::Object::Output}, {&property, nb::Object::Property},
        {&method, nb::Object::Method},
    };
    for (const auto& [object, type] : cases) {
        EXPECT_EQ(object->objectType(), type);
        EXPECT_EQ(object->name(), "");
        EXPECT_EQ(object->parent(), nullptr);
        EXPECT_EQ(object->objectPath(), "");
    }
    // Pins the number, so that inserting or reordering enumerators before Method is noticed.
    EXPECT_EQ(nb::Object::Method, 4);
}

TEST(ObjectPath, JoinsNamesFromTheTopWithoutLeadingDot) {
    nb::Object top(nb::Object::Node);
    nb::Object middle(nb::Object::Node);
    nb::Object leaf(nb::Object::Output);
    middle.setParent(&top);
    leaf.setParent(&middle);
    middle.setName("cam");
    leaf.setName("image");

    EXPECT_EQ(leaf.objectPath(), "cam.image");  // the unnamed top adds nothing
    top.setName("root");
    EXPECT_EQ(leaf.objectPath(), "root.cam.image");
    leaf.setName("");
    EXPECT_EQ(leaf.objectPath(), "root.cam.");  // an unnamed element ends in the dot
    leaf.setName("a.b");
    EXPECT_EQ(leaf.objectPath(), "root.cam.a.b");  // dots in names go in unchanged
}

TEST(Object, MoveLeavesSourceNamelessWithKindAndParent) {
    nb::Object parent(nb::Object::Node);
    nb::Object source(nb::Object::Input);
    source.setName("in");
    source.setParent(&parent);

    nb::Object moved(std::move(source));
    EXPECT_EQ(moved.name(), "in");
    EXPECT_EQ(moved.parent(), &parent);
    EXPECT_EQ(source.name(), "");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.objectType(), nb::Object::Input);
    EXPECT_EQ(source.parent(), &parent);

    // Starts as another kind, to show that assignment replaces the kind along with the name.
    nb::Object target(nb::Object::Method);
    target = std::move(moved);
    EXPECT_EQ(target.objectType(), nb::Object::Input);
    EXPECT_EQ(target.name(), "in");
    EXPECT_EQ(moved.name(), "");  // NOLINT(bugprone-use-after-move)
}

TEST(Object, CopyOfAnInputNamesTheSameParent) {
    nb::NodeBase node;
    node.addInput("in", std::make_unique<test::Input>());
    // The cast holds because the test itself put a test::Input under this key; the copy needs the
    // concrete type.
    auto* held = static_cast<test::Input*>(node.input("in"));
    test::Input copy(*held);
    EXPECT_EQ(copy.name(), "in");
    EXPECT_EQ(copy.parent(), &node);
    EXPECT_EQ(node.inputs().size(), 1u);  // the copy is not held by the node
}

TEST(PropertyBase, ChangeSignalsGoThroughTheValueHolder) {
    nb::Property<int> property(1);
    std::vector<std::string> log;
    auto a = property.onValueAboutToChange(
        [&] { log.push_back("about:" + property.valueBase()->toString()); });
    auto b = property.onValueChanged(
        [&] { log.push_back("changed:" + property.valueBase()->toString()); });
    property.set(2);
    // A change through the type-erased holder has to fire the same pair of signals as set().
    property.valueBase()->fromString("3");
    // The first slot still reads the old value and the second the new one, so set(2) logs about:1,
    // then changed:2.
    EXPECT_EQ(log, (std::vector<std::string>{"about:1", "changed:2", "about:2", "changed:3"}));

    // The connection belongs to the holder's signal.
    b.disconnect();
    // With b disconnected this adds nothing, and it does not trigger the slot of a either, so the
    // log stays at four.
    property.value().notifyChanged();
    EXPECT_EQ(log.size(), 4u);
}

}  // namespace
