// The library's console lines: one sink for all of them, standard output by default.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nb/nb.hpp"

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using namespace std::chrono_literals;

// Collects the lines a sink receives; restores standard output when it goes.
class Lines {
public:
    // The lambda captures this and may run on a queue's thread while the test thread polls size(),
    // so both sides take mutex_. The object must stay at one address for as long as the sink is
    // installed.
    Lines() {
        nb::setConsoleSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // A copy's destructor would remove the sink while the original still expected lines.
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    // The destructor body runs before the members are destroyed, so the sink is replaced while
    // mutex_ and lines_ still exist.
    ~Lines() { nb::setConsoleSink({}); }

    // Returns the collected lines and leaves an empty list in one step under the lock, so each
    // block of the test compares only what was printed since the previous take().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }
    // Polls without consuming, so a wait on the count can be followed by a take() of the same
    // lines.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

using test::eventually;

using Strings = std::vector<std::string>;

// Every kind of line the library prints reaches the sink, unchanged and without its line
// end, and none of them reaches standard output.
TEST(Console, EveryLibraryLineGoesToTheSink) {
    test::Watchdog watchdog("the console lines");
    test::CoutCapture cout;
    test::TempDir dir;
    Lines lines;
    {
        SCOPED_TRACE("the application's lines, a config file written and read back");
        const std::string config = dir / "settings.json";
        // The first run finds no file and writes one, the second reads it back. The lines of both
        // runs are taken together after the loop.
        for (int run = 0; run < 2; ++run) {
            auto root = std::make_unique<nb::NodeBase>();
            root->addProperty("rate", std::make_unique<nb::Property<int>>(5));
            static const char* const argv[] = {"console_test", nullptr};
            nb::Application app(1, argv, std::move(root), config);
            app.run();
            app.quit();
        }
        const Strings got = lines.take();
        const Strings first = {"load properties", "config file not found",
                               "writing config file " + config + "...",
                               "State changed: uninitialized -> initializing"};
        // Guards the begin() + 4 below: with fewer than four lines that range would run past the
        // end.
        ASSERT_GE(got.size(), 8u);
        EXPECT_EQ(Strings(got.begin(), got.begin() + 4), first);
        // Searched for rather than indexed, because its position depends on how many lines the
        // first run printed.
        EXPECT_NE(std::find(got.begin(), got.end(), "loading config file " + config + "..."),
                  got.end());
        EXPECT_NE(std::find(got.begin(), got.end(), "State changed: running -> stopping"),
                  got.end());
    }
    {
        SCOPED_TRACE("a property the config file lacks");
        const std::string config = dir / "empty.json";
        test::writeFile(config, "{}");
        auto root = std::make_unique<nb::NodeBase>();
        root->addProperty("rate", std::make_unique<nb::Property<int>>(5));
        static const char* const argv[] = {"console_test", nullptr};
        { nb::Application app(1, argv, std::move(root), config); }
        // The application lived in its own scope, so the lines of its construction and of its
        // destruction have both arrived by now.
        const Strings got = lines.take();
        EXPECT_NE(
            std::find(got.begin(), got.end(), "failed to read property \"rate\" from config file"),
            got.end());
    }
    {
        SCOPED_TRACE("a subscriber's exception, sent directly and through a queue");
        test::Output output;
        output.setName("out");
        output.subscribe(
            [](const std::shared_ptr<nb::MessageBase>&) { throw std::runtime_error("boom"); });
        output.send(nb::makeMessage(1));
        // Compared straight after send() without waiting, which relies on the output calling its
        // subscriber on the sending thread.
        EXPECT_EQ(lines.take(), Strings{"Output out: Exception occured: boom"});

        nb::Queue<int> queue;
        nb::OutputBase& out = *queue.outputs().at("out");
        out.setName("queued");
        // An int has no what() text, so this takes the other path from the runtime_error above and
        // must be reported as an unknown exception.
        out.subscribe([](const std::shared_ptr<nb::MessageBase>&) { throw 42; });
        ASSERT_TRUE(queue.start());
        queue.push(nb::makeMessage(1));
        // The queue delivers on another thread, so the line has to be waited for. Taking the lines
        // after stop() also shows that no second one followed.
        ASSERT_TRUE(eventually([&] { return lines.size() == 1; }));
        queue.stop();
        EXPECT_EQ(lines.take(), Strings{"Output queued: Exception occured: unknown exception"});
    }
    {
        SCOPED_TRACE("the pool's statistics");
        {
            // The block is declared after the pool and so is released first. That is why the
            // statistics expected below show one block of 16 bytes with locked at 0.
            nb::MemoryPool<> pool;
            auto block = pool.acquire(16);
        }
        EXPECT_EQ(lines.take(), (Strings{"mem pool statistics:", "size: 1",
                                         "=========================", "block[0]", "  size:   16",
                                         "  locked: 0"}));
    }
    EXPECT_EQ(cout.text(), "");
}

// Without a sink, or after an empty one, the lines go to standard output as they always
// did; a sink that throws loses its line and nothing else.
TEST(Console, StandardOutputByDefaultAndASinkThatThrows) {
    test::CoutCapture cout;
    nb::writeConsoleLine("first");
    EXPECT_EQ(cout.take(), "first\n");

    int calls = 0;
    nb::setConsoleSink([&](const std::string& line) {
        if (++calls == 1)
            throw std::runtime_error("cannot write " + line);
    });
    EXPECT_NO_THROW(nb::writeConsoleLine("lost"));
    EXPECT_NO_THROW(nb::writeConsoleLine("taken"));
    // A count of 2 shows that the sink stayed installed after it threw on the first call.
    EXPECT_EQ(calls, 2);
    nb::setConsoleSink({});
    nb::writeConsoleLine("last");
    // Only "last" is expected, so neither the lost line nor the taken one fell back to standard
    // output.
    EXPECT_EQ(cout.take(), "last\n");
}

// Lines printed on many threads at once reach a sink one call at a time, each whole: a
// sink needs no lock of its own.
TEST(Console, LinesFromManyThreadsComeOneAtATime) {
    test::Watchdog watchdog("lines from many threads");
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::string> got;  // no lock: the console serialises the calls
    nb::setConsoleSink([&](const std::string& line) {
        // fetch_add returns the count before this call, so anything but 0 means another thread is
        // still in the sink. The yield below widens the window in which an overlap would show.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        got.push_back(line);
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                nb::writeConsoleLine("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The sink refers to locals of this test, so it has to be removed before they go out of scope.
    nb::setConsoleSink({});
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    // next[t] is the line number due from thread t. The threads may interleave in any way, but
    // each one's own lines must come in order.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : got) {
        const int t = std::stoi(line.substr(7));
        ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]));
        ++next[t];
    }
}

}  // namespace
