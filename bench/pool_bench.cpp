// Taking and giving back a block the pool already holds, with one write per page, against
// reusing one preallocated block and against new[]/delete[]; and the hand-out and
// give-back alone on a pool of 16 blocks, and on pools of 16 to 10k blocks.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <nb/memory_pool.hpp>

#include "bench.hpp"

namespace {

const bool targets = bench::ratioTarget("Pool", "ours", "limit", 1.2) &&
                     bench::speedupTarget("Pool", "ours", "alt.new", 100.0, "32") &&
                     bench::absoluteTarget("PoolHandout", "ours", 150.0) &&
                     bench::growthTarget("PoolHandout.held", "ours", 3.0);

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPage = 4096;
// maxAge of the blocks that a row keeps in its pool for the whole run, which lasts longer
// than the default ten seconds; rows run interleaved.
constexpr std::uint64_t kForever = 1u << 30;

// Kept for the whole run, as a program keeps its pool; a pool's destructor waits for its
// ageing thread, which would cost a second per benchmark run.
nb::MemoryPool<>& pool() {
    static nb::MemoryPool<> instance;
    return instance;
}

void touch(char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; i += kPage)
        data[i] = static_cast<char>(i >> 12);
    benchmark::ClobberMemory();
}

void ours(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    {
        // The block is in the pool from here on, its pages mapped.
        auto block = pool().acquire(size);
        touch(block.data(), block.size());
    }
    for (auto _ : state) {
        auto block = pool().acquire(size);
        touch(block.data(), block.size());
    }
}

// One block held for the whole run. It is the very block that the pool hands to `ours`,
// so that both rows write to the same memory: how the pages of two different blocks
// happen to be mapped (huge pages or not) would otherwise weigh more than the pool.
void limit(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    auto held = pool().acquire(size);
    char* block = held.data();
    touch(block, size);  // map its pages before the clock runs
    for (auto _ : state)
        touch(block, size);
}

// On a thread of its own, so in a malloc arena of its own: freed memory of other figures
// (a torn-down tree) can leave a hole in the main heap that serves 32 MiB without a page
// fault. A program's heap without such a hole maps and unmaps the block every time.
void alternative(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
    std::thread worker([&] {
        for (auto _ : state) {
            char* block = new char[size];
            touch(block, size);
            delete[] block;
        }
    });
    worker.join();
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int mib : {1, 8, 32})
        b->Arg(mib);
}

BENCHMARK(ours)->Name("Pool/ours")->Apply(sizes);
BENCHMARK(limit)->Name("Pool/limit")->Apply(sizes);
BENCHMARK(alternative)->Name("Pool/alt.new")->Apply(sizes);

void handout(benchmark::State& state) {
    static nb::MemoryPool<> sixteen;
    static const bool filled = [] {
        // 16 blocks of 4, 8, ... 64 KiB, all given back; a request for 32 KiB is met by
        // the 32 KiB block.
        sixteen.setMaxAge(kForever);
        std::vector<nb::MemoryPool<>::Handle> handles;
        for (std::size_t i = 1; i <= 16; ++i)
            handles.push_back(sixteen.acquire(i * kPage));
        return true;
    }();
    benchmark::DoNotOptimize(filled);
    for (auto _ : state) {
        auto block = sixteen.acquire(8 * kPage);
        benchmark::DoNotOptimize(block.data());
    }
    if (sixteen.snapshot().size() != 16)
        state.SkipWithError("the pool did not reuse its blocks");
}

BENCHMARK(handout)->Name("PoolHandout/ours")->Arg(16);

// The same take and give-back with n blocks held by the pool, all given back: sizes of
// 1 KiB and up in steps of 8 bytes (10k of them take about 450 MB of address space); the
// request is for the middle size, so that half of the blocks fit and one is best.
void handoutHeld(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto sizeOf = [](std::size_t i) { return 1024 + 8 * i; };
    static std::map<std::size_t, std::unique_ptr<nb::MemoryPool<>>> pools;
    auto& held = pools[count];
    if (!held) {
        held = std::make_unique<nb::MemoryPool<>>();
        held->setMaxAge(kForever);
        std::vector<nb::MemoryPool<>::Handle> handles;
        for (std::size_t i = 0; i < count; ++i)
            handles.push_back(held->acquire(sizeOf(i)));
    }
    nb::MemoryPool<>& pool = *held;
    const std::size_t want = sizeOf(count / 2);
    for (auto _ : state) {
        auto block = pool.acquire(want);
        benchmark::DoNotOptimize(block.data());
    }
    state.counters[bench::perItem] = 1;
    if (pool.snapshot().size() != count)
        state.SkipWithError("the pool did not reuse its blocks");
}

BENCHMARK(handoutHeld)->Name("PoolHandout.held/ours")->Arg(16)->Arg(1024)->Arg(10240);

}  // namespace
