#include "nb/timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- FpsCounter ------------------------------------------------------------------------

TEST(FpsCounter, WindowsBelowTwoAlwaysGiveZero) {
    for (std::size_t window : {0u, 1u}) {
        nb::FpsCounter counter(window);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(counter.trigger(), 0.0f) << "window " << window;
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
}

// The counter's own time points lie between the readings taken around the calls, so the
// span it sees is at least the sleep and at most the outer measurement.
TEST(FpsCounter, RateIsIntervalsOverTheSpanOfTheWindow) {
    nb::FpsCounter counter;
    counter.trigger();
    counter.trigger();
    counter.reset();

    const auto start = Clock::now();
    EXPECT_EQ(counter.trigger(), 0.0f);
    std::this_thread::sleep_for(milliseconds(100));
    const float two = counter.trigger();
    const double twoSpan = secondsSince(start);
    EXPECT_LE(two, 10.0f * 1.0001f);
    EXPECT_GE(two, 1.0 / twoSpan * 0.9999);

    std::this_thread::sleep_for(milliseconds(200));
    const float three = counter.trigger();
    const double threeSpan = secondsSince(start);
    EXPECT_LE(three, 2.0f / 0.3f * 1.0001f);
    EXPECT_GE(three, 2.0 / threeSpan * 0.9999);

    counter.reset();
    EXPECT_EQ(counter.trigger(), 0.0f);
}

TEST(FpsCounter, OnlyTheLastWindowOfTriggersCounts) {
    nb::FpsCounter counter(3);
    for (int i = 0; i < 20; ++i)
        counter.trigger();  // a burst at a very high rate
    const auto start = Clock::now();
    counter.trigger();
    std::this_thread::sleep_for(milliseconds(50));
    counter.trigger();
    std::this_thread::sleep_for(milliseconds(50));
    const float rate = counter.trigger();
    // Two intervals of at least 50 ms: 20 per second at most, whatever the burst was.
    EXPECT_LE(rate, 20.0f * 1.0001f);
    EXPECT_GE(rate, 2.0 / secondsSince(start) * 0.9999);
}

// Whatever the number of earlier events (the window filling up, or wrapped around at any
// point), the rate covers exactly the last `window` of them. The rates are bounded by the
// sleep from above and by the readings taken around the calls from below.
TEST(FpsCounter, RateCoversTheLastWindowWhereverTheRingStands) {
    for (std::size_t window : {2u, 3u, 5u}) {
        for (std::size_t earlier = 0; earlier < 2 * window; ++earlier) {
            nb::FpsCounter counter(window);
            for (std::size_t i = 0; i < earlier; ++i)
                counter.trigger();
            const auto start = Clock::now();
            counter.trigger();  // the one point before the pause
            std::this_thread::sleep_for(milliseconds(15));
            const auto resumed = Clock::now();
            for (std::size_t i = 1; i + 1 < window; ++i)
                counter.trigger();
            const float spanning = counter.trigger();  // the window still holds that point
            const double outer = secondsSince(start);
            const float after = counter.trigger();  // now it holds only later ones
            const double inner = secondsSince(resumed);
            const auto intervals = static_cast<double>(window - 1);
            EXPECT_LE(spanning, intervals / 0.015 * 1.0001) << window << ", " << earlier;
            EXPECT_GE(spanning, intervals / outer * 0.9999) << window << ", " << earlier;
            EXPECT_GE(after, intervals / inner * 0.9999) << window << ", " << earlier;
        }
    }
}

TEST(FpsCounter, ConcurrentTriggersSeeAConsistentWindow) {
    nb::FpsCounter counter(4);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const float rate = counter.trigger();
                if (std::isnan(rate) || rate < 0.0f)
                    ++bad[t];
                if (i % 500 == 0)
                    counter.reset();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// --- timestamp_us ----------------------------------------------------------------------

TEST(TimestampUs, IsSystemClockMicroseconds) {
    using namespace std::chrono;
    const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    const long long stamp = nb::timestamp_us();
    const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    EXPECT_LE(before.count(), stamp);
    EXPECT_LE(stamp, after.count());
}

// --- numToStr --------------------------------------------------------------------------

std::string streamForm(int value, std::size_t width) {
    std::ostringstream out;
    out << std::setfill('0') << std::setw(static_cast<int>(width)) << value;
    return out.str();
}

TEST(NumToStr, PadsWithZerosInFrontOfTheSign) {
    struct Case {
        int value;
        std::size_t width;
        const char* expected;
    };
    const Case cases[] = {
        {7, 3, "007"},
        {12345, 3, "12345"},
        {0, 0, "0"},
        {0, 4, "0000"},
        {-42, 5, "00-42"},
        {-42, 3, "-42"},
        {-5, 1, "-5"},
        {INT_MAX, 12, "002147483647"},
        {INT_MIN, 0, "-2147483648"},
        {INT_MIN, 13, "00-2147483648"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nb::numToStr(c.value, c.width), c.expected) << c.value << ", " << c.width;
    }
}

TEST(NumToStr, MatchesTheStreamForm) {
    const int values[] = {0, 1, -1, 9, 10, -10, 99, 100, 65535, -65536, INT_MAX, INT_MIN};
    for (int value : values) {
        for (std::size_t width = 0; width <= 14; ++width)
            EXPECT_EQ(nb::numToStr(value, width), streamForm(value, width))
                << value << ", " << width;
    }
}

// --- toString / fromString for std::string -------------------------------------------

TEST(StringConversion, IsTheIdentity) {
    const std::vector<std::string> texts = {"", " padded ", "a=b;c",
                                            std::string("nul\0inside", 10)};
    for (const std::string& text : texts) {
        EXPECT_EQ(nb::toString<std::string>(text), text);
        EXPECT_EQ(nb::fromString<std::string>(text), text);
    }
}

}  // namespace
