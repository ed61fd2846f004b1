#pragma once

// The frame head's layout, shared by the publisher and the frame check.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nb/net.hpp"

namespace nb::net::detail {

// After the topic and its zero byte: the magic with the layout's version in its last byte.
inline constexpr char kMagic[4] = {'n', 'b', 'm', '\x02'};
// The layout before the origin time joined the head; still read, with an unknown origin.
inline constexpr char kFirstFormat = '\x01';
// After the type name: codec version (4), run (8), sequence (8), payload size (8), origin
// time (8).
inline constexpr std::size_t kHeadTailSize = 36;
// The same in the first layout, which ends at the payload size.
inline constexpr std::size_t kFirstHeadTailSize = 28;

// The head up to the run, the same for every message of one run.
std::string headPrefix(const std::string& topic, const std::string& typeName,
                       std::uint32_t codecVersion, std::uint64_t run);
// Appends the sequence number, the payload size and the origin time, which end the head.
void appendHeadTail(std::string& head, std::uint64_t sequence, std::uint64_t payloadSize,
                    long long originUs);
// The bytes that end the head: sequence number, payload size and origin time.
inline constexpr std::size_t kHeadEndSize = 24;

// `bytes` bytes of `value` at `out`, least significant first.
inline void storeLittle(unsigned char* out, std::uint64_t value, int bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // One store instead of eight on the hosts that are little-endian anyway.
    if (bytes == 8) {
        std::memcpy(out, &value, 8);
        return;
    }
#endif
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

// The value of `bytes` bytes at `in`, least significant first.
inline std::uint64_t loadLittle(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (bytes == 8) {
        std::memcpy(&value, in, 8);
        return value;
    }
#endif
    for (int i = 0; i < bytes; ++i)
        value |= std::uint64_t(in[i]) << (8 * i);
    return value;
}

// How the quick check decodes a payload: into a message of `pool` when there is a pooled
// step, else with `plain`.
struct QuickDecode {
    DecodeFunction plain = nullptr;
    PooledDecodeFunction pooled = nullptr;
    MessagePool* pool = nullptr;

    std::shared_ptr<MessageBase> operator()(Decoder& in) const {
        return pooled != nullptr ? pooled(in, *pool) : plain(in);
    }
};

// What a subscriber runs on every frame before `checkFrame`: the frame's head compared
// with `expected` (the bytes from the magic to the codec version, as `headPrefix` writes
// them for the subscriber's type), then its payload decoded. True with `run`, `sequence`
// and `message` for a good frame, the message carrying the head's origin time; false for
// any other (a frame of the first layout too), which `checkFrame` then names or takes.
// `payload` has room for `count` pieces.
bool quickCheck(const Decoder::Piece* parts, std::size_t count, const std::string& expected,
                const QuickDecode& decode, Decoder::Piece* payload, std::uint64_t& run,
                std::uint64_t& sequence, std::shared_ptr<MessageBase>& message);

}  // namespace nb::net::detail
