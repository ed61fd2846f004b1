/*
 * Tests which side owns a factory after each registry call, and what lookups return or throw.
 * CountingFactory reports through counters held by the test: one follows live factories, the other
 * nodes made, so a leak or double delete shows up as a wrong number. The node's name tells which
 * factory made it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

namespace {

/// Counts its instances and the nodes it makes, and tags them with its label.
class CountingFactory final : public nb::NodeFactory {
public:
    // The counters are held by reference, so they must outlive the factory; the tests declare them
    // before the registry, which is therefore destroyed first.
    CountingFactory(std::string label, int& alive, int& made)
        : label_(std::move(label)), alive_(alive), made_(made) {
        ++alive_;
    }
    ~CountingFactory() override { --alive_; }
    std::unique_ptr<nb::NodeBase> createInstance() const override {
        // Allowed in a const method because the member is a reference to an outside int.
        ++made_;
        auto node = std::make_unique<nb::NodeBase>();
        node->setName(label_);
        return node;
    }

private:
    std::string label_;
    int& alive_;
    int& made_;
};

TEST(NodeRegistry, FirstRegistrationWinsAndTheCallerKeepsTheRejected) {
    int alive = 0, made = 0;
    {
        nb::NodeRegistry registry;
        std::unique_ptr<nb::NodeFactory> a = std::make_unique<CountingFactory>("A", alive, made);
        std::unique_ptr<nb::NodeFactory> b = std::make_unique<CountingFactory>("B", alive, made);
        registry.registerNode("n", std::move(a));
        registry.registerNode("n", std::move(b));
        EXPECT_EQ(a, nullptr);
        ASSERT_NE(b, nullptr);  // not moved from
        EXPECT_EQ(registry.createNodeInstance("n")->name(), "A");
        EXPECT_EQ(made, 1);

        registry.unregisterNode("n");
        EXPECT_EQ(alive, 1);  // A destroyed, B still with the caller
        // Removing a name that is already gone must be harmless.
        registry.unregisterNode("n");
        registry.registerNode("n", std::move(b));
        EXPECT_EQ(registry.createNodeInstance("n")->name(), "B");
        EXPECT_EQ(made, 2);
        registry.registerNode("m", std::make_unique<CountingFactory>("M", alive, made));
        // B under "n" and M under "m".
        EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0);  // the registry destroyed each of its factories once
}

TEST(NodeRegistry, ARefusedDerivedFactoryStaysWithTheCaller) {
    int alive = 0, made = 0;
    nb::NodeRegistry registry;
    registry.registerNode("n", std::make_unique<CountingFactory>("A", alive, made));
    // Keeps the derived pointer type: converting it to a base unique_ptr for the call would move
    // ownership into a temporary and empty b even on refusal.
    auto b = std::make_unique<CountingFactory>("B", alive, made);
    const CountingFactory* raw = b.get();
    registry.registerNode("n", std::move(b));
    EXPECT_EQ(b.get(), raw);  // NOLINT(bugprone-use-after-move): refused, not moved from
    EXPECT_EQ(alive, 2);
    registry.registerNode("m", std::move(b));
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(registry.createNodeInstance("m")->name(), "B");
}

TEST(NodeRegistry, UnknownTypeThrowsAndChangesNothing) {
    nb::NodeRegistry registry;
    try {
        registry.createNodeInstance("camera");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no node type registered as \"camera\"");
    }
    // A failed lookup must not leave an empty entry behind.
    EXPECT_TRUE(registry.factories().empty());
    registry.registerNode("camera", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    EXPECT_NE(registry.createNodeInstance("camera"), nullptr);
}

TEST(NodeRegistry, DefaultRegistryIsOneObjectAcrossThreads) {
    // Sized up front so each thread writes its own slot without locking or reallocation.
    std::vector<nb::NodeRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = nb::NodeRegistry::defaultRegistry(); });
    for (auto& t : threads)
        t.join();
    // Without this, eight null pointers would compare equal and pass.
    ASSERT_NE(seen.front(), nullptr);
    for (auto* registry : seen)
        EXPECT_EQ(registry, nb::NodeRegistry::defaultRegistry());
}

}  // namespace
