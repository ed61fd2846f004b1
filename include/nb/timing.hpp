#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "nb/export.hpp"

namespace nb {

namespace detail {
template <typename T>
[[noreturn]] void throwConversion(const std::string& text) {
    throw std::invalid_argument("cannot convert \"" + text + "\" to " +
                                (std::is_same_v<T, bool>       ? "bool"
                                 : std::is_floating_point_v<T> ? "a floating-point number"
                                 : std::is_unsigned_v<T>       ? "an unsigned integer"
                                                               : "an integer"));
}
}  // namespace detail

/// The text of a value. Defined here for `bool` ("true"/"false"), integers and floating
/// point (shortest text that reads back to the same value); the library exports the
/// `std::string` specialisation, the identity.
template <typename T>
std::string toString(const T& value) {
    static_assert(std::is_arithmetic_v<T>, "nb::toString: specialise it for this type");
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        return std::string(buf, res.ptr);
    }
}

/// The value of a text; the counterpart of `toString`. Throws `std::invalid_argument`
/// ("cannot convert "TEXT" to ...") for text that is not a whole value of the type,
/// including out-of-range numbers. `bool` accepts true/false and 1/0.
template <typename T>
T fromString(const std::string& text) {
    static_assert(std::is_arithmetic_v<T>, "nb::fromString: specialise it for this type");
    if constexpr (std::is_same_v<T, bool>) {
        if (text == "true" || text == "1")
            return true;
        if (text == "false" || text == "0")
            return false;
        detail::throwConversion<T>(text);
    } else {
        T value{};
        const char* first = text.data();
        const char* last = first + text.size();
        // from_chars refuses a leading '+', which people type on command lines.
        if (last - first > 1 && first[0] == '+' && first[1] != '-')
            ++first;
        auto res = std::from_chars(first, last, value);
        if (res.ec != std::errc() || res.ptr != last || first == last) {
            detail::throwConversion<T>(text);
        }
        return value;
    }
}

/// Identity.
template <>
NB_API std::string toString<std::string>(const std::string& value);
/// Identity.
template <>
NB_API std::string fromString<std::string>(const std::string& text);

/// Thread-safe meter of how often something happens (frames, messages, calls), over the
/// last `windowSize` occurrences. The storage of the window grows while it fills and is
/// then reused, so that a full window records an event without allocating. Neither
/// copyable nor movable.
class NB_API FpsCounter {
public:
    /// Empty window keeping at most `windowSize` time points.
    explicit FpsCounter(std::size_t windowSize = 5);
    FpsCounter(const FpsCounter&) = delete;
    FpsCounter& operator=(const FpsCounter&) = delete;
    ~FpsCounter();

    /// Records one event now (monotonic clock) and returns the rate over the window in
    /// events per second: (n - 1) / (newest - oldest) for the n time points kept, 0 while
    /// fewer than two are kept (always with a window of 0 or 1), positive infinity when
    /// the newest and oldest fall on the same clock tick.
    float trigger();
    /// Forgets every time point and releases their storage; the window size stays.
    void reset();

private:
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

    // The events that fill the ring up to `windowSize`; kept out of the steady path.
    [[gnu::cold, gnu::noinline]] float fill(TimePoint now);

    // A ring of the last points: it grows up to `windowSize` and is then overwritten in
    // place, so that a full window costs one store per event.
    std::vector<TimePoint> ring;
    std::size_t next = 0;  // once the ring is full: where the oldest point is
    const std::size_t windowSize;
    std::mutex mutex;
};

/// Wall-clock (system clock) time as whole microseconds since 1970-01-01 00:00:00 UTC,
/// truncated toward zero. Follows adjustments of the clock.
NB_API long long timestamp_us();

/// `value` in decimal, padded on the left with '0' to at least `width` characters; the
/// padding goes before the sign ("00-42" for -42 and 5) and a longer number is not cut.
NB_API std::string numToStr(int value, std::size_t width);

}  // namespace nb
