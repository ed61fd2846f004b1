#pragma once

// The frame head's layout, shared by the publisher and the frame check.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nb::net::detail {

// After the topic and its zero byte: the magic with the layout's version in its last byte.
inline constexpr char kMagic[4] = {'n', 'b', 'm', '\x01'};
// After the type name: codec version (4), run (8), sequence (8), payload size (8).
inline constexpr std::size_t kHeadTailSize = 28;

// The head up to the run, the same for every message of one run.
std::string headPrefix(const std::string& topic, const std::string& typeName,
                       std::uint32_t codecVersion, std::uint64_t run);
// Appends the sequence number and the payload size, which end the head.
void appendHeadTail(std::string& head, std::uint64_t sequence, std::uint64_t payloadSize);

}  // namespace nb::net::detail
