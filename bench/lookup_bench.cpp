// Dotted lookup three levels deep against three bare map searches.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include <nb/node.hpp>

#include "bench.hpp"

namespace {

// Times resolving "a.b.c" from a root node beside a hand-written walk over nested maps of the same
// shape, with 17 entries at each searched level. Initializing this constant registers the target
// before main runs: if the walk takes 100 ns, the dotted lookup may take 150 ns.
const bool targets = bench::ratioTarget("Lookup", "ours.dotted", "limit", 1.5);

// Siblings at every level, so the searches do real comparisons.
void addSiblings(nb::NodeBase& node) {
    for (int i = 0; i < 16; ++i)
        node.addNode("sibling" + std::to_string(i), std::make_unique<nb::NodeBase>());
}

void oursDotted(benchmark::State& state) {
    nb::NodeBase root;
    addSiblings(root);
    auto a = std::make_unique<nb::NodeBase>();
    auto b = std::make_unique<nb::NodeBase>();
    auto c = std::make_unique<nb::NodeBase>();
    addSiblings(*a);
    addSiblings(*b);
    // Linked from the bottom up, because a and b are moved away once they are added to their
    // parents.
    b->addNode("c", std::move(c));
    a->addNode("b", std::move(b));
    root.addNode("a", std::move(a));
    const std::string path = "a.b.c";
    for (auto _ : state)
        benchmark::DoNotOptimize(root.node(path));
}

void limit(benchmark::State& state) {
    struct Level {
        std::map<std::string, std::unique_ptr<Level>> children;
    };
    Level root;
    auto fill = [](Level& level) {
        for (int i = 0; i < 16; ++i)
            level.children["sibling" + std::to_string(i)] = std::make_unique<Level>();
    };
    fill(root);
    auto& a = root.children["a"] = std::make_unique<Level>();
    fill(*a);
    auto& b = a->children["b"] = std::make_unique<Level>();
    fill(*b);
    b->children["c"] = std::make_unique<Level>();
    // Built before the loop, since passing literals to find would construct a temporary string for
    // each search.
    const std::string ka = "a", kb = "b", kc = "c";
    for (auto _ : state) {
        Level* l1 = root.children.find(ka)->second.get();
        Level* l2 = l1->children.find(kb)->second.get();
        benchmark::DoNotOptimize(l2->children.find(kc)->second.get());
    }
}

// Figure and variant, split at the slash, must match the strings in `targets`, or the target finds
// no row to judge.
BENCHMARK(oursDotted)->Name("Lookup/ours.dotted");
BENCHMARK(limit)->Name("Lookup/limit");

}  // namespace
