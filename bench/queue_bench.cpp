// One producer thread to one consumer thread through a bounded queue of capacity 64, a
// shared_ptr message each: our queue node (output -> queue -> subscriber) against a mutex
// and condition-variable deque, a oneTBB flow graph (serial function_node, unbounded) and
// a spinning boost::lockfree SPSC queue (the limit).
//
// "Queue": time per message over a burst. "Queue.p50" / "Queue.p99": the hand-off
// latency (send to subscriber) of one message in flight while the consumer is busy, a
// message every 20 us; the row's time is that percentile of one iteration's samples.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tbb/flow_graph.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <nb/queue.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using MessagePtr = std::shared_ptr<nb::MessageBase>;
using Consumer = std::function<void(const MessagePtr&)>;

constexpr std::size_t kCapacity = 64;
constexpr int kBurst = 20000;
constexpr int kSamples = 1000;
constexpr auto kGap = std::chrono::microseconds(20);

const bool targets = bench::speedupTarget("Queue", "ours", "alt.cvdeque", 1.5) &&
                     bench::speedupTarget("Queue", "ours", "alt.tbb", 1.2) &&
                     bench::ratioTarget("Queue", "ours", "limit", 1.5) &&
                     bench::absoluteTarget("Queue.p50", "ours", 3000) &&
                     bench::absoluteTarget("Queue.p99", "ours", 20000);

// The bench keeps its main thread on one processor; a hand-off between threads needs a
// second one. While it lives the calling thread may also use the next processor, so the
// threads it starts (the consumer, oneTBB's worker) run there; then it goes back.
class SecondCpu {
public:
    SecondCpu() {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t two = saved_;
        const int cpu = sched_getcpu();
        const int count = static_cast<int>(std::thread::hardware_concurrency());
        if (cpu >= 0 && count > 1)
            CPU_SET((cpu + 1) % count, &two);
        sched_setaffinity(0, sizeof two, &two);
    }
    SecondCpu(const SecondCpu&) = delete;
    SecondCpu& operator=(const SecondCpu&) = delete;
    ~SecondCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

// An implementation made with its threads on the second processor.
template <typename Impl>
std::unique_ptr<Impl> make(Consumer consume) {
    SecondCpu second;
    return std::make_unique<Impl>(std::move(consume));
}

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Our queue node, fed through an output joined to its input.
class Ours {
public:
    explicit Ours(Consumer consume) {
        queue_.properties().at("capacity")->valueBase()->fromString(std::to_string(kCapacity));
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

// The usual bounded queue: a deque under a mutex, a condition variable each way.
class CvDeque {
public:
    explicit CvDeque(Consumer consume)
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

// A oneTBB flow graph: one serial function_node with its unbounded input buffer.
class Tbb {
public:
    explicit Tbb(Consumer consume)
        : node_(graph_, tbb::flow::serial, [consume = std::move(consume)](const MessagePtr& msg) {
              consume(msg);
              return tbb::flow::continue_msg();
          }) {}
    ~Tbb() { graph_.wait_for_all(); }
    void send(const MessagePtr& msg) { node_.try_put(msg); }

private:
    tbb::flow::graph graph_;
    tbb::flow::function_node<MessagePtr, tbb::flow::continue_msg> node_;
};

// The limit: a lock-free SPSC ring, both ends spinning.
class Spsc {
public:
    explicit Spsc(Consumer consume) : consume_(std::move(consume)), thread_([this] { loop(); }) {}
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

template <typename Impl>
void throughput(benchmark::State& state) {
    alignas(64) std::atomic<int> consumed{0};
    auto impl =
        make<Impl>([&](const MessagePtr&) { consumed.fetch_add(1, std::memory_order_release); });
    const MessagePtr msg = nb::makeMessage(0LL);
    for (auto _ : state) {
        consumed = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i)
            impl->send(msg);
        if (!waitFor(consumed, kBurst)) {
            state.SkipWithError("messages lost");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.counters[bench::perItem] = kBurst;
    state.SetLabel("per message");
}

// One message every kGap, each carrying its send time; the consumer notes the delay.
template <typename Impl>
void latency(benchmark::State& state, double percentile) {
    std::vector<long long> samples(kSamples);
    alignas(64) std::atomic<int> consumed{0};
    auto impl = make<Impl>([&](const MessagePtr& msg) {
        const long long sent = static_cast<nb::Message<long long>&>(*msg).payload();
        const int i = consumed.load(std::memory_order_relaxed);
        samples[static_cast<std::size_t>(i)] = nowNs() - sent;
        consumed.store(i + 1, std::memory_order_release);
    });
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
BENCHMARK(throughput<CvDeque>)->Name("Queue/alt.cvdeque")->UseManualTime();
BENCHMARK(throughput<Tbb>)->Name("Queue/alt.tbb")->UseManualTime();
BENCHMARK(throughput<Spsc>)->Name("Queue/limit")->UseManualTime();
// A few iterations of kSamples messages (20 ms each) bound every latency row.
BENCHMARK(p50Ours)->Name("Queue.p50/ours")->UseManualTime()->Iterations(5);
BENCHMARK(p50Cv)->Name("Queue.p50/alt.cvdeque")->UseManualTime()->Iterations(5);
BENCHMARK(p50Tbb)->Name("Queue.p50/alt.tbb")->UseManualTime()->Iterations(5);
BENCHMARK(p50Spsc)->Name("Queue.p50/limit")->UseManualTime()->Iterations(5);
BENCHMARK(p99Ours)->Name("Queue.p99/ours")->UseManualTime()->Iterations(5);
BENCHMARK(p99Cv)->Name("Queue.p99/alt.cvdeque")->UseManualTime()->Iterations(5);
BENCHMARK(p99Tbb)->Name("Queue.p99/alt.tbb")->UseManualTime()->Iterations(5);
BENCHMARK(p99Spsc)->Name("Queue.p99/limit")->UseManualTime()->Iterations(5);
