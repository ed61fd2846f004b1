// Building a tree of 10,000 nodes (2 inputs, 2 outputs, 2 properties each), connecting
// each node's outputs to the next node's inputs, and tearing the tree down; against the
// same work on bare std::maps. Times are per node; the rows "ours.signals" construct and
// destroy the signals that such a node holds, to show their share. The heap that such a
// tree holds per node, at 10k and 100k nodes, as the allocator counts it. Then the removal
// of the greatest child from nodes with 1k, 10k and 100k children, which must not grow
// with them.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nb/node.hpp>
#include <nb/output.hpp>
#include <nb/sigslot.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"

namespace {

constexpr int kNodes = 10000;
// A cycle of ours takes about 0.25 s and spreads by a few per cent; one of the bare maps
// takes 25 ms, and its teardown (4 ms) needs several to a repetition to be stable.
constexpr int kBareCycles = 5;

// Against the bare maps, on the emptied heap (see freshHeap). A node's signals are made
// only when something connects to them, so an element costs about what its own fields,
// its lock and its map entry cost.
const bool targets = bench::ratioTarget("Tree.build", "ours", "limit", 3.0) &&
                     bench::ratioTarget("Tree.connect", "ours", "limit", 2.6) &&
                     bench::ratioTarget("Tree.teardown", "ours", "limit", 6.0) &&
                     bench::heapTarget("Tree.heap", "ours", 3000) &&
                     bench::growthTarget("Tree.heap", "ours", 1.2);

const bool shares = bench::share("Tree.build", "ours.signals", "ours") &&
                    bench::share("Tree.teardown", "ours.signals", "ours");

// The names of `count` nodes, made once per count: short enough for the strings to hold
// them without the heap.
const std::vector<std::string>& names(int count = kNodes) {
    static std::map<int, std::vector<std::string>> lists;
    std::vector<std::string>& list = lists[count];
    if (list.empty()) {
        for (int i = 0; i < count; ++i)
            list.push_back("n" + nb::numToStr(i, 5));
    }
    return list;
}

// --- ours -------------------------------------------------------------------------------

std::unique_ptr<nb::NodeBase> buildOurs(int count = kNodes) {
    auto root = std::make_unique<nb::NodeBase>();
    for (const std::string& name : names(count)) {
        auto node = std::make_unique<nb::NodeBase>();
        node->addInput("in0", std::make_unique<nb::TypedInput<int>>());
        node->addInput("in1", std::make_unique<nb::TypedInput<int>>());
        node->addOutput("out0", std::make_unique<nb::TypedOutput<int>>());
        node->addOutput("out1", std::make_unique<nb::TypedOutput<int>>());
        node->addProperty("p0", std::make_unique<nb::Property<int>>(0, "first"));
        node->addProperty("p1", std::make_unique<nb::Property<int>>(1, "second"));
        root->addNode(name, std::move(node));
    }
    return root;
}

void connectOurs(nb::NodeBase& root) {
    const auto& list = names();
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        nb::NodeBase* from = root.node(list[i]);
        nb::NodeBase* to = root.node(list[i + 1]);
        nb::connect(from, "out0", to, "in0");
        nb::connect(from, "out1", to, "in1");
    }
}

// --- bare maps --------------------------------------------------------------------------

using MessagePtr = std::shared_ptr<nb::MessageBase>;

struct BareInput {
    std::string name;
    std::mutex mutex;
    MessagePtr latest;
    std::size_t count = 0;
};

struct BareOutput {
    std::string name;
    std::mutex mutex;
    std::vector<std::function<void(const MessagePtr&)>> subscribers;
};

struct BareProperty {
    std::string name, description;
    int value, defaultValue;
};

struct BareNode {
    std::string name;
    BareNode* parent = nullptr;
    std::map<std::string, std::unique_ptr<BareNode>> nodes;
    std::map<std::string, std::unique_ptr<BareInput>> inputs;
    std::map<std::string, std::unique_ptr<BareOutput>> outputs;
    std::map<std::string, std::unique_ptr<BareProperty>> properties;

    template <typename T>
    void add(std::map<std::string, std::unique_ptr<T>>& map, const std::string& key,
             std::unique_ptr<T> child) {
        child->name = key;
        map.emplace(key, std::move(child));
    }
};

std::unique_ptr<BareNode> buildBare(int count = kNodes) {
    auto root = std::make_unique<BareNode>();
    for (const std::string& name : names(count)) {
        auto node = std::make_unique<BareNode>();
        node->add(node->inputs, "in0", std::make_unique<BareInput>());
        node->add(node->inputs, "in1", std::make_unique<BareInput>());
        node->add(node->outputs, "out0", std::make_unique<BareOutput>());
        node->add(node->outputs, "out1", std::make_unique<BareOutput>());
        node->add(node->properties, "p0",
                  std::make_unique<BareProperty>(BareProperty{{}, "first", 0, 0}));
        node->add(node->properties, "p1",
                  std::make_unique<BareProperty>(BareProperty{{}, "second", 1, 1}));
        node->parent = root.get();
        root->add(root->nodes, name, std::move(node));
    }
    return root;
}

void connectBare(BareNode& root) {
    const auto& list = names();
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        BareNode* from = root.nodes.find(list[i])->second.get();
        BareNode* to = root.nodes.find(list[i + 1])->second.get();
        for (const char* port : {"0", "1"}) {
            BareOutput* out = from->outputs.find(std::string("out") + port)->second.get();
            BareInput* in = to->inputs.find(std::string("in") + port)->second.get();
            std::lock_guard<std::mutex> lock(out->mutex);
            out->subscribers.push_back([in](const MessagePtr& msg) {
                std::lock_guard<std::mutex> inLock(in->mutex);
                in->latest = msg;
                ++in->count;
            });
        }
    }
}

// --- phases -----------------------------------------------------------------------------

enum Phase { build, connect, teardown };

// Gives the heap's free memory back before a cycle. Otherwise each cycle reuses what the
// previous ones left, scattered a little more every time: the same build took from 5 to
// 17 us per node depending on how many cycles had run before it in the process, and the
// rows spread by up to 90 %. From an emptied heap every cycle does the same work, page
// faults included, as a program that builds its tree once does.
void freshHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

using Clock = std::chrono::steady_clock;

// Runs the whole cycle every iteration and times the one phase.
template <typename Build, typename Connect>
void cycle(benchmark::State& state, Phase phase, Build&& buildTree, Connect&& connectTree) {
    for (auto _ : state) {
        freshHeap();
        const auto t0 = Clock::now();
        auto root = buildTree(kNodes);
        const auto t1 = Clock::now();
        connectTree(*root);
        const auto t2 = Clock::now();
        root.reset();
        const auto t3 = Clock::now();
        const auto span = phase == build ? t1 - t0 : phase == connect ? t2 - t1 : t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>(span).count());
    }
    state.counters[bench::perItem] = kNodes;
    state.SetLabel("per node");
}

void ours(benchmark::State& state, Phase phase) {
    cycle(state, phase, buildOurs, connectOurs);
}

void limit(benchmark::State& state, Phase phase) {
    cycle(state, phase, buildBare, connectBare);
}

// The signals of one node of this tree, none of them connected: the node's state and
// stream end, fifteen child signals, two per output and two per property value.
struct NodeSignals {
    sigslot::lazy_signal<std::mutex> state, streamEnded;
    sigslot::lazy_signal<std::mutex, std::string> children[15];
    sigslot::lazy_signal<std::mutex, std::size_t> outputs[2 * 2];
    sigslot::lazy_signal<std::mutex> values[2 * 2];
};

void signals(benchmark::State& state, Phase phase) {
    std::vector<std::unique_ptr<NodeSignals>> all;
    all.reserve(kNodes);
    for (auto _ : state) {
        freshHeap();
        const auto t0 = Clock::now();
        for (int i = 0; i < kNodes; ++i)
            all.push_back(std::make_unique<NodeSignals>());
        const auto t1 = Clock::now();
        all.clear();
        const auto t2 = Clock::now();
        state.SetIterationTime(
            std::chrono::duration<double>(phase == build ? t1 - t0 : t2 - t1).count());
    }
    state.counters[bench::perItem] = kNodes;
    state.SetLabel("per node");
}

// --- heap per node ------------------------------------------------------------------------

// Bytes the allocator has handed out and not yet got back, by its own count, in every arena
// and in blocks mapped on their own; 0 where it does not say.
double heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
#else
    return 0;
#endif
}

// What a tree of `state.range(0)` nodes holds on the heap, per node, while it stands.
template <typename Build>
void heapOf(benchmark::State& state, Build&& buildTree) {
    const int count = static_cast<int>(state.range(0));
    names(count);  // made before the count starts
    double perNode = 0;
    for (auto _ : state) {
        freshHeap();
        const double before = heapInUse();
        auto root = buildTree(count);
        perNode = (heapInUse() - before) / count;
        root.reset();
    }
    state.counters[bench::heapPerItem] = perNode;
    state.SetLabel("per node");
}

void heapOurs(benchmark::State& state) {
    heapOf(state, buildOurs);
}

void heapBare(benchmark::State& state) {
    heapOf(state, buildBare);
}

BENCHMARK(heapOurs)->Name("Tree.heap/ours")->Arg(10000)->Arg(100000)->Iterations(1);
BENCHMARK(heapBare)->Name("Tree.heap/limit")->Arg(10000)->Arg(100000)->Iterations(1);

// --- removal of the greatest child -------------------------------------------------------

const bool growth = bench::growthTarget("Tree.removeNode", "ours", 3.0) &&
                    bench::growthTarget("Tree.removeProperty", "ours", 3.0);

constexpr int kRemovals = 64;  // per iteration, the greatest keys, put back untimed

std::string childName(int i) {
    return "c" + nb::numToStr(i, 6);
}

// A parent with `n` children made by `add`, kept across repetitions: building 100k of them
// every time would take longer than the measurement.
template <typename Add>
nb::NodeBase& parentOf(int n, Add&& add) {
    static std::map<int, std::unique_ptr<nb::NodeBase>> parents;
    auto& parent = parents[n];
    if (!parent) {
        parent = std::make_unique<nb::NodeBase>();
        for (int i = 0; i < n; ++i)
            add(*parent, childName(i));
    }
    return *parent;
}

template <typename Map, typename Add, typename Remove>
void removeGreatest(benchmark::State& state, Map& (*mapOf)(nb::NodeBase&), Add&& add,
                    Remove&& remove) {
    const int n = static_cast<int>(state.range(0));
    nb::NodeBase& parent = parentOf(n, add);
    Map& map = mapOf(parent);
    using Child = typename Map::mapped_type::element_type;
    // The first removal from a wide node makes the node's index, once for its life: done
    // here, untimed like the adds, so that every repetition times removals alone.
    {
        const std::string key = std::prev(map.end())->first;
        remove(parent, std::prev(map.end())->second.get());
        add(parent, key);
    }
    std::vector<Child*> victims;
    std::vector<std::string> keys;
    for (auto _ : state) {
        victims.clear();
        keys.clear();
        auto it = map.end();
        for (int k = 0; k < kRemovals; ++k) {
            --it;
            victims.push_back(it->second.get());
            keys.push_back(it->first);
        }
        const auto t0 = Clock::now();
        for (Child* child : victims)
            remove(parent, child);
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (const std::string& key : keys)
            add(parent, key);
    }
    state.counters[bench::perItem] = kRemovals;
    state.SetLabel("per removal");
}

nb::NodeBase::NodeMap& nodesOf(nb::NodeBase& node) {
    return node.nodes();
}
nb::NodeBase::PropertyMap& propertiesOf(nb::NodeBase& node) {
    return node.properties();
}

void removeNode(benchmark::State& state) {
    removeGreatest(
        state, nodesOf,
        [](nb::NodeBase& parent, const std::string& key) {
            parent.addNode(key, std::make_unique<nb::NodeBase>());
        },
        [](nb::NodeBase& parent, nb::NodeBase* child) { parent.removeNode(child); });
}

void removeProperty(benchmark::State& state) {
    removeGreatest(
        state, propertiesOf,
        [](nb::NodeBase& parent, const std::string& key) {
            parent.addProperty(key, std::make_unique<nb::Property<int>>(0, "value"));
        },
        [](nb::NodeBase& parent, nb::PropertyBase* child) { parent.removeProperty(child); });
}

BENCHMARK(removeNode)
    ->Name("Tree.removeNode/ours")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime();
BENCHMARK(removeProperty)
    ->Name("Tree.removeProperty/ours")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime();

// --- registration -----------------------------------------------------------------------

BENCHMARK_CAPTURE(ours, build, build)->Name("Tree.build/ours")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(signals, build, build)
    ->Name("Tree.build/ours.signals")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(limit, build, build)
    ->Name("Tree.build/limit")
    ->Iterations(kBareCycles)
    ->UseManualTime();
BENCHMARK_CAPTURE(ours, connect, connect)
    ->Name("Tree.connect/ours")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(limit, connect, connect)
    ->Name("Tree.connect/limit")
    ->Iterations(kBareCycles)
    ->UseManualTime();
BENCHMARK_CAPTURE(ours, teardown, teardown)
    ->Name("Tree.teardown/ours")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(signals, teardown, teardown)
    ->Name("Tree.teardown/ours.signals")
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(limit, teardown, teardown)
    ->Name("Tree.teardown/limit")
    ->Iterations(kBareCycles)
    ->UseManualTime();

}  // namespace
