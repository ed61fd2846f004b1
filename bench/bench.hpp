#pragma once

// Shared pieces of the benchmark program. Benchmarks are named "Figure/variant" (with
// their arguments appended by Google Benchmark); the variant "ours.*" is the library, the
// others are the reference rows measured in the same run ("limit", "alt.*").

#if defined(__linux__)
#include <sched.h>
#endif

#include <iostream>
#include <streambuf>
#include <string>

namespace bench {

/// Declares that `ours` must take at most `maxRatio` times as long as `reference`, for
/// the rows with arguments `args` (every row of `ours` when empty).
bool ratioTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                 double maxRatio, const std::string& args = {});

/// Declares that `ours` must be at least `minSpeedup` times as fast as `reference`, for
/// the rows with arguments `args` (every row of `ours` when empty).
bool speedupTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                   double minSpeedup, const std::string& args = {});

/// Declares that every row of `ours` must take at most `maxNs` nanoseconds.
bool absoluteTarget(const std::string& figure, const std::string& ours, double maxNs);

/// Declares that `ours` must be at least `minShare` times as much faster than `reference`
/// as the bare limit is, for every row of `ours`: for a reference whose gap to the limit
/// is the target, where no fixed speed-up holds for the work that every row shares.
bool limitSpeedupTarget(const std::string& figure, const std::string& ours,
                        const std::string& reference, double minShare);

/// Declares that every row of `ours` must hold at most `maxBytes` of heap per item (rows
/// that report `heapPerItem`).
bool heapTarget(const std::string& figure, const std::string& ours, double maxBytes);

/// Declares that the time per item of `ours` at its largest arguments (its last registered
/// row) must be at most `maxRatio` times its time at the smallest (the first row): cost
/// that grows with the work, not faster. Rows report time per item through `perItem`, or
/// heap per item through `heapPerItem`, which is then what is compared.
bool growthTarget(const std::string& figure, const std::string& ours, double maxRatio);

/// Asks the table to show how much of `whole`'s time `part` takes (same arguments).
bool share(const std::string& figure, const std::string& part, const std::string& whole);

/// Name of the counter by which a benchmark divides its time per iteration, so that the
/// table shows the time per item (for example per node).
inline constexpr const char* perItem = "per_item";

/// Name of the counter that gives the bytes each item carries: the table then lists the
/// row's throughput in items and bytes per second as well.
inline constexpr const char* bytesPerItem = "bytes_per_item";

/// Name of the counter that gives the heap in bytes that each item holds, as the
/// allocator counts it: the row then shows these bytes instead of a time, and ratios
/// between such rows compare them.
inline constexpr const char* heapPerItem = "heap_per_item";

#if defined(__linux__)
/// While it lives, the calling thread may run on `cpus` (when that holds any), and so may
/// the threads it starts; then it goes back to the processors it had.
class ScopedCpus {
public:
    explicit ScopedCpus(const cpu_set_t& cpus) {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        if (CPU_COUNT(&cpus) > 0)
            sched_setaffinity(0, sizeof cpus, &cpus);
    }
    ScopedCpus(const ScopedCpus&) = delete;
    ScopedCpus& operator=(const ScopedCpus&) = delete;
    ~ScopedCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

/// The processors the program was allowed when it started, before it kept to one.
const cpu_set_t& startingCpus();
#endif

/// While it lives, the calling thread may run on every processor the program was allowed
/// when it started, and so may the threads it starts. The bench keeps itself on one
/// processor; rows of two threads that must find their processors as a user's threads do
/// (the queue's) run inside one. Elsewhere than on Linux it does nothing.
class StartingCpus {
public:
    StartingCpus();
    StartingCpus(const StartingCpus&) = delete;
    StartingCpus& operator=(const StartingCpus&) = delete;
    ~StartingCpus();

    /// Lets the calling thread run on every processor the program started with, for
    /// threads made elsewhere (a thread pool's) that join a row.
    static void allow();

private:
#if defined(__linux__)
    ScopedCpus cpus_{startingCpus()};
#endif
};

/// Sends `std::cout` nowhere while it lives: some code under measurement prints progress
/// lines, which must not end up in the table.
class QuietCout {
public:
    QuietCout() : saved_(std::cout.rdbuf(&sink_)) {}
    QuietCout(const QuietCout&) = delete;
    QuietCout& operator=(const QuietCout&) = delete;
    ~QuietCout() { std::cout.rdbuf(saved_); }

private:
    struct Sink final : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    Sink sink_;
    std::streambuf* saved_;
};

}  // namespace bench
