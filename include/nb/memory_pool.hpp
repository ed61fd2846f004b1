#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nb/console.hpp"
#include "nb/export.hpp"

namespace nb {

/// A pool of reusable byte blocks, so that large buffers are not allocated afresh for
/// every frame or message. A block taken from the pool is locked; a block given back
/// stays in the pool, unlocked, and its `age` grows by one every second (a background
/// thread owned by the pool does the ageing). A block that stays unlocked for more
/// seconds than its own `maxAge` is freed.
///
/// A request for N bytes is met by the smallest unlocked block of at least N and at most
/// 2N bytes (so a small request does not pin a huge block; among blocks of that size, the
/// one that joined the pool first), else by a new block of exactly N bytes. A request for
/// 0 bytes is served as one for 1 byte, so every block handed out has an address of its
/// own. Taking a block the pool holds and giving one back cost O(log n) for n blocks held.
///
/// `Allocator` is rebound to `char`; it must be default-constructible and always equal
/// (any instance frees what another allocated), as `std::allocator` is. It serves the
/// blocks' storage; the pool's own records use the standard allocator.
///
/// At destruction the pool writes its statistics as console lines (standard output unless
/// the host chose another sink, see nb/console.hpp):
/// "mem pool statistics:", "size: N", 25 "=", then per block "block[i]",
/// "  size:   BYTES" and "  locked: 0|1". The destructor wakes the ageing thread and joins
/// it at once, without waiting out its second. Every member is thread-safe.
template <typename Allocator = std::allocator<char>>
class MemoryPool {
    using ByteAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<char>;
    using Traits = std::allocator_traits<ByteAllocator>;
    static_assert(std::is_same_v<typename Traits::pointer, char*>,
                  "nb::MemoryPool needs an allocator with plain pointers");
    static_assert(Traits::is_always_equal::value,
                  "nb::MemoryPool needs an allocator whose instances are interchangeable");

public:
    /// `maxAge` that new blocks receive unless `setMaxAge` says otherwise: ten seconds
    /// unlocked, long enough to bridge a pause of a pipeline, short enough not to hold
    /// memory that nobody asks for any more.
    static constexpr std::uint64_t defaultMaxAge = 10;

    /// A copy of one block's record, as `snapshot()` reports it.
    struct BlockInfo {
        std::size_t size;      ///< bytes of storage
        const char* data;      ///< the storage
        bool locked;           ///< handed out right now
        std::uint64_t age;     ///< ageing passes that found it unlocked since its give-back
        std::uint64_t maxAge;  ///< freed once `age` exceeds this while unlocked
    };

    /// Owns one handed-out block and gives it back when destroyed. Movable, not copyable;
    /// an empty handle (default-constructed or moved from) owns nothing. The pool must
    /// outlive its handles.
    class Handle {
    public:
        /// Owns nothing.
        Handle() noexcept = default;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        /// Takes over `other`'s block; `other` is left empty.
        Handle(Handle&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)),
              data_(std::exchange(other.data_, nullptr)),
              size_(std::exchange(other.size_, 0)) {}
        /// Gives back the block held so far, then takes over `other`'s.
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                reset();
                pool_ = std::exchange(other.pool_, nullptr);
                data_ = std::exchange(other.data_, nullptr);
                size_ = std::exchange(other.size_, 0);
            }
            return *this;
        }
        /// Gives the block back.
        ~Handle() { reset(); }

        /// The block's storage, or null when empty.
        char* data() const noexcept { return data_; }
        /// The block's size in bytes: at least the number requested. 0 when empty.
        std::size_t size() const noexcept { return size_; }
        /// Whether the handle owns a block.
        explicit operator bool() const noexcept { return data_ != nullptr; }

        /// Gives the block back now; the handle is empty afterwards.
        void reset() noexcept {
            if (pool_ != nullptr) {
                pool_->unlockBlock(data_);
                pool_ = nullptr;
                data_ = nullptr;
                size_ = 0;
            }
        }
        /// Stops owning the block without giving it back: it stays locked until the caller
        /// passes the returned pointer to `giveBack`. Returns the storage and its size.
        [[nodiscard]] std::pair<char*, std::size_t> release() noexcept {
            pool_ = nullptr;
            return {std::exchange(data_, nullptr), std::exchange(size_, 0)};
        }

    private:
        friend class MemoryPool;
        Handle(MemoryPool* pool, std::pair<char*, std::size_t> block) noexcept
            : pool_(pool), data_(block.first), size_(block.second) {}

        MemoryPool* pool_ = nullptr;
        char* data_ = nullptr;
        std::size_t size_ = 0;
    };

    /// Empty pool; starts the ageing thread. Throws the thread's `std::system_error`
    /// when it cannot be started.
    MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;
    /// Writes the statistics report, joins the ageing thread and frees every block,
    /// locked ones too.
    ~MemoryPool();

    /// Hands out a block of at least `bytes` bytes, given back when the handle goes.
    /// Throws what the allocator throws when a new block is needed and cannot be had.
    [[nodiscard]] Handle acquire(std::size_t bytes) { return Handle(this, acquireRaw(bytes)); }
    /// As `acquire`, for callers that manage the block themselves: returns the storage and
    /// its size, and the block stays locked until the pointer is passed to `giveBack`.
    [[nodiscard]] std::pair<char*, std::size_t> acquireRaw(std::size_t bytes);
    /// Gives back a block from `acquireRaw` (or `Handle::release`): it is unlocked, its
    /// age starts again from 0 and it stays in the pool for reuse. Throws
    /// `std::invalid_argument` for a pointer that is not a locked block of this pool.
    void giveBack(char* data);

    /// Sets the `maxAge` that blocks created from now on receive (existing blocks keep
    /// theirs). The default is `defaultMaxAge`.
    void setMaxAge(std::uint64_t seconds);
    /// The `maxAge` that new blocks receive.
    std::uint64_t maxAge() const;

    /// Copies of the records of all blocks, in the order in which they joined the pool.
    std::vector<BlockInfo> snapshot() const;

private:
    struct Block;
    // Unlocked blocks by (size, order of joining): the first at or after (N, 0) is the
    // smallest block of at least N bytes, the earliest joined among equals.
    using FreeKey = std::pair<std::size_t, std::uint64_t>;
    using FreeIndex = std::map<FreeKey, Block*>;

    // One pooled block. Owns its storage. A locked block keeps its entry of the free index
    // detached, so that giving it back relinks the entry without allocating.
    struct Block {
        std::size_t size = 0;
        char* data = nullptr;
        bool locked = false;
        std::uint64_t age = 0;
        std::uint64_t maxAge = 0;
        std::uint64_t order = 0;  // when it joined the pool
        typename FreeIndex::node_type freeEntry;

        Block(std::size_t bytes, std::uint64_t limit)
            : size(bytes), data(allocate(bytes)), locked(true), maxAge(limit) {}
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() {
            ByteAllocator alloc;
            Traits::deallocate(alloc, data, size);
        }

    private:
        static char* allocate(std::size_t bytes) {
            ByteAllocator alloc;
            return Traits::allocate(alloc, bytes);
        }
    };

    static void agingLoop(MemoryPool* pool);
    void agingPass();
    // Unlocks the block at `data`; false when there is no such locked block.
    bool unlockBlock(char* data) noexcept;

    // All guarded by mutex. `blocks` holds the records in the order in which they joined
    // the pool; the indexes point into it (list nodes do not move).
    std::list<Block> blocks;
    FreeIndex freeBlocks;
    std::unordered_map<const char*, Block*> byData;
    std::uint64_t joined = 0;
    mutable std::mutex mutex;
    // Guards `running`; the ageing thread sleeps on `agingWake` with it between passes.
    std::mutex agingMutex;
    std::condition_variable agingWake;
    bool running = false;
    std::thread agingThread;
    std::uint64_t newBlockMaxAge = defaultMaxAge;
};

template <typename Allocator>
MemoryPool<Allocator>::MemoryPool() {
    running = true;
    agingThread = std::thread(&MemoryPool::agingLoop, this);
}

template <typename Allocator>
MemoryPool<Allocator>::~MemoryPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        writeConsoleLine("mem pool statistics:");
        writeConsoleLine("size: " + std::to_string(blocks.size()));
        writeConsoleLine("=========================");
        std::size_t i = 0;
        for (const Block& block : blocks) {
            writeConsoleLine("block[" + std::to_string(i++) + "]");
            writeConsoleLine("  size:   " + std::to_string(block.size));
            writeConsoleLine("  locked: " + std::string(block.locked ? "1" : "0"));
        }
    }
    {
        std::lock_guard<std::mutex> lock(agingMutex);
        running = false;
    }
    agingWake.notify_all();
    if (agingThread.joinable())
        agingThread.join();
}

template <typename Allocator>
void MemoryPool<Allocator>::agingLoop(MemoryPool* pool) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(pool->agingMutex);
    for (;;) {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        // Woken by the destructor, so that the pool does not outlive its owner by a second.
        if (pool->agingWake.wait_until(lock, deadline, [pool] { return !pool->running; }))
            return;
        lock.unlock();
        pool->agingPass();
        lock.lock();
    }
}

template <typename Allocator>
void MemoryPool<Allocator>::agingPass() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = blocks.begin(); it != blocks.end();) {
        Block& block = *it;
        if (!block.locked && ++block.age > block.maxAge) {
            freeBlocks.erase(FreeKey{block.size, block.order});
            byData.erase(block.data);
            it = blocks.erase(it);  // frees the storage
        } else {
            ++it;
        }
    }
}

template <typename Allocator>
std::pair<char*, std::size_t> MemoryPool<Allocator>::acquireRaw(std::size_t bytes) {
    bytes = std::max<std::size_t>(bytes, 1);
    const std::size_t upper = bytes > std::numeric_limits<std::size_t>::max() / 2
                                  ? std::numeric_limits<std::size_t>::max()
                                  : 2 * bytes;
    std::uint64_t limit;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto best = freeBlocks.lower_bound(FreeKey{bytes, 0});
        if (best != freeBlocks.end() && best->first.first <= upper) {
            Block& block = *best->second;
            block.freeEntry = freeBlocks.extract(best);
            block.locked = true;
            return {block.data, block.size};
        }
        limit = newBlockMaxAge;
    }
    // The fresh storage and the records that index it are allocated outside the lock: a
    // large allocation can take long, and other threads may meanwhile use the pool.
    std::list<Block> fresh;
    Block& block = fresh.emplace_back(bytes, limit);
    {
        FreeIndex scratch;
        block.freeEntry = scratch.extract(scratch.emplace(FreeKey{bytes, 0}, &block).first);
    }
    const std::pair<char*, std::size_t> result{block.data, block.size};
    std::lock_guard<std::mutex> lock(mutex);
    byData.emplace(block.data, &block);  // on failure `fresh` frees the block
    block.order = joined++;
    block.freeEntry.key().second = block.order;
    blocks.splice(blocks.end(), fresh);
    return result;
}

template <typename Allocator>
bool MemoryPool<Allocator>::unlockBlock(char* data) noexcept {
    if (data == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = byData.find(data);
    if (found == byData.end() || !found->second->locked)
        return false;
    Block& block = *found->second;
    block.locked = false;
    block.age = 0;
    freeBlocks.insert(std::move(block.freeEntry));
    return true;
}

template <typename Allocator>
void MemoryPool<Allocator>::giveBack(char* data) {
    if (!unlockBlock(data))
        throw std::invalid_argument("MemoryPool::giveBack: not a block handed out by this pool");
}

template <typename Allocator>
void MemoryPool<Allocator>::setMaxAge(std::uint64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    newBlockMaxAge = seconds;
}

template <typename Allocator>
std::uint64_t MemoryPool<Allocator>::maxAge() const {
    std::lock_guard<std::mutex> lock(mutex);
    return newBlockMaxAge;
}

template <typename Allocator>
auto MemoryPool<Allocator>::snapshot() const -> std::vector<BlockInfo> {
    std::vector<BlockInfo> result;
    std::lock_guard<std::mutex> lock(mutex);
    result.reserve(blocks.size());
    for (const Block& block : blocks)
        result.push_back({block.size, block.data, block.locked, block.age, block.maxAge});
    return result;
}

// The library holds the instance over the standard allocator, behind `globalMemoryPool`.
extern template class NB_API MemoryPool<std::allocator<char>>;

/// The process-wide pool. The first call constructs it (thread-safely) and starts its
/// ageing thread; it is destroyed at process exit, when it writes its statistics report.
NB_API MemoryPool<std::allocator<char>>& globalMemoryPool();

}  // namespace nb
