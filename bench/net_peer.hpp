#pragma once

// What the network rows and their peer process share: the peer's name and command lines,
// the message sizes, and the payload types of the bridge's rows.
//
// The peer is started as `nubelo-bench-peer VARIANT SIZE ENDPOINT` (VARIANT "raw",
// "nocopy": raw without copying the payload, or "ours"), binds a publisher at ENDPOINT
// and writes "ready ENDPOINT" with the endpoint it got (the port ZeroMQ chose). Then it
// reads one command a line on standard input and answers each on standard output: "warm"
// sends one warm-up message ("ok"); "burst N" sends N counted messages ("done DROPPED NS":
// the messages its publisher dropped so far, and the nanoseconds the N sends took). It
// ends at the end of its input, and with the process that started it.
//
// The first byte of every payload tells a warm-up message from a counted one, so that a
// late warm-up message never counts.

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#if defined(NB_BENCH_NET)
#include <nb/net.hpp>

#include "frame_codec.hpp"  // the example pipeline's frames, their pixels lent without a copy
#endif

namespace netbench {

inline constexpr const char* kPeerName = "nubelo-bench-peer";

/// Lets the calling thread run on every processor. The bench keeps itself on one, and the
/// threads and processes it starts inherit that; the network rows' sender, receiver and
/// ZeroMQ's threads need processors of their own.
inline void runOnEveryCpu() {
    cpu_set_t all;
    CPU_ZERO(&all);
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count && i < CPU_SETSIZE; ++i)
        CPU_SET(i, &all);
    sched_setaffinity(0, sizeof all, &all);
}

inline constexpr std::size_t kSmall = 64;
inline constexpr std::size_t kLarge = std::size_t{1} << 20;

/// Messages that may wait at each end: more than a burst, so a counted run loses nothing.
inline constexpr int kHwm = 50000;

inline constexpr unsigned char kWarm = 'w';
inline constexpr unsigned char kCounted = 'c';

/// The bridge's small message: a plain 64-byte struct, carried by the built-in codec of
/// trivially copyable types.
struct Small {
    unsigned char kind = kCounted;
    unsigned char pad[7] = {};
    std::uint64_t sequence = 0;
    unsigned char bytes[48] = {};
};
static_assert(sizeof(Small) == kSmall, "the small message is 64 bytes");

inline unsigned char kindOf(const Small& m) {
    return m.kind;
}

#if defined(NB_BENCH_NET)
/// The bridge's large message is the example's frame: kFrameSide x kFrameSide pixels of
/// one byte, 1 MiB, sent by the example's codec. Its first pixel tells its kind.
inline constexpr int kFrameSide = 1024;
static_assert(std::size_t{kFrameSide} * kFrameSide == kLarge, "a frame's pixels are 1 MiB");

inline unsigned char kindOf(const pipeline::Frame& m) {
    return m.pixels != nullptr && m.pixels->size() > 0
               ? static_cast<unsigned char>(m.pixels->data()[0])
               : 0;
}
#endif

}  // namespace netbench

#if defined(NB_BENCH_NET)
NB_DECLARE_TYPE_NAME(netbench::Small);
#endif
