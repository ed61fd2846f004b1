// The memory of a subscriber's messages, used again once a message is gone: a steady
// stream of small messages then costs no allocation on the receiving thread, and no free
// through the allocator's locks on the thread that drops the last reference.

#include "message_pool.hpp"

#include <new>

namespace nb::net::detail {

// In front of every block: the pool it returns to (null: from operator new) and the link
// in a list of idle blocks.
struct alignas(std::max_align_t) MessagePool::Head {
    MessagePool* pool = nullptr;
    Head* next = nullptr;
};

void* MessagePool::take(std::size_t size) {
    if (size_ == 0)
        size_ = size;
    Head* head = nullptr;
    if (size == size_) {
        head = idle_.take();
        if (head != nullptr) {
            // Given back by another thread: fetched now, here when the next message is made.
            if (const Head* next = idle_.next()) {
                __builtin_prefetch(next, 1);
                __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
            }
            return head + 1;
        }
    }
    head = static_cast<Head*>(::operator new(sizeof(Head) + size));
    head->next = nullptr;
    head->pool = nullptr;
    if (size == size_ && pooled_ < kMaxBlocks) {
        head->pool = this;
        ++pooled_;
        refs_.fetch_add(1, std::memory_order_relaxed);
    }
    return head + 1;
}

void MessagePool::give(void* block) noexcept {
    Head* head = static_cast<Head*>(block) - 1;
    MessagePool* pool = head->pool;
    if (pool == nullptr) {
        ::operator delete(head);
        return;
    }
    if (!pool->idle_.give(head)) {
        ::operator delete(head);
        pool->release();
    }
}

void MessagePool::close() noexcept {
    idle_.close([this](Head* head) {
        ::operator delete(head);
        release();
    });
    release();
}

void MessagePool::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void* takeMessageBlock(MessagePool& pool, std::size_t size) {
    return pool.take(size);
}

void giveMessageBlock(void* block) noexcept {
    MessagePool::give(block);
}

}  // namespace nb::net::detail
