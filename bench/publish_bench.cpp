// Published child properties on big nodes: withdrawing a publication while the owner holds
// many properties of its own, and a published child losing its properties, greatest key
// first. Both must cost the same per link whatever the size of the maps around them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nb/node.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"

namespace {

const bool targets = bench::growthTarget("Publish.unpublish", "ours", 3.0) &&
                     bench::growthTarget("Publish.childRemove", "ours", 3.0);

using Clock = std::chrono::steady_clock;

// Links withdrawn per unpublish, and properties removed per timed batch.
constexpr int kLinks = 64;
constexpr int kBatch = 64;

std::string key(const char* stem, int i) {
    return stem + nb::numToStr(i, 6);
}

std::unique_ptr<nb::Property<int>> intProperty(int value) {
    return std::make_unique<nb::Property<int>>(value);
}

// The owner holds `state.range(0)` properties of its own beside a child of kLinks
// properties; each iteration publishes the child (not timed) and withdraws it (timed).
void unpublish(benchmark::State& state) {
    const int own = static_cast<int>(state.range(0));
    nb::NodeBase owner;
    for (int i = 0; i < own; ++i)
        owner.addProperty(key("own", i), intProperty(i));
    auto child = std::make_unique<nb::NodeBase>();
    for (int i = 0; i < kLinks; ++i)
        child->addProperty(key("p", i), intProperty(i));
    owner.addNode("cam", std::move(child));

    for (auto _ : state) {
        owner.publishChildProperties("cam", "cam.");
        const auto t0 = Clock::now();
        owner.unpublishChildProperties("cam");
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters[bench::perItem] = kLinks;
    state.SetLabel("per link");
}

// A child of `state.range(0)` properties, all published; each iteration removes the child's
// kBatch greatest properties (timed), then adds them back (not timed, republished).
void childRemove(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    nb::NodeBase owner;
    auto made = std::make_unique<nb::NodeBase>();
    nb::NodeBase* child = made.get();
    for (int i = 0; i < size; ++i)
        child->addProperty(key("p", i), intProperty(i));
    owner.addNode("cam", std::move(made));
    owner.publishChildProperties("cam", "cam.");

    std::vector<nb::PropertyBase*> victims(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            victims[i] = child->properties().at(key("p", size - 1 - i)).get();
        const auto t0 = Clock::now();
        for (nb::PropertyBase* victim : victims)
            child->removeProperty(victim);
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (int i = 0; i < kBatch; ++i)
            child->addProperty(key("p", size - 1 - i), intProperty(i));
    }
    state.counters[bench::perItem] = kBatch;
    state.SetLabel("per removal");
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 10000, 100000})
        b->Arg(n);
}

BENCHMARK(unpublish)->Name("Publish.unpublish/ours")->Apply(sizes)->UseManualTime();
BENCHMARK(childRemove)->Name("Publish.childRemove/ours")->Apply(sizes)->UseManualTime();

}  // namespace
