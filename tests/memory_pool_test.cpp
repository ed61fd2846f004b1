#include "nb/memory_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

using AllocationLog = test::AllocationRecord;

AllocationLog& allocationLog() {
    static AllocationLog log;
    return log;
}

template <typename T>
using LoggingAllocator = test::RecordingAllocator<T, allocationLog>;

using LoggedPool = nb::MemoryPool<LoggingAllocator<char>>;

class MemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& log = allocationLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        log.live.clear();
        log.freedSizes.clear();
        log.sizeMismatches = 0;
    }
    static std::size_t liveAllocations() {
        std::lock_guard<std::mutex> lock(allocationLog().mutex);
        return allocationLog().live.size();
    }
};

template <typename Pool>
std::vector<std::size_t> sizesOf(const Pool& pool) {
    std::vector<std::size_t> sizes;
    for (const auto& info : pool.snapshot())
        sizes.push_back(info.size);
    return sizes;
}

const std::string twoBlockReport =
    "mem pool statistics:\n"
    "size: 2\n"
    "=========================\n"
    "block[0]\n"
    "  size:   1024\n"
    "  locked: 1\n"
    "block[1]\n"
    "  size:   4096\n"
    "  locked: 0\n";

// --- hand-out and give-back ------------------------------------------------------------

TEST_F(MemoryPoolTest, RequestTakesSmallestUnlockedBlockUpToTwiceItsSize) {
    LoggedPool pool;
    {
        auto a = pool.acquire(1000);
        auto b = pool.acquire(4000);
        auto c = pool.acquire(1500);
        EXPECT_EQ(a.size(), 1000u);
        EXPECT_EQ(liveAllocations(), 3u);
    }
    ASSERT_THAT(sizesOf(pool), ::testing::ElementsAre(1000, 4000, 1500));

    auto first = pool.acquire(1000);   // 1000 and 1500 fit; the smaller wins
    auto second = pool.acquire(1000);  // 1500 is the only one left that fits
    auto third = pool.acquire(1000);   // 4000 is more than twice 1000: a new block
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(second.size(), 1500u);
    EXPECT_EQ(third.size(), 1000u);
    auto big = pool.acquire(2000);  // 4000 is exactly twice 2000
    EXPECT_EQ(big.size(), 4000u);

    EXPECT_THAT(sizesOf(pool), ::testing::ElementsAre(1000, 4000, 1500, 1000));
    EXPECT_EQ(liveAllocations(), 4u);
    for (const auto& info : pool.snapshot())
        EXPECT_TRUE(info.locked);
}

// A long random run of takes and give-backs against a plain scan of the rule: the first
// joined of the smallest unlocked blocks in [N, 2N], else a new block at the end. The
// sizes repeat and sit on both bounds, so ties and limits come up often.
TEST_F(MemoryPoolTest, HandOutsFollowTheBestFitRuleOverAnyHistory) {
    struct Record {
        const char* data;
        std::size_t size;
        bool locked;
    };
    LoggedPool pool;
    pool.setMaxAge(1u << 30);   // no block ages out during the run
    std::vector<Record> model;  // in the order of joining
    std::vector<char*> held;
    std::mt19937 random(7);
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 8, 15, 16, 17, 32, 33, 64};
    for (int step = 0; step < 4000; ++step) {
        if (held.empty() || random() % 5 < 3) {
            const std::size_t request = sizes[random() % 12];
            const std::size_t want = std::max<std::size_t>(request, 1);
            Record* best = nullptr;
            for (Record& r : model) {
                if (!r.locked && r.size >= want && r.size <= 2 * want &&
                    (best == nullptr || r.size < best->size))
                    best = &r;
            }
            const auto [data, size] = pool.acquireRaw(request);
            if (best != nullptr) {
                ASSERT_EQ(data, best->data) << "step " << step << ", " << want << " bytes";
                best->locked = true;
            } else {
                ASSERT_EQ(size, want) << "step " << step;
                model.push_back({data, size, true});
            }
            held.push_back(data);
        } else {
            const std::size_t pick = random() % held.size();
            pool.giveBack(held[pick]);
            for (Record& r : model) {
                if (r.data == held[pick])
                    r.locked = false;
            }
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        if (step % 100 == 0) {
            const auto infos = pool.snapshot();
            ASSERT_EQ(infos.size(), model.size());
            for (std::size_t i = 0; i < infos.size(); ++i) {
                EXPECT_EQ(infos[i].data, model[i].data) << "block " << i;
                EXPECT_EQ(infos[i].locked, model[i].locked) << "block " << i;
            }
        }
    }
    EXPECT_GT(model.size(), 20u);  // the run met both outcomes many times
    EXPECT_EQ(liveAllocations(), model.size());
}

TEST_F(MemoryPoolTest, HandleGivesBackOnDestructionAndMovesOwnership) {
    LoggedPool pool;
    auto handle = pool.acquire(64);
    char* data = handle.data();
    ASSERT_NE(data, nullptr);
    std::memset(data, 0x5a, handle.size());

    LoggedPool::Handle moved = std::move(handle);
    EXPECT_FALSE(handle);
    EXPECT_EQ(handle.data(), nullptr);
    EXPECT_EQ(moved.data(), data);
    EXPECT_TRUE(pool.snapshot().at(0).locked);

    LoggedPool::Handle other = pool.acquire(64);  // the first block is locked: a new one
    EXPECT_NE(other.data(), data);
    other = std::move(moved);  // gives back other's block, takes over the first
    EXPECT_EQ(other.data(), data);
    auto infos = pool.snapshot();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_TRUE(infos[0].locked);
    EXPECT_FALSE(infos[1].locked);

    other.reset();
    EXPECT_FALSE(other);
    EXPECT_FALSE(pool.snapshot().at(0).locked);
    EXPECT_EQ(pool.acquire(64).data(), data);  // reused, not allocated again
    EXPECT_EQ(liveAllocations(), 2u);
}

TEST_F(MemoryPoolTest, RawPairStaysLockedUntilGivenBack) {
    LoggedPool pool;
    auto [data, size] = pool.acquireRaw(100);
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(pool.snapshot().at(0).locked);

    auto handle = pool.acquire(100);
    auto released = handle.release();
    EXPECT_FALSE(handle);
    handle = {};  // an empty handle gives nothing back
    EXPECT_TRUE(pool.snapshot().at(1).locked);

    pool.giveBack(data);
    pool.giveBack(released.first);
    for (const auto& info : pool.snapshot())
        EXPECT_FALSE(info.locked);
}

TEST_F(MemoryPoolTest, GiveBackRefusesForeignAndRepeatedPointers) {
    LoggedPool pool;
    auto [data, size] = pool.acquireRaw(32);
    char foreign[32];
    EXPECT_THROW(pool.giveBack(foreign), std::invalid_argument);
    EXPECT_THROW(pool.giveBack(nullptr), std::invalid_argument);
    EXPECT_THROW(pool.giveBack(data + 1), std::invalid_argument);
    EXPECT_TRUE(pool.snapshot().at(0).locked);

    pool.giveBack(data);
    EXPECT_THROW(pool.giveBack(data), std::invalid_argument);
    auto infos = pool.snapshot();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].size, size);
    EXPECT_FALSE(infos[0].locked);
}

TEST_F(MemoryPoolTest, ZeroByteRequestsGetBlocksOfTheirOwn) {
    LoggedPool pool;
    auto a = pool.acquire(0);
    auto b = pool.acquire(0);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.data(), b.data());
    EXPECT_GE(a.size(), 1u);
}

TEST_F(MemoryPoolTest, NewBlocksTakeThePoolsMaxAgeSetting) {
    LoggedPool pool;
    EXPECT_EQ(pool.maxAge(), LoggedPool::defaultMaxAge);
    auto a = pool.acquire(10);
    pool.setMaxAge(3);
    auto b = pool.acquire(10);
    EXPECT_EQ(pool.maxAge(), 3u);
    auto infos = pool.snapshot();
    EXPECT_EQ(infos.at(0).maxAge, LoggedPool::defaultMaxAge);
    EXPECT_EQ(infos.at(1).maxAge, 3u);
}

// --- ageing ----------------------------------------------------------------------------

template <typename Pool>
const typename Pool::BlockInfo* find(const std::vector<typename Pool::BlockInfo>& infos,
                                     const char* data) {
    for (const auto& info : infos) {
        if (info.data == data)
            return &info;
    }
    return nullptr;
}

TEST_F(MemoryPoolTest, AgeingFreesBlocksUnlockedPastTheirMaxAgeAndKeepsTheRest) {
    LoggedPool pool;
    pool.setMaxAge(0);
    char* a = pool.acquireRaw(100).first;
    pool.setMaxAge(2);
    char* b = pool.acquireRaw(200).first;
    pool.setMaxAge(0);
    char* locked = pool.acquireRaw(300).first;  // stays locked throughout
    char* d = pool.acquireRaw(400).first;
    pool.setMaxAge(1000);
    char* e = pool.acquireRaw(500).first;
    for (char* p : {a, b, d, e})
        pool.giveBack(p);

    // maxAge 0: gone after the first pass that finds them unlocked.
    const auto deadline = Clock::now() + seconds(10);
    std::vector<LoggedPool::BlockInfo> infos;
    do {
        std::this_thread::sleep_for(milliseconds(10));
        infos = pool.snapshot();
    } while (infos.size() > 3 && Clock::now() < deadline);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].data, b);
    EXPECT_EQ(infos[0].size, 200u);
    EXPECT_EQ(infos[0].maxAge, 2u);
    EXPECT_FALSE(infos[0].locked);
    EXPECT_EQ(infos[1].data, locked);
    EXPECT_EQ(infos[1].size, 300u);
    EXPECT_TRUE(infos[1].locked);
    EXPECT_EQ(infos[1].age, 0u);
    EXPECT_EQ(infos[2].data, e);
    EXPECT_EQ(infos[2].size, 500u);
    EXPECT_EQ(infos[2].maxAge, 1000u);

    // maxAge 2: survives two passes, freed by the third.
    std::uint64_t oldestSeen = 0;
    while (Clock::now() < deadline) {
        infos = pool.snapshot();
        const auto* block = find<LoggedPool>(infos, b);
        if (block == nullptr)
            break;
        oldestSeen = std::max(oldestSeen, block->age);
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(find<LoggedPool>(infos, b), nullptr);
    EXPECT_EQ(oldestSeen, 2u);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].data, locked);
    EXPECT_EQ(infos[0].age, 0u);
    EXPECT_GE(infos[1].age, 3u);

    // Handing a block out again and giving it back starts its age afresh.
    auto again = pool.acquire(500);
    EXPECT_EQ(again.data(), e);
    again.reset();
    EXPECT_EQ(find<LoggedPool>(pool.snapshot(), e)->age, 0u);

    // The freed blocks are gone from every index: requests of their sizes get new blocks.
    auto small = pool.acquire(100);
    auto middle = pool.acquire(200);
    infos = pool.snapshot();
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[2].data, small.data());
    EXPECT_EQ(infos[3].data, middle.data());
    EXPECT_TRUE(infos[2].locked && infos[3].locked);

    std::lock_guard<std::mutex> lock(allocationLog().mutex);
    EXPECT_EQ(allocationLog().sizeMismatches, 0u);
    EXPECT_THAT(allocationLog().freedSizes, ::testing::UnorderedElementsAre(100, 400, 200));
}

// --- threads ---------------------------------------------------------------------------

bool filledWith(const char* data, std::size_t size, char mark) {
    return std::count(data, data + size, mark) == static_cast<std::ptrdiff_t>(size);
}

TEST_F(MemoryPoolTest, ThreadsShareBlocksWhileTheAgeingThreadFreesThem) {
    nb::MemoryPool<> pool;
    pool.setMaxAge(0);  // every pass frees whatever is unlocked
    std::atomic<bool> failed{false};
    const auto stop = Clock::now() + milliseconds(2500);  // at least two ageing passes

    auto work = [&](int id) {
        const std::size_t sizes[] = {64, 100, 128, 1000, 1500, 4096};
        const auto mark = static_cast<char>(id + 1);
        for (unsigned i = 0; Clock::now() < stop; ++i) {
            const std::size_t want = sizes[(i + static_cast<unsigned>(id)) % 6];
            // Fill the whole block and check it afterwards: a block handed out twice would
            // be overwritten, a freed one would be reported by the sanitizer.
            if (i % 2 == 0) {
                auto handle = pool.acquire(want);
                std::memset(handle.data(), mark, handle.size());
                std::this_thread::yield();
                if (!filledWith(handle.data(), handle.size(), mark))
                    failed = true;
            } else {
                auto [data, size] = pool.acquireRaw(want);
                if (size < want || size > 2 * want)
                    failed = true;
                std::memset(data, mark, size);
                std::this_thread::yield();
                if (!filledWith(data, size, mark))
                    failed = true;
                pool.giveBack(data);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id)
        threads.emplace_back(work, id);
    for (auto& t : threads)
        t.join();

    EXPECT_FALSE(failed);
    for (const auto& info : pool.snapshot())
        EXPECT_FALSE(info.locked);
}

// --- report and process-wide pool -------------------------------------------------------

TEST_F(MemoryPoolTest, DestructionReportsEveryBlockThenFreesLockedOnesToo) {
    {
        ::testing::internal::CaptureStdout();
        { LoggedPool empty; }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "mem pool statistics:\nsize: 0\n=========================\n");
    }
    auto pool = std::make_unique<LoggedPool>();
    static_cast<void>(pool->acquireRaw(1024));  // never given back
    pool->giveBack(pool->acquireRaw(4096).first);
    ::testing::internal::CaptureStdout();
    pool.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), twoBlockReport);
    EXPECT_EQ(liveAllocations(), 0u);
    EXPECT_EQ(allocationLog().sizeMismatches, 0u);
}

// The ageing thread waits a second between passes; the destructor must end that wait, not
// sit it out. A thread that sat it out makes one more pass before it sees the pool going, and
// that pass, not the destructor, frees a block given back just before. Each try starts right
// after a pass, a second before the next is due; a few tries keep a stall of a busy machine
// from failing the test.
TEST_F(MemoryPoolTest, DestructionEndsTheAgeingThreadsWaitAtOnce) {
    const auto self = std::this_thread::get_id();
    bool freedByAPass = true;
    for (int i = 0; i < 3 && freedByAPass; ++i) {
        auto pool = std::make_unique<LoggedPool>();
        pool->setMaxAge(0);  // a pass frees whatever is unlocked
        pool->giveBack(pool->acquireRaw(64).first);
        const auto deadline = Clock::now() + seconds(30);
        while (!pool->snapshot().empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_TRUE(pool->snapshot().empty());

        char* last = pool->acquireRaw(64).first;
        std::thread::id freedOn;
        {
            std::lock_guard<std::mutex> lock(allocationLog().mutex);
            allocationLog().onFree = [&](const char* key) {
                if (key == last)
                    freedOn = std::this_thread::get_id();
            };
        }
        pool->giveBack(last);
        ::testing::internal::CaptureStdout();
        pool.reset();
        static_cast<void>(::testing::internal::GetCapturedStdout());
        {
            std::lock_guard<std::mutex> lock(allocationLog().mutex);
            allocationLog().onFree = nullptr;
        }
        freedByAPass = freedOn != self;
    }
    EXPECT_FALSE(freedByAPass) << "the ageing thread made a pass after the destructor began";
    EXPECT_EQ(liveAllocations(), 0u);
}

// The process-wide pool must be fresh in the child, so each of these runs in a re-executed
// copy of this program.
class GlobalMemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void reportAtExitChild() {
    // The death test sees the child's standard error; send the report there.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto& pool = nb::globalMemoryPool();
    static_cast<void>(pool.acquireRaw(1024));
    pool.giveBack(pool.acquireRaw(4096).first);
    std::exit(0);
}

TEST_F(GlobalMemoryPoolTest, ReportsItsBlocksAtProcessExit) {
    EXPECT_EXIT(reportAtExitChild(), ::testing::ExitedWithCode(0),
                ::testing::StrEq(twoBlockReport));
}

std::size_t threadCount() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++n;
        }
        ::closedir(dir);
    }
    return n;
}

[[noreturn]] void concurrentFirstCallsChild() {
    std::thread([] {}).join();  // lets a runtime start its helper threads beforehand
    // A thread just joined can stay listed for a moment: count once the listing is still.
    std::size_t before = threadCount();
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = threadCount();
        if (now == before)
            break;
        before = now;
    }
    std::atomic<int> ready{0};
    nb::MemoryPool<>* seen[2] = {nullptr, nullptr};
    auto call = [&](int i) {
        ++ready;
        while (ready < 2) {
        }
        seen[i] = &nb::globalMemoryPool();
    };
    std::thread t0(call, 0), t1(call, 1);
    t0.join();
    t1.join();
    const bool one = seen[0] != nullptr && seen[0] == seen[1] && seen[0] == &nb::globalMemoryPool();
    bool oneThread = false;
    for (int i = 0; i < 500 && !oneThread; ++i) {  // the two callers may still be listed
        oneThread = threadCount() == before + 1;
        if (!oneThread)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cerr << (one ? "same pool" : "different pools") << ", "
              << (oneThread ? "one ageing thread" : "thread count off") << std::endl;
    std::exit(one && oneThread ? 0 : 1);
}

TEST_F(GlobalMemoryPoolTest, ConcurrentFirstCallsShareOnePoolAndOneThread) {
    EXPECT_EXIT(concurrentFirstCallsChild(), ::testing::ExitedWithCode(0),
                "same pool, one ageing thread");
}

}  // namespace
