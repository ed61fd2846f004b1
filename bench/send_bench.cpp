// One send to N subscribers: through our output to plain subscriber functions and, over
// connections, to typed inputs; against the bare limit (a mutex and a vector of
// std::function) and a Boost.Signals2 signal with a std::mutex, both calling the same
// per-subscriber work; ours to functions also while a live view serves the output's tree to
// WebSocket clients. Then the cost of cutting joints as the table grows: every
// subscription unsubscribed oldest first, and every ScopedConnection of an output
// destroyed in the order they were made.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nb/node.hpp>
#include <nb/output.hpp>
#include <nb/sigslot.hpp>
#include <nb/stats.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"
#include "served.hpp"

namespace {

using MessagePtr = std::shared_ptr<nb::MessageBase>;
using Subscriber = std::function<void(const MessagePtr&)>;
using Signal = sigslot::signal_base<std::mutex, const MessagePtr&>;

// Over connections every row pays an input's own work (a lock and two reference counts per
// message), so no dispatch gets far ahead of Signals2 there: ours is held to the speed-up
// that the bare limit itself reaches.
const bool targets = bench::ratioTarget("Send", "ours", "limit", 1.3) &&
                     bench::speedupTarget("Send", "ours", "alt.signals2", 4.0) &&
                     bench::ratioTarget("SendInput", "ours", "limit", 1.3) &&
                     bench::limitSpeedupTarget("SendInput", "ours", "alt.signals2", 0.9) &&
                     bench::ratioTarget("Send", "limit.counted", "limit", 1.10, "1") &&
                     bench::ratioTarget("Send", "ours.served", "ours", 1.05) &&
                     bench::ratioTarget("SendInput", "ours", "ours.uncounted", 1.10, "1") &&
                     bench::ratioTarget("SendInput", "ours.traced", "ours", 2.0, "1") &&
                     bench::growthTarget("Send.unsubscribe", "ours", 3.0) &&
                     bench::growthTarget("Send.unsubscribe", "ours.scoped", 3.0);

// A subscriber's own counter, on a cache line of its own.
struct alignas(64) Count {
    std::size_t n = 0;
};

// The work of a plain subscriber: count the message.
Subscriber counter(Count* count) {
    return [count](const MessagePtr&) { ++count->n; };
}

// What an input has to do at the least: keep the latest message and count, under a lock
// since several outputs may deliver at once.
struct BareInput {
    std::mutex mutex;
    MessagePtr latest;
    std::size_t count = 0;

    void receive(const MessagePtr& msg) {
        MessagePtr previous;
        {
            std::lock_guard<std::mutex> lock(mutex);
            previous = std::exchange(latest, msg);
            ++count;
        }
    }
};

// The bare limit: lock, call every function, unlock.
struct BareOutput {
    std::mutex mutex;
    std::vector<Subscriber> subscribers;

    void send(const MessagePtr& msg) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& fn : subscribers)
            fn(msg);
    }
};

const MessagePtr& message() {
    static const MessagePtr msg = nb::makeMessage(42);
    return msg;
}

void oursFunction(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    nb::TypedOutput<int> output;
    std::vector<Count> counts(n);
    for (std::size_t i = 0; i < n; ++i)
        output.subscribe(counter(&counts[i]));
    nb::OutputBase& base = output;
    const MessagePtr& msg = message();
    for (auto _ : state)
        base.send(msg);
    benchmark::DoNotOptimize(counts.data());
}

// Ours with the output in a tree that a live view serves to ten WebSocket clients.
void oursServed(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    nb::NodeBase root;
    auto node = std::make_unique<nb::NodeBase>();
    auto out = std::make_unique<nb::TypedOutput<int>>();
    nb::OutputBase& base = *out;
    node->addOutput("out", std::move(out));
    root.addNode("source", std::move(node));
    std::vector<Count> counts(n);
    for (std::size_t i = 0; i < n; ++i)
        base.subscribe(counter(&counts[i]));
    bench::Served served(root, {});
    if (!served.ok()) {
        state.SkipWithError(served.error().c_str());
        return;
    }
    const long long before = served.fewestUpdates();
    const MessagePtr& msg = message();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        base.send(msg);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    benchmark::DoNotOptimize(counts.data());
    bench::checkServed(state, served, before, took.count());
}

void limitFunction(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    BareOutput output;
    std::vector<Count> counts(n);
    for (std::size_t i = 0; i < n; ++i)
        output.subscribers.push_back(counter(&counts[i]));
    const MessagePtr& msg = message();
    for (auto _ : state)
        output.send(msg);
    benchmark::DoNotOptimize(counts.data());
}

// The limit with what our output counts per send: the cost of the counting alone.
void limitCounted(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    BareOutput output;
    std::atomic<std::uint64_t> sent{0};
    std::vector<Count> counts(n);
    for (std::size_t i = 0; i < n; ++i)
        output.subscribers.push_back(counter(&counts[i]));
    const MessagePtr& msg = message();
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(output.mutex);
        if (msg == nullptr || !msg->isEndOfStream())
            sent.store(sent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        for (const auto& fn : output.subscribers)
            fn(msg);
    }
    benchmark::DoNotOptimize(counts.data());
    benchmark::DoNotOptimize(sent.load());
}

void signalsFunction(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Signal signal;
    std::vector<Count> counts(n);
    for (std::size_t i = 0; i < n; ++i)
        signal.connect(counter(&counts[i]));
    const MessagePtr& msg = message();
    for (auto _ : state)
        signal(msg);
    benchmark::DoNotOptimize(counts.data());
}

// Our send to N typed inputs, each joined to the output by `join(output, input)`.
template <typename Join>
void sendToInputs(benchmark::State& state, Join&& join) {
    const auto n = static_cast<std::size_t>(state.range(0));
    nb::TypedOutput<int> output;
    std::vector<std::unique_ptr<nb::TypedInput<int>>> inputs;
    for (std::size_t i = 0; i < n; ++i) {
        inputs.push_back(std::make_unique<nb::TypedInput<int>>());
        join(output, inputs.back().get());
    }
    nb::OutputBase& base = output;
    const MessagePtr& msg = message();
    for (auto _ : state)
        base.send(msg);
    if (inputs.front()->messageCount() != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("the inputs missed messages");
}

void oursInput(benchmark::State& state) {
    sendToInputs(state,
                 [](nb::OutputBase& output, nb::InputBase* input) { nb::connect(&output, input); });
}

// Each input subscribed as a plain function that only receives: a joint without its
// counting.
void oursInputUncounted(benchmark::State& state) {
    sendToInputs(state, [](nb::OutputBase& output, nb::InputBase* input) {
        output.subscribe([input](const MessagePtr& msg) {
            if (msg != nullptr && msg->isEndOfStream())
                return;
            input->receive(msg);
        });
    });
}

// Our send over connections with latency tracing on: every delivery takes the message's
// age.
void oursInputTraced(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    nb::NodeBase node;
    nb::TypedOutput<int> output;
    for (std::size_t i = 0; i < n; ++i) {
        node.addInput("in" + std::to_string(i), std::make_unique<nb::TypedInput<int>>());
        nb::connect(&output, node.inputs().at("in" + std::to_string(i)).get());
    }
    nb::setLatencyTracing(node, true);
    nb::OutputBase& base = output;
    auto msg = nb::makeMessage(42);
    msg->setOriginUs(nb::timestamp_us());
    const MessagePtr shared = msg;
    for (auto _ : state)
        base.send(shared);
    if (node.inputs().at("in0")->messageCount() != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("the inputs missed messages");
}

void limitInput(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    BareOutput output;
    std::vector<std::unique_ptr<BareInput>> inputs;
    for (std::size_t i = 0; i < n; ++i) {
        inputs.push_back(std::make_unique<BareInput>());
        BareInput* input = inputs.back().get();
        output.subscribers.push_back([input](const MessagePtr& msg) { input->receive(msg); });
    }
    const MessagePtr& msg = message();
    for (auto _ : state)
        output.send(msg);
    benchmark::DoNotOptimize(inputs.front()->count);
}

void signalsInput(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Signal signal;
    std::vector<std::unique_ptr<BareInput>> inputs;
    for (std::size_t i = 0; i < n; ++i) {
        inputs.push_back(std::make_unique<BareInput>());
        BareInput* input = inputs.back().get();
        signal.connect([input](const MessagePtr& msg) { input->receive(msg); });
    }
    const MessagePtr& msg = message();
    for (auto _ : state)
        signal(msg);
    benchmark::DoNotOptimize(inputs.front()->count);
}

using Clock = std::chrono::steady_clock;

// Times `cut(output)` after `join(output)` made n subscriptions, per subscription.
template <typename Join, typename Cut>
void cutAll(benchmark::State& state, Join&& join, Cut&& cut) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        nb::TypedOutput<int> output;
        auto held = join(output, n);
        const auto t0 = Clock::now();
        cut(output, held);
        const auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (output.subscriberCount() != 0)
            state.SkipWithError("subscriptions left");
    }
    state.counters[bench::perItem] = static_cast<double>(n);
}

void oursUnsubscribe(benchmark::State& state) {
    cutAll(
        state,
        [](nb::OutputBase& output, std::size_t n) {
            std::vector<std::size_t> ids;
            ids.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                ids.push_back(output.subscribe([](const MessagePtr&) {}));
            return ids;
        },
        [](nb::OutputBase& output, const std::vector<std::size_t>& ids) {
            for (std::size_t id : ids)
                output.unsubscribe(id);
        });
    state.SetLabel("per unsubscribe");
}

struct Joined {
    std::vector<std::unique_ptr<nb::TypedInput<int>>> inputs;
    std::vector<nb::ScopedConnection> joints;
};

void oursScoped(benchmark::State& state) {
    cutAll(
        state,
        [](nb::OutputBase& output, std::size_t n) {
            Joined joined;
            joined.inputs.reserve(n);
            joined.joints.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                joined.inputs.push_back(std::make_unique<nb::TypedInput<int>>());
                joined.joints.emplace_back(nb::connect(&output, joined.inputs.back().get()));
            }
            return joined;
        },
        [](nb::OutputBase&, Joined& joined) {
            joined.joints.clear();  // destroys them first to last
        });
    state.SetLabel("per ScopedConnection");
}

void tableSizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 10000, 100000})
        b->Arg(n);
    b->UseManualTime();
}

void subscribers(benchmark::internal::Benchmark* b) {
    for (int n : {1, 4, 16, 64})
        b->Arg(n);
}

BENCHMARK(oursFunction)->Name("Send/ours")->Apply(subscribers);
BENCHMARK(oursServed)->Name("Send/ours.served")->Apply(subscribers);
BENCHMARK(limitFunction)->Name("Send/limit")->Apply(subscribers);
BENCHMARK(limitCounted)->Name("Send/limit.counted")->Apply(subscribers);
BENCHMARK(signalsFunction)->Name("Send/alt.signals2")->Apply(subscribers);
BENCHMARK(oursInput)->Name("SendInput/ours")->Apply(subscribers);
BENCHMARK(oursInputUncounted)->Name("SendInput/ours.uncounted")->Apply(subscribers);
BENCHMARK(oursInputTraced)->Name("SendInput/ours.traced")->Apply(subscribers);
BENCHMARK(limitInput)->Name("SendInput/limit")->Apply(subscribers);
BENCHMARK(signalsInput)->Name("SendInput/alt.signals2")->Apply(subscribers);
BENCHMARK(oursUnsubscribe)->Name("Send.unsubscribe/ours")->Apply(tableSizes);
BENCHMARK(oursScoped)->Name("Send.unsubscribe/ours.scoped")->Apply(tableSizes);

}  // namespace
