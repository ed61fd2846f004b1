// numToStr against std::to_chars with padding and against a fresh string stream, and
// FpsCounter::trigger against reading the clock alone and against the least work that
// gives its result.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nb/timing.hpp>

#include "bench.hpp"

namespace {

// FpsCounter is judged against its floor only: the floor itself takes 1.4-1.8x the clock.
const bool targets = bench::ratioTarget("NumToStr", "ours", "limit", 2.0) &&
                     bench::ratioTarget("FpsCounter", "ours", "floor", 1.1);

// Values across the range: every length from one digit to ten, both signs, the extremes.
const std::vector<int>& values() {
    static const std::vector<int> list = [] {
        std::vector<int> out{0, 7, -42, INT_MAX, INT_MIN};
        std::uint32_t state = 12345;
        while (out.size() < 1024) {
            state = state * 1664525u + 1013904223u;
            const int digits = 1 + static_cast<int>(state % 10);
            state = state * 1664525u + 1013904223u;
            std::int64_t v = state % 1000000000u;
            std::int64_t cap = 1;
            for (int i = 0; i < digits; ++i)
                cap *= 10;
            v %= cap;
            out.push_back(static_cast<int>((state & 1) != 0 ? -v : v));
        }
        return out;
    }();
    return list;
}

std::string toCharsPadded(int value, std::size_t width) {
    char digits[16];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    std::string out;
    if (width > length)
        out.assign(width - length, '0');
    out.append(digits, length);
    return out;
}

std::string streamForm(int value, std::size_t width) {
    std::ostringstream out;
    out << std::setfill('0') << std::setw(static_cast<int>(width)) << value;
    return out.str();
}

template <std::string (*Format)(int, std::size_t)>
void numToStr(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const std::vector<int>& list = values();
    for (int value : list) {
        if (Format(value, width) != streamForm(value, width)) {
            state.SkipWithError("output differs from the stream form");
            return;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Format(list[i], width));
        i = (i + 1) % list.size();
    }
}

void widths(benchmark::internal::Benchmark* b) {
    for (int w : {0, 3, 6})
        b->Arg(w);
}

BENCHMARK(numToStr<nb::numToStr>)->Name("NumToStr/ours")->Apply(widths);
BENCHMARK(numToStr<toCharsPadded>)->Name("NumToStr/limit")->Apply(widths);
BENCHMARK(numToStr<streamForm>)->Name("NumToStr/alt.stream")->Apply(widths);

void trigger(benchmark::State& state) {
    nb::FpsCounter counter;
    for (auto _ : state)
        benchmark::DoNotOptimize(counter.trigger());
}

void clockAlone(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}

// The least any meter of this kind does per event: under its lock, read the clock and
// divide as the rate is defined, (n - 1) / (span * 1e-9) in double, without keeping a
// window. The division cannot overlap the next clock read, which waits for the work
// before it; this row shows what that costs on the machine at hand.
void floorWork(benchmark::State& state) {
    std::mutex mutex;
    std::int64_t oldest = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        const double span = static_cast<double>(now - oldest);
        benchmark::DoNotOptimize(static_cast<float>(4.0 / (span * 1e-9)));
        oldest = now - 1000;
    }
}

BENCHMARK(trigger)->Name("FpsCounter/ours");
BENCHMARK(clockAlone)->Name("FpsCounter/limit");
BENCHMARK(floorWork)->Name("FpsCounter/floor");

}  // namespace
