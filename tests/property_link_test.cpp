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

// --- links that would lead back to themselves ---------------------------------------------

// A parent "root" with a property x of its own and a child "kid"; each case tries to make
// a link that would end at the property it replaces, which would then be freed.
TEST(PropertyLink, LinkLeadingBackToItselfIsRefusedAndChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(nb::NodeBase&root, nb::NodeBase&kid)> prepare, attempt;
    };
    auto none = [](nb::NodeBase&, nb::NodeBase&) {};
    const Case cases[] = {
        {"to itself", none,
         [](nb::NodeBase& root, nb::NodeBase&) {
             root.createPropertyLink("x", root.property("x"));
         }},
        {"through a link of the same node",
         [](nb::NodeBase& root, nb::NodeBase&) {
             root.createPropertyLink("y", root.property("x"));
         },
         [](nb::NodeBase& root, nb::NodeBase&) {
             root.createPropertyLink("x", root.property("y"));
         }},
        {"two nodes linking each other's",
         [](nb::NodeBase& root, nb::NodeBase& kid) {
             kid.createPropertyLink("k", root.property("x"));
         },
         [](nb::NodeBase& root, nb::NodeBase& kid) {
             root.createPropertyLink("x", kid.property("k"));
         }},
        {"publishing a child that links the parent's",
         [](nb::NodeBase& root, nb::NodeBase& kid) {
             kid.createPropertyLink("x", root.property("x"));
         },
         [](nb::NodeBase& root, nb::NodeBase&) { root.publishChildProperties("kid", ""); }},
        {"a published child gaining a link to the parent's",
         [](nb::NodeBase& root, nb::NodeBase&) { root.publishChildProperties("kid", ""); },
         [](nb::NodeBase& root, nb::NodeBase& kid) {
             kid.createPropertyLink("x", root.property("x"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nb::NodeBase root;
        root.addProperty("x", test::textProperty("own"));
        auto made = std::make_unique<nb::NodeBase>();
        nb::NodeBase& kid = *made;
        root.addNode("kid", std::move(made));
        c.prepare(root, kid);
        nb::PropertyBase* before = root.properties().at("x").get();
        test::SignalLog log(root);
        try {
            c.attempt(root, kid);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "property link \"x\" would lead back to itself");
        }
        EXPECT_TRUE(log.events.empty());
        ASSERT_EQ(root.properties().at("x").get(), before);
        EXPECT_EQ(root.property("x")->valueBase()->toString(), "own");
        for (const auto& entry : kid.properties())  // nothing left pointing at freed memory
            EXPECT_EQ(entry.second->valueBase()->toString(), "own");
    }
}

// --- links whose target goes ----------------------------------------------------------------

// An owner links a property "p" of a node somewhere in a tree; each case then takes the
// target away by another route. The link must leave the owner with its two removal
// signals, and nothing may touch freed memory (the sanitizer build checks).
TEST(PropertyLink, LinkLeavesWhenItsTargetGoes) {
    struct Case {
        const char* what;
        std::function<void(nb::NodeBase& root, nb::NodeBase& mid, nb::NodeBase& leaf)> remove;
    };
    const Case cases[] = {
        {"removeProperty", [](nb::NodeBase&, nb::NodeBase&,
                              nb::NodeBase& leaf) { leaf.removeProperty(leaf.property("p")); }},
        {"removeAllProperties",
         [](nb::NodeBase&, nb::NodeBase&, nb::NodeBase& leaf) { leaf.removeAllProperties(); }},
        {"replaced by a link",
         [](nb::NodeBase&, nb::NodeBase&, nb::NodeBase& leaf) {
             static nb::Property<std::string> elsewhere("elsewhere");
             leaf.createPropertyLink("p", &elsewhere);
         }},
        {"its node removed",
         [](nb::NodeBase&, nb::NodeBase& mid, nb::NodeBase& leaf) { mid.removeNode(&leaf); }},
        {"its node's parent removed",
         [](nb::NodeBase& root, nb::NodeBase& mid, nb::NodeBase&) { root.removeNode(&mid); }},
    };
    for (const bool throughLink : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (throughLink ? ", through a published link" : ""));
            nb::NodeBase owner;
            nb::NodeBase root;
            auto midMade = std::make_unique<nb::NodeBase>();
            auto leafMade = std::make_unique<nb::NodeBase>();
            nb::NodeBase& mid = *midMade;
            nb::NodeBase& leaf = *leafMade;
            leaf.addProperty("p", test::textProperty("leaf"));
            leaf.addProperty("q", test::textProperty("leaf"));
            mid.addNode("leaf", std::move(leafMade));
            root.addNode("mid", std::move(midMade));
            owner.addProperty("own", test::textProperty("own"));
            nb::PropertyBase* target = leaf.property("p");
            if (throughLink) {  // the owner links mid's published link to p
                mid.publishChildProperties("leaf", "leaf.");
                target = mid.properties().at("leaf.p").get();
            }
            owner.createPropertyLink("link", target);
            owner.createPropertyLink("other", leaf.property("q"));

            Events events;
            test::SignalLog log(owner, events, "");
            c.remove(root, mid, leaf);
            EXPECT_EQ(owner.properties().count("link"), 0u);
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[0], "propertyAboutToRemove:link");
            EXPECT_EQ(events[1], "propertyRemoved:link");
            for (const auto& entry : owner.properties())
                EXPECT_FALSE(entry.second->valueBase()->toString().empty());
        }
    }
}

// The link goes first, or its owner does; the target's later removal must not reach it.
TEST(PropertyLink, TargetOutlivingItsLinkForgetsIt) {
    nb::NodeBase holder;
    holder.addProperty("p", test::textProperty("v"));
    nb::NodeBase owner;
    auto other = std::make_unique<nb::NodeBase>();
    for (int i = 0; i < 3; ++i) {
        owner.createPropertyLink("a" + std::to_string(i), holder.property("p"));
        other->createPropertyLink("b" + std::to_string(i), holder.property("p"));
    }
    owner.removeProperty(owner.property("a1"));
    other.reset();
    test::SignalLog log(owner);
    holder.removeProperty(holder.property("p"));
    EXPECT_EQ(log.events, (Events{"propertyAboutToRemove:a0", "propertyRemoved:a0",
                                  "propertyAboutToRemove:a2", "propertyRemoved:a2"}));
}

// A publication of a grandchild whose node goes away under the publisher's feet.
TEST(PropertyLink, PublishedGrandchildDestroyedTakesItsLinksAlong) {
    nb::NodeBase root;
    auto mid = std::make_unique<nb::NodeBase>();
    auto leaf = std::make_unique<nb::NodeBase>();
    leaf->addProperty("p", test::textProperty("v"));
    nb::NodeBase* leafRaw = leaf.get();
    nb::NodeBase* midRaw = mid.get();
    mid->addNode("leaf", std::move(leaf));
    root.addNode("mid", std::move(mid));
    root.publishChildProperties("mid.leaf", "l.");
    ASSERT_EQ(root.properties().count("l.p"), 1u);
    midRaw->removeNode(leafRaw);
    EXPECT_TRUE(root.properties().empty());
    root.unpublishChildProperties("mid.leaf");
}

}  // namespace
