#pragma once

// The memory of a subscriber's messages (see nb::net::detail::MessagePool in <nb/net.hpp>).

#include <atomic>
#include <cstddef>

#include "idle_list.hpp"
#include "nb/net.hpp"

namespace nb::net::detail {

// Blocks of one size, the size of the first block taken: the control block and message of
// the subscriber's type. A block of another size, and any beyond kMaxBlocks, comes from
// operator new and goes back to it. One thread takes, any thread gives back; the taker
// picks up every block given back at once, so that the two meet rarely.
class MessagePool {
public:
    // The most blocks a pool keeps: a receiver that holds many messages for a while (a
    // long queue) leaves no more than these behind.
    static constexpr std::size_t kMaxBlocks = 4096;

    MessagePool() = default;
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // A block of `size` bytes; on the taking thread only.
    void* take(std::size_t size);
    // Gives back a block of `take`, from any thread.
    static void give(void* block) noexcept;
    // The owner lets go: the idle blocks go now, those in use when they come back.
    void close() noexcept;

private:
    struct Head;

    ~MessagePool() = default;
    void release() noexcept;

    IdleList<Head> idle_;
    std::size_t size_ = 0;              // the blocks' size, 0 until the first take
    std::size_t pooled_ = 0;            // blocks made for the pool, the taker's own
    std::atomic<std::size_t> refs_{1};  // the owner's, and one for each pooled block
};

}  // namespace nb::net::detail
