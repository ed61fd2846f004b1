#pragma once

// The messages the bridge's tests send between processes: each one's bytes tell its
// number, so a receiver checks order and contents without a copy of what was sent.

#include <cstddef>
#include <string>

namespace test {

/// Message `index` of `size` bytes (at least its number's text): "#INDEX;" and then a
/// pattern that depends on the index.
inline std::string netMessage(long index, std::size_t size) {
    std::string text = "#" + std::to_string(index) + ";";
    for (std::size_t i = text.size(); i < size; ++i)
        text.push_back(static_cast<char>('a' + (index + static_cast<long>(i)) % 26));
    return text;
}

}  // namespace test
