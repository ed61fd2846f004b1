// One producer thread to one consumer thread through a bounded queue of capacity 64, a
// shared_ptr message each: our queue node (output -> queue -> subscriber) against a mutex
// and condition-variable deque, a oneTBB flow graph (serial function_node, unbounded) and
// a spinning boost::lockfree SPSC queue (the limit).
//
// "Queue": time per message over a burst, ours also while a live view serves the queue's
// tree to WebSocket clients ("ours.served"). "Queue.p50" / "Queue.p99": the hand-off
// latency (send to subscriber) of one message in flight while the consumer is busy, a
// message every 20 us; the row's time is that percentile of one iteration's samples.
// "Queue.capacity": our time per message at capacities 64, 1,024 and 16,384, which must
// not grow with the capacity.
//
// Every row runs its two threads as a user's program does: both may go to any processor
// the program started with (see `bench::StartingCpus`), wherever the scheduler puts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <tbb/flow_graph.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <nb/node.hpp>
#include <nb/queue.hpp>
#include <nb/stats.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"
#include "served.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using MessagePtr = std::shared_ptr<nb::MessageBase>;
using Consumer = std::function<void(const MessagePtr&)>;

constexpr std::size_t kCapacity = 64;
constexpr int kBurst = 20000;
constexpr int kGrowthBurst = 4 * 16384;
constexpr int kSamples = 1000;
constexpr auto kGap = std::chrono::microseconds(20);

const bool targets = bench::speedupTarget("Queue", "ours", "alt.cvdeque", 1.5) &&
                     bench::speedupTarget("Queue", "ours", "alt.tbb", 1.2) &&
                     bench::ratioTarget("Queue", "ours", "limit", 1.5) &&
                     bench::absoluteTarget("Queue.p50", "ours", 3000) &&
                     bench::absoluteTarget("Queue.p99", "ours", 20000) &&
                     bench::growthTarget("Queue.capacity", "ours", 2.0) &&
                     bench::ratioTarget("Queue", "ours.traced", "ours.joined", 1.2) &&
                     bench::ratioTarget("Queue", "ours.served", "ours", 1.05);

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Our queue node, fed through an output joined to its input.
class Ours {
public:
    Ours(Consumer consume, std::size_t capacity) {
        queue_.properties().at("capacity")->valueBase()->fromString(std::to_string(capacity));
        queue_.outputs().at("out")->subscribe(std::move(consume));
        joint_ = nb::connect(&source_, queue_.inputs().at("in").get());
        queue_.start();
    }
    ~Ours() { queue_.stop(); }
    void send(const MessagePtr& msg) { static_cast<nb::OutputBase&>(source_).send(msg); }

private:
    nb::Queue<long long> queue_;
    nb::TypedOutput<long long> source_;
    nb::ScopedConnection joint_;
};

// The tree that a live view serves to ten WebSocket clients while the served row runs;
// the view's thread and the clients run anywhere, as the row's own threads do.
struct ServedTree {
    nb::NodeBase root;
    bench::Served served{root, {}};
};
ServedTree* servedTree = nullptr;  // while the served row runs

// Ours in the served tree: a source's output joined to the queue's input, both nodes of
// the tree for one burst.
class OursServed {
public:
    OursServed(Consumer consume, std::size_t capacity) : root_(servedTree->root) {
        auto source = std::make_unique<nb::NodeBase>();
        auto out = std::make_unique<nb::TypedOutput<long long>>();
        source_ = out.get();
        source->addOutput("out", std::move(out));
        sourceNode_ = source.get();
        auto queue = std::make_unique<nb::Queue<long long>>();
        queue_ = queue.get();
        root_.addNode("source", std::move(source));
        root_.addNode("queue", std::move(queue));
        queue_->properties().at("capacity")->valueBase()->fromString(std::to_string(capacity));
        queue_->outputs().at("out")->subscribe(std::move(consume));
        joint_ = nb::connect(source_, queue_->inputs().at("in").get());
        queue_->start();
    }
    ~OursServed() {
        queue_->stop();
        joint_ = nb::ScopedConnection();
        root_.removeNode(queue_);
        root_.removeNode(sourceNode_);
    }
    void send(const MessagePtr& msg) { static_cast<nb::OutputBase*>(source_)->send(msg); }

private:
    nb::NodeBase& root_;
    nb::NodeBase* sourceNode_ = nullptr;
    nb::TypedOutput<long long>* source_ = nullptr;
    nb::Queue<long long>* queue_ = nullptr;
    nb::ScopedConnection joint_;
};

// Our queue between two joints, as in a tree: a source's output joined to the queue's
// input, the queue's output joined to an input that consumes. With `traced`, latency
// tracing is on at both inputs, so that every message is stamped at the first and its age
// taken at both.
template <bool traced>
class Joined {
public:
    Joined(Consumer consume, std::size_t capacity) {
        sink_.addInput("in",
                       std::make_unique<nb::TypedInput<long long>>(
                           [consume = std::move(consume)](const auto& msg) { consume(msg); }));
        queue_.properties().at("capacity")->valueBase()->fromString(std::to_string(capacity));
        in_ = nb::connect(&source_, queue_.inputs().at("in").get());
        out_ = nb::connect(queue_.outputs().at("out").get(), sink_.inputs().at("in").get());
        nb::setLatencyTracing(queue_, traced);
        nb::setLatencyTracing(sink_, traced);
        queue_.start();
    }
    ~Joined() { queue_.stop(); }
    void send(const MessagePtr& msg) { static_cast<nb::OutputBase&>(source_).send(msg); }

private:
    nb::NodeBase sink_;
    nb::Queue<long long> queue_;
    nb::TypedOutput<long long> source_;
    nb::ScopedConnection in_;
    nb::ScopedConnection out_;
};

// The usual bounded queue: a deque under a mutex, a condition variable each way.
class CvDeque {
public:
    CvDeque(Consumer consume, std::size_t)
        : consume_(std::move(consume)), thread_([this] { loop(); }) {}
    ~CvDeque() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    void send(const MessagePtr& msg) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return items_.size() < kCapacity; });
        items_.push_back(msg);
        lock.unlock();
        ready_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            MessagePtr msg;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !items_.empty() || done_; });
                if (items_.empty())
                    return;
                msg = std::move(items_.front());
                items_.pop_front();
            }
            room_.notify_one();
            consume_(msg);
        }
    }

    Consumer consume_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<MessagePtr> items_;
    bool done_ = false;
    std::thread thread_;
};

// A oneTBB flow graph: one serial function_node with its unbounded input buffer, in an
// arena of two threads: the producer, which only puts, and one worker. The worker threads
// outlive the row and may have been made while the bench kept to one processor, so the
// observer lets the worker go anywhere when it joins the arena, like every other row's
// consumer.
class Tbb {
public:
    Tbb(Consumer consume, std::size_t)
        : parallelism_(tbb::global_control::max_allowed_parallelism, 2),
          arena_(2),
          placer_(arena_) {
        arena_.execute([&] {
            graph_ = std::make_unique<tbb::flow::graph>();
            node_ = std::make_unique<Node>(*graph_, tbb::flow::serial,
                                           [consume = std::move(consume)](const MessagePtr& msg) {
                                               consume(msg);
                                               return tbb::flow::continue_msg();
                                           });
        });
    }
    ~Tbb() {
        graph_->wait_for_all();
        placer_.observe(false);
    }
    void send(const MessagePtr& msg) { node_->try_put(msg); }

private:
    using Node = tbb::flow::function_node<MessagePtr, tbb::flow::continue_msg>;

    class Placer final : public tbb::task_scheduler_observer {
    public:
        explicit Placer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
            observe(true);
        }
        void on_scheduler_entry(bool worker) override {
            if (worker)
                bench::StartingCpus::allow();
        }
    };

    tbb::global_control parallelism_;
    tbb::task_arena arena_;
    Placer placer_;
    std::unique_ptr<tbb::flow::graph> graph_;
    std::unique_ptr<Node> node_;
};

// The limit: a lock-free SPSC ring, both ends spinning.
class Spsc {
public:
    Spsc(Consumer consume, std::size_t)
        : consume_(std::move(consume)), thread_([this] { loop(); }) {}
    ~Spsc() {
        done_ = true;
        thread_.join();
    }
    void send(const MessagePtr& msg) {
        while (!ring_.push(msg)) {
        }
    }

private:
    void loop() {
        MessagePtr msg;
        while (!done_.load(std::memory_order_relaxed)) {
            if (ring_.pop(msg)) {
                consume_(msg);
                msg.reset();
            }
        }
    }

    Consumer consume_;
    boost::lockfree::spsc_queue<MessagePtr, boost::lockfree::capacity<kCapacity>> ring_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Waits for the consumer, spinning politely, with a bound so that a lost message cannot
// hang the run.
bool waitFor(const std::atomic<int>& count, int expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (count.load(std::memory_order_acquire) < expected) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A burst of `count` messages, each its own and new, as a source makes them: one message
// sent again and again, or the same messages in every burst, would make every row pay for
// the two threads taking turns at the reference counts, which no queue can avoid. They are
// made before the clock starts.
template <typename Impl>
void burst(benchmark::State& state, std::size_t capacity, int count) {
    const bench::StartingCpus anywhere;
    alignas(64) std::atomic<int> consumed{0};
    // The served row's view and clients serve the whole row, each burst's queue in turn.
    std::optional<ServedTree> tree;
    if constexpr (std::is_same_v<Impl, OursServed>) {
        tree.emplace();
        if (!tree->served.ok()) {
            state.SkipWithError(tree->served.error().c_str());
            return;
        }
        servedTree = &*tree;
    }
    const long long updates = tree ? tree->served.fewestUpdates() : 0;
    const auto start = Clock::now();
    std::vector<MessagePtr> msgs;
    for (auto _ : state) {
        // Made anew for every burst, so that the consumer lands on a processor of the
        // scheduler's choice each time: a row's time is then its average over where the
        // threads happen to run, not the luck of one placement per repetition.
        auto impl = std::make_unique<Impl>(
            [&](const MessagePtr&) { consumed.fetch_add(1, std::memory_order_release); }, capacity);
        msgs.clear();
        for (int i = 0; i < count; ++i)
            msgs.push_back(nb::makeMessage(static_cast<long long>(i)));
        consumed = 0;
        const auto t0 = Clock::now();
        for (const MessagePtr& msg : msgs)
            impl->send(msg);
        if (!waitFor(consumed, count)) {
            state.SkipWithError("messages lost");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    if (tree) {
        servedTree = nullptr;
        bench::checkServed(state, tree->served, updates,
                           std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters[bench::perItem] = count;
}

template <typename Impl>
void throughput(benchmark::State& state) {
    burst<Impl>(state, kCapacity, kBurst);
    state.SetLabel("per message");
}

// Our queue at the capacity given as argument, one burst the size of four of the largest.
void growth(benchmark::State& state) {
    burst<Ours>(state, static_cast<std::size_t>(state.range(0)), kGrowthBurst);
}

// One message every kGap, each carrying its send time; the consumer notes the delay.
template <typename Impl>
void latency(benchmark::State& state, double percentile) {
    const bench::StartingCpus anywhere;
    std::vector<long long> samples(kSamples);
    alignas(64) std::atomic<int> consumed{0};
    auto impl = std::make_unique<Impl>(
        [&](const MessagePtr& msg) {
            const long long sent = static_cast<nb::Message<long long>&>(*msg).payload();
            const int i = consumed.load(std::memory_order_relaxed);
            samples[static_cast<std::size_t>(i)] = nowNs() - sent;
            consumed.store(i + 1, std::memory_order_release);
        },
        kCapacity);
    for (auto _ : state) {
        consumed = 0;
        auto next = Clock::now();
        for (int i = 0; i < kSamples; ++i) {
            next += kGap;
            while (Clock::now() < next) {
            }
            if (!waitFor(consumed, i)) {
                state.SkipWithError("messages lost");
                return;
            }
            impl->send(nb::makeMessage(nowNs()));
        }
        if (!waitFor(consumed, kSamples)) {
            state.SkipWithError("messages lost");
            return;
        }
        std::vector<long long> sorted = samples;
        const auto at = static_cast<std::size_t>(percentile * (kSamples - 1));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        state.SetIterationTime(static_cast<double>(sorted[at]) * 1e-9);
    }
}

void p50Ours(benchmark::State& s) {
    latency<Ours>(s, 0.5);
}
void p50Cv(benchmark::State& s) {
    latency<CvDeque>(s, 0.5);
}
void p50Tbb(benchmark::State& s) {
    latency<Tbb>(s, 0.5);
}
void p50Spsc(benchmark::State& s) {
    latency<Spsc>(s, 0.5);
}
void p99Ours(benchmark::State& s) {
    latency<Ours>(s, 0.99);
}
void p99Cv(benchmark::State& s) {
    latency<CvDeque>(s, 0.99);
}
void p99Tbb(benchmark::State& s) {
    latency<Tbb>(s, 0.99);
}
void p99Spsc(benchmark::State& s) {
    latency<Spsc>(s, 0.99);
}

}  // namespace

BENCHMARK(throughput<Ours>)->Name("Queue/ours")->UseManualTime();
BENCHMARK(throughput<OursServed>)->Name("Queue/ours.served")->UseManualTime();
BENCHMARK(throughput<Joined<false>>)->Name("Queue/ours.joined")->UseManualTime();
BENCHMARK(throughput<Joined<true>>)->Name("Queue/ours.traced")->UseManualTime();
BENCHMARK(throughput<CvDeque>)->Name("Queue/alt.cvdeque")->UseManualTime();
BENCHMARK(throughput<Tbb>)->Name("Queue/alt.tbb")->UseManualTime();
BENCHMARK(throughput<Spsc>)->Name("Queue/limit")->UseManualTime();
BENCHMARK(growth)->Name("Queue.capacity/ours")->UseManualTime()->Arg(64)->Arg(1024)->Arg(16384);
// A few iterations of kSamples messages (20 ms each) bound every latency row.
BENCHMARK(p50Ours)->Name("Queue.p50/ours")->UseManualTime()->Iterations(5);
BENCHMARK(p50Cv)->Name("Queue.p50/alt.cvdeque")->UseManualTime()->Iterations(5);
BENCHMARK(p50Tbb)->Name("Queue.p50/alt.tbb")->UseManualTime()->Iterations(5);
BENCHMARK(p50Spsc)->Name("Queue.p50/limit")->UseManualTime()->Iterations(5);
BENCHMARK(p99Ours)->Name("Queue.p99/ours")->UseManualTime()->Iterations(5);
BENCHMARK(p99Cv)->Name("Queue.p99/alt.cvdeque")->UseManualTime()->Iterations(5);
BENCHMARK(p99Tbb)->Name("Queue.p99/alt.tbb")->UseManualTime()->Iterations(5);
BENCHMARK(p99Spsc)->Name("Queue.p99/limit")->UseManualTime()->Iterations(5);
