#include "nb/timing.hpp"

#include <algorithm>
#include <ios>
#include <utility>

namespace nb {

template <>
std::string toString<std::string>(const std::string& value) {
    return value;
}

template <>
std::string fromString<std::string>(const std::string& text) {
    return text;
}

FpsCounter::FpsCounter(std::size_t windowSize) : windowSize(windowSize) {}

FpsCounter::~FpsCounter() = default;

namespace {

// (n - 1) / (newest - oldest) in events per second. The intervals go through a signed
// integer: its conversion to double is one instruction, the unsigned one is not.
float rateOf(std::size_t points, std::chrono::nanoseconds span) {
    const auto intervals = static_cast<double>(static_cast<long long>(points - 1));
    return static_cast<float>(intervals / (static_cast<double>(span.count()) * 1e-9));
}

}  // namespace

float FpsCounter::trigger() {
    std::lock_guard<std::mutex> lock(mutex);
    const TimePoint now = std::chrono::steady_clock::now();
    const std::size_t n = ring.size();
    if (n != windowSize)
        return fill(now);
    if (n < 2)
        return 0.0f;
    // `now` replaces the oldest point; the one after it becomes the oldest. The newest
    // point is taken from the register rather than read back from the ring: that shortens
    // the chain that ends in the division.
    const std::size_t after = next + 1 == n ? 0 : next + 1;
    const TimePoint oldest = ring[after];
    ring[next] = now;
    next = after;
    return rateOf(n, now - oldest);
}

float FpsCounter::fill(TimePoint now) {
    const std::size_t n = ring.size() + 1;
    if (ring.size() == ring.capacity())
        ring.reserve(std::min(windowSize, std::max<std::size_t>(2 * ring.size(), 8)));
    ring.push_back(now);
    return n < 2 ? 0.0f : rateOf(n, now - ring.front());
}

void FpsCounter::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<TimePoint>().swap(ring);
    next = 0;
}

long long timestamp_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string numToStr(int value, std::size_t width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    // A stream takes its width as a signed std::streamsize; follow that conversion so that
    // even absurd widths give what the stream form gives.
    const auto streamWidth = static_cast<std::streamsize>(width);
    if (streamWidth <= static_cast<std::streamsize>(length))
        return std::string(digits, length);
    std::string result(static_cast<std::size_t>(streamWidth), '0');
    result.replace(result.size() - length, length, digits, length);
    return result;
}

}  // namespace nb
