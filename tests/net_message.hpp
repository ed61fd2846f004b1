#pragma once

// The messages the bridge's tests send between processes: each one's bytes tell its
// number (or the time it was made), so a receiver checks order and contents (or ages)
// without a copy of what was sent.

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <nb/net.hpp>
#include <nb/timing.hpp>

namespace test {

/// Message `index` of `size` bytes (at least its number's text): "#INDEX;" and then a
/// pattern that depends on the index.
inline std::string netMessage(long index, std::size_t size) {
    std::string text = "#" + std::to_string(index) + ";";
    for (std::size_t i = text.size(); i < size; ++i)
        text.push_back(static_cast<char>('a' + (index + static_cast<long>(i)) % 26));
    return text;
}

/// A message "LABEL;STAMP" whose origin time is STAMP, the time its sender records as it
/// makes it: a receiver computes the true age from the text alone.
inline std::shared_ptr<nb::Message<std::string>> stampedMessage(const std::string& label) {
    const long long stamp = nb::timestamp_us();
    auto msg = nb::makeMessage(label + ";" + std::to_string(stamp));
    msg->setOriginUs(stamp);
    return msg;
}

/// The STAMP of a `stampedMessage`'s text.
inline long long stampOf(const std::string& text) {
    return std::atoll(text.c_str() + text.rfind(';') + 1);
}

/// Sends `count` stamped messages "#I;STAMP", each held 1 to 4 ms after its stamp before
/// it goes: ages of milliseconds that only the sender's stamp knows.
inline void sendStampedBurst(nb::net::PublisherBase& publisher, long count) {
    for (long i = 0; i < count; ++i) {
        auto msg = stampedMessage("#" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 4));
        publisher.publish(msg);
    }
}

}  // namespace test
