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

MessagePool::Head* MessagePool::closed() {
    static Head mark;
    return &mark;
}

void* MessagePool::take(std::size_t size) {
    if (size_ == 0)
        size_ = size;
    Head* head = nullptr;
    if (size == size_) {
        if (mine_ == nullptr)
            mine_ = given_.exchange(nullptr, std::memory_order_acquire);
        head = mine_;
        if (head != nullptr) {
            mine_ = head->next;
            // Given back by another thread: fetched now, here when the next message is made.
            if (mine_ != nullptr) {
                __builtin_prefetch(mine_, 1);
                __builtin_prefetch(reinterpret_cast<const char*>(mine_) + 64, 1);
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
    Head* top = pool->given_.load(std::memory_order_relaxed);
    for (;;) {
        if (top == closed()) {
            ::operator delete(head);
            pool->release();
            return;
        }
        head->next = top;
        if (pool->given_.compare_exchange_weak(top, head, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            return;
        }
    }
}

void MessagePool::close() noexcept {
    Head* given = given_.exchange(closed(), std::memory_order_acq_rel);
    for (Head* list : {mine_, given}) {
        while (list != nullptr) {
            Head* next = list->next;
            ::operator delete(list);
            list = next;
            release();
        }
    }
    mine_ = nullptr;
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
