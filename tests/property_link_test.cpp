#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using Events = std::vector<std::string>;

/// A parent with a child "cam" that has the properties b and a.
class Publishing : public ::testing::Test {
protected:
    void SetUp() override {
        auto child = std::make_unique<nb::NodeBase>();
        child->addProperty("b", test::textProperty("vb"));
        child->addProperty("a", test::textProperty("va"));
        cam = child.get();
        owner.addNode("cam", std::move(child));
    }
    std::vector<std::string> ownerKeys() const {
        std::vector<std::string> keys;
        for (const auto& entry : owner.properties())
            keys.push_back(entry.first);
        return keys;
    }
    nb::NodeBase owner;
    nb::NodeBase* cam = nullptr;
};

TEST_F(Publishing, LinksEveryPropertyUnderThePrefixInKeyOrder) {
    test::SignalLog log(owner);
    owner.publishChildProperties("cam", "cam");
    EXPECT_EQ(log.events, (Events{"propertyAdded:cama", "propertyAdded:camb"}));

    auto* link = owner.properties().at("cama").get();
    EXPECT_EQ(link->name(), "");
    EXPECT_EQ(link->objectPath(), "");
    link->valueBase()->fromString("new");  // writes land in the child
    EXPECT_EQ(cam->property("a")->valueBase()->toString(), "new");
    EXPECT_EQ(owner.property("camb")->valueBase()->toString(), "vb");
}

TEST_F(Publishing, FilterIncludesOrExcludes) {
    owner.publishChildProperties("cam", "cam.", {"a"}, false);
    EXPECT_EQ(ownerKeys(), (Events{"cam.a"}));
    owner.publishChildProperties("cam", "cam.", {"a"}, true);  // republish replaces
    EXPECT_EQ(ownerKeys(), (Events{"cam.b"}));
}

TEST_F(Publishing, FollowsTheChildAndRemovesLinksFirst) {
    owner.publishChildProperties("cam", "cam.", {"hidden"}, true);
    Events events;
    test::SignalLog ownerLog(owner, events, "owner.");
    test::SignalLog camLog(*cam, events, "cam.");

    cam->addProperty("c", test::textProperty("vc"));
    EXPECT_EQ(owner.properties().at("cam.c")->valueBase()->toString(), "vc");
    cam->addProperty("hidden", test::textProperty());
    cam->removeProperty(cam->property("hidden"));  // filtered out: owner untouched
    events.clear();

    // With a child named cam and the prefix "cam.", the handler must use the exact key
    // and not descend into the child.
    cam->removeProperty(cam->property("c"));
    // The record's handler was connected first, so it runs before the log's own slot.
    EXPECT_EQ(events, (Events{"owner.propertyAboutToRemove:cam.c", "owner.propertyRemoved:cam.c",
                              "cam.propertyAboutToRemove:c", "cam.propertyRemoved:c"}));
}

TEST_F(Publishing, UnpublishRemovesEachLinkWithItsSignals) {
    owner.publishChildProperties("cam", "p_");
    test::SignalLog log(owner);
    owner.unpublishChildProperties("nothing");
    EXPECT_TRUE(log.events.empty());
    owner.unpublishChildProperties("cam");
    EXPECT_EQ(log.events, (Events{"propertyAboutToRemove:p_a", "propertyRemoved:p_a",
                                  "propertyAboutToRemove:p_b", "propertyRemoved:p_b"}));
    cam->removeProperty(cam->property("a"));  // no record follows the child any more
    EXPECT_TRUE(owner.properties().empty());
}

TEST_F(Publishing, RepublishWithAnotherPrefixAddsNewLinksBeforeRemovingOld) {
    owner.publishChildProperties("cam", "x.");
    test::SignalLog log(owner);
    owner.publishChildProperties("cam", "y.");
    EXPECT_EQ(log.events,
              (Events{"propertyAdded:y.a", "propertyAdded:y.b", "propertyAboutToRemove:x.a",
                      "propertyRemoved:x.a", "propertyAboutToRemove:x.b", "propertyRemoved:x.b"}));
}

TEST_F(Publishing, RemovingTheChildRemovesLinksBeforeTheNodeSignals) {
    owner.publishChildProperties("cam", "cam.");
    test::SignalLog log(owner);
    owner.removeNode(cam);
    EXPECT_EQ(log.events, (Events{"propertyAboutToRemove:cam.a", "propertyRemoved:cam.a",
                                  "propertyAboutToRemove:cam.b", "propertyRemoved:cam.b",
                                  "nodeAboutToRemove:cam", "nodeRemoved:cam"}));
}

TEST_F(Publishing, MissingOrNullChildIsRefused) {
    EXPECT_THROW(owner.publishChildProperties("none", ""), std::out_of_range);
    owner.nodes()["ghost"] = nullptr;
    try {
        owner.publishChildProperties("ghost", "");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "child node\"ghost\" not found");
    }
    owner.nodes().erase("ghost");
    EXPECT_TRUE(owner.properties().empty());
}

TEST(PropertyLink, ReplacingAPropertyAnnouncesItsRemoval) {
    nb::NodeBase node;
    node.addProperty("p", test::textProperty("own"));
    nb::Property<std::string> target("target");
    test::SignalLog log(node);
    auto* link = node.createPropertyLink("p", &target);
    EXPECT_EQ(log.events,
              (Events{"propertyAboutToRemove:p", "propertyRemoved:p", "propertyAdded:p"}));
    EXPECT_EQ(node.property("p"), link);
    EXPECT_EQ(link->valueBase(), target.valueBase());

    int changed = 0;
    auto c = link->onValueChanged([&] { ++changed; });  // connects to the target's holder
    target.set("x");
    EXPECT_EQ(changed, 1);
}

TEST(PropertyLink, NullTargetIsRefusedBeforeAnythingChanges) {
    nb::NodeBase node;
    node.addProperty("p", test::textProperty("kept"));
    test::SignalLog log(node);
    EXPECT_THROW(node.createPropertyLink("p", nullptr), std::invalid_argument);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(node.property("p")->valueBase()->toString(), "kept");
}

TEST(PropertyLink, ChainsOfLinksReachTheHolderAtTheEnd) {
    nb::NodeBase root;
    auto mid = std::make_unique<nb::NodeBase>();
    auto leaf = std::make_unique<nb::NodeBase>();
    leaf->addProperty("rate", std::make_unique<nb::Property<int>>(30));
    mid->addNode("leaf", std::move(leaf));
    mid->publishChildProperties("leaf", "leaf.");
    root.addNode("mid", std::move(mid));
    root.publishChildProperties("mid", "mid.");
    // The lookup splits at the dots and reaches the leaf's own property ...
    EXPECT_EQ(root.property("mid.leaf.rate"), root.node("mid.leaf")->properties().at("rate").get());
    // ... while the key "mid.leaf.rate" holds the link to the link.
    auto* link = root.properties().at("mid.leaf.rate").get();
    link->valueBase()->fromString("60");
    EXPECT_EQ(root.node("mid.leaf")->property("rate")->valueBase()->toString(), "60");
}

// A grandparent publishes a link of its child; the child then replaces that link. The
// grandparent's link must go first, and nothing may read freed memory afterwards.
TEST(PropertyLink, GrandparentLetsGoOfAReplacedProperty) {
    nb::NodeBase root;
    auto mid = std::make_unique<nb::NodeBase>();
    auto leaf = std::make_unique<nb::NodeBase>();
    leaf->addProperty("p", test::textProperty("leaf"));
    nb::NodeBase* midRaw = mid.get();
    nb::NodeBase* leafRaw = leaf.get();
    mid->addNode("leaf", std::move(leaf));
    mid->publishChildProperties("leaf", "");
    root.addNode("mid", std::move(mid));
    root.publishChildProperties("mid", "m.");
    ASSERT_EQ(root.properties().count("m.p"), 1u);

    nb::Property<std::string> other("other");
    test::SignalLog log(root);
    midRaw->createPropertyLink("p", &other);
    EXPECT_EQ(log.events,
              (Events{"propertyAboutToRemove:m.p", "propertyRemoved:m.p", "propertyAdded:m.p"}));
    for (const auto& entry : root.properties()) {
        EXPECT_EQ(entry.second->valueBase()->toString(), "other");
    }
    // The mid record's link was replaced by a foreign one: removing the leaf's property
    // must leave that foreign link alone.
    leafRaw->removeProperty(leafRaw->property("p"));
    EXPECT_EQ(midRaw->properties().count("p"), 1u);
    EXPECT_EQ(root.properties().count("m.p"), 1u);
}

// Links removed by other means, followed by new properties (which may reuse the memory),
// must never be taken for the record's links.
TEST(PropertyLink, RecordNeverTakesANewerPropertyForItsLink) {
    for (int round = 0; round < 2; ++round) {
        nb::NodeBase owner;
        auto child = std::make_unique<nb::NodeBase>();
        child->addProperty("a", test::textProperty("child"));
        nb::NodeBase* cam = child.get();
        owner.addNode("cam", std::move(child));
        owner.publishChildProperties("cam", "");

        if (round == 0) {
            owner.removeProperty(owner.property("a"));  // removed directly
        } else {
            nb::Property<std::string> elsewhere;
            owner.createPropertyLink("a", &elsewhere);  // replaced ...
            owner.removeProperty(owner.property("a"));  // ... and removed
        }
        for (int i = 0; i < 16; ++i) {
            owner.addProperty("own" + std::to_string(i), test::textProperty("mine"));
        }
        owner.addProperty("a", test::textProperty("mine"));

        cam->removeProperty(cam->property("a"));  // the record's handler
        EXPECT_EQ(owner.properties().count("a"), 1u);
        owner.unpublishChildProperties("cam");  // the record's teardown
        EXPECT_EQ(owner.properties().size(), 17u);
        owner.removeNode(cam);
    }
}

TEST(PropertyLink, DestroyingTheOwnerTearsRecordsDownQuietly) {
    auto owner = std::make_unique<nb::NodeBase>();
    auto child = std::make_unique<nb::NodeBase>();
    child->addProperty("a", test::textProperty());
    owner->addNode("cam", std::move(child));
    owner->publishChildProperties("cam", "");
    Events events;
    test::SignalLog log(*owner, events, "");
    owner.reset();
    EXPECT_EQ(events, (Events{"propertyAboutToRemove:a", "propertyRemoved:a"}));
}

}  // namespace
