// The Application constructor with options on the command line (no config file), against
// "alt.boost": one Boost.Program_options parse with every property's option in one
// description, the way the options used to be parsed. The tree: 100 nodes with the properties
// spread over them; the command line names properties spread over the nodes. Times are per property
// of the tree ("CommandLine") or per option on the command line ("CommandLine.options").
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include <nb/application.hpp>
#include <nb/node.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"
#include "command_line_reference.hpp"

namespace {

namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 100;

const bool targets = bench::growthTarget("CommandLine", "ours", 3.0);

std::string nodeName(int node) {
    return "node" + nb::numToStr(node, 3);
}

std::string propertyName(int property) {
    return "p" + nb::numToStr(property, 4);
}

std::unique_ptr<nb::NodeBase> tree(int properties) {
    auto root = std::make_unique<nb::NodeBase>();
    for (int n = 0; n < kNodes; ++n) {
        auto node = std::make_unique<nb::NodeBase>();
        for (int p = 0; p < properties / kNodes; ++p)
            node->addProperty(propertyName(p), std::make_unique<nb::Property<int>>(p));
        root->addNode(nodeName(n), std::move(node));
    }
    return root;
}

// "prog --nodeN.pP V ...": `options` different properties, spread over nodes and keys.
std::vector<std::string> commandLine(int properties, int options) {
    std::vector<std::string> args{"prog"};
    const int perNode = properties / kNodes;
    for (int i = 0; i < options; ++i) {
        const int node = i % kNodes;
        const int property = (i / kNodes * 7919 + i * 31) % perNode;
        args.push_back("--" + nodeName(node) + "." + propertyName(property));
        args.push_back(std::to_string(i));
    }
    return args;
}

struct Argv {
    explicit Argv(std::vector<std::string> list) : text(std::move(list)) {
        for (const std::string& arg : text)
            pointers.push_back(arg.c_str());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    std::vector<std::string> text;
    std::vector<const char*> pointers;
};

// The constructor alone: the tree is built before the clock starts and destroyed after.
void construct(benchmark::State& state, int properties, int options, bool perProperty) {
    const Argv args(commandLine(properties, options));
    bench::QuietCout quiet;
    for (auto _ : state) {
        auto root = tree(properties);
        const auto start = Clock::now();
        auto app =
            std::make_unique<nb::Application>(args.argc(), args.pointers.data(), std::move(root));
        const auto stop = Clock::now();
        app.reset();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.counters[bench::perItem] = perProperty ? properties : options;
}

// The same work with every option in one description: Boost looks each name up among all.
void parseAlone(benchmark::State& state, int properties, int options, bool perProperty) {
    const Argv args(commandLine(properties, options));
    for (auto _ : state) {
        auto root = tree(properties);
        const auto start = Clock::now();
        po::options_description description;
        // As the options used to be described: every path as walked (none is here twice).
        oneDescription::describe(*root, description, oneDescription::Names::AsWalked);
        oneDescription::apply(
            *root, oneDescription::parse(args.argc(), args.pointers.data(), description));
        const auto stop = Clock::now();
        root.reset();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.counters[bench::perItem] = perProperty ? properties : options;
}

// 100 options; the argument is the number of properties.
void ours(benchmark::State& state) {
    construct(state, static_cast<int>(state.range(0)), 100, true);
}
void oneDescription(benchmark::State& state) {
    parseAlone(state, static_cast<int>(state.range(0)), 100, true);
}
// 20,000 properties; the argument is the number of options.
void oursOptions(benchmark::State& state) {
    construct(state, 20000, static_cast<int>(state.range(0)), false);
}
void oneDescriptionOptions(benchmark::State& state) {
    parseAlone(state, 20000, static_cast<int>(state.range(0)), false);
}

BENCHMARK(ours)->Name("CommandLine/ours")->Arg(2000)->Arg(20000)->Arg(200000)->UseManualTime();
BENCHMARK(oneDescription)->Name("CommandLine/alt.boost")->Arg(2000)->Arg(20000)->UseManualTime();
BENCHMARK(oursOptions)->Name("CommandLine.options/ours")->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(oneDescriptionOptions)
    ->Name("CommandLine.options/alt.boost")
    ->Arg(1000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime();

}  // namespace
