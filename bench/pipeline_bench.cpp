// Building a pipeline of 1,000 nodes from a description against building the same tree in
// C++: each node made by type name from a registry, two properties set from text, each
// node's output joined to the next node's input by path, the joints held by the root.
// Times are per node; the teardown is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nb/node.hpp>
#include <nb/node_registry.hpp>
#include <nb/output.hpp>
#include <nb/pipeline.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"

namespace {

const bool targets = bench::ratioTarget("Pipeline.build", "ours", "limit", 1.5);

using Clock = std::chrono::steady_clock;

constexpr int kNodes = 1000;

class Stage final : public nb::NodeBase {
public:
    Stage() {
        nb::addTypedProperty(*this, "gain", 1, "factor");
        nb::addTypedProperty<std::string>(*this, "label", "stage", "name in reports");
        addInput("in", std::make_unique<nb::TypedInput<int>>());
        addOutput("out", std::make_unique<nb::TypedOutput<int>>());
    }
};

nb::NodeRegistry& registry() {
    static nb::NodeRegistry* made = [] {
        auto* r = new nb::NodeRegistry;
        r->registerNode("bench.Stage", std::make_unique<nb::DefaultNodeFactory<Stage>>());
        return r;
    }();
    return *made;
}

std::string name(int i) {
    return "n" + nb::numToStr(i, 4);
}

std::string jsonDescription() {
    std::string text = "{\n  \"nodes\": {\n";
    for (int i = 0; i < kNodes; ++i) {
        text += "    \"" + name(i) +
                "\": {\"type\": \"bench.Stage\", \"properties\": {\"gain\": \"" +
                std::to_string(i) + "\", \"label\": \"stage " + std::to_string(i) + "\"}}";
        text += i + 1 < kNodes ? ",\n" : "\n";
    }
    text += "  },\n  \"connections\": [\n";
    for (int i = 0; i + 1 < kNodes; ++i) {
        text += "    [\"" + name(i) + ".out\", \"" + name(i + 1) + ".in\"]";
        text += i + 2 < kNodes ? ",\n" : "\n";
    }
    return text + "  ]\n}\n";
}

std::string lineDescription() {
    std::string text;
    for (int i = 0; i < kNodes; ++i) {
        text += (i == 0 ? "" : " ! ") + name(i) + "=bench.Stage gain=" + std::to_string(i) +
                " label='stage " + std::to_string(i) + "'";
    }
    return text;
}

// The same tree in C++: what a host program would write without a description.
class Root final : public nb::NodeBase {
public:
    std::vector<nb::ScopedConnection> joints;
};

std::unique_ptr<nb::NodeBase> buildInCode() {
    auto root = std::make_unique<Root>();
    nb::NodeRegistry& types = registry();
    for (int i = 0; i < kNodes; ++i) {
        auto node = types.createNodeInstance("bench.Stage");
        node->property("gain")->valueBase()->fromString(std::to_string(i));
        node->property("label")->valueBase()->fromString("stage " + std::to_string(i));
        root->addNode(name(i), std::move(node));
    }
    for (int i = 0; i + 1 < kNodes; ++i)
        root->joints.emplace_back(
            nb::connect(root.get(), name(i) + ".out", root.get(), name(i + 1) + ".in"));
    return root;
}

template <typename Build>
void run(benchmark::State& state, Build&& build) {
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::unique_ptr<nb::NodeBase> root = build();
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(root.get());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters[bench::perItem] = kNodes;
    state.SetLabel("per node");
}

void fromJson(benchmark::State& state) {
    const std::string description = jsonDescription();
    run(state, [&] { return nb::buildPipeline(description, registry()); });
}

void fromLine(benchmark::State& state) {
    const std::string description = lineDescription();
    run(state, [&] { return nb::buildPipeline(description, registry()); });
}

void inCode(benchmark::State& state) {
    run(state, buildInCode);
}

BENCHMARK(fromJson)->Name("Pipeline.build/ours")->UseManualTime();
BENCHMARK(fromLine)->Name("Pipeline.build/ours.line")->UseManualTime();
BENCHMARK(inCode)->Name("Pipeline.build/limit")->UseManualTime();

}  // namespace
