#include "nb/timing.hpp"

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

float FpsCounter::trigger() {
    std::lock_guard<std::mutex> lock(mutex);
    const TimePoint now = std::chrono::steady_clock::now();
    timestamps.push_back(now);
    std::size_t n = timestamps.size();
    if (n > windowSize) {
        timestamps.pop_front();
        --n;
    }
    if (n < 2)
        return 0.0f;
    // The newest point is `now`: taking it from the register rather than reading it back
    // from the queue shortens the chain that ends in the division.
    const double span = static_cast<double>((now - timestamps.front()).count());
    return static_cast<float>(static_cast<double>(n - 1) / (span * 1e-9));
}

void FpsCounter::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<TimePoint>().swap(timestamps);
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
