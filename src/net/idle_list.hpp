#pragma once

// The idle blocks of a pool that one thread takes from and any thread gives back to: the
// givers push onto one shared list, and the taker picks up the whole list at once when
// its own runs dry, so that the two meet rarely. Once closed, the list takes nothing back.

#include <atomic>

namespace nb::net::detail {

/// A list of idle `Node`s (each with a `Node* next`), taken on one thread and given back
/// on any.
template <typename Node>
class IdleList {
public:
    /// An idle node, or null when none is; on the taking thread only.
    Node* take() noexcept {
        if (mine_ == nullptr)
            mine_ = given_.exchange(nullptr, std::memory_order_acquire);
        Node* node = mine_;
        if (node != nullptr)
            mine_ = node->next;
        return node;
    }

    /// The node that `take` hands out next, if already picked up; on the taking thread.
    const Node* next() const noexcept { return mine_; }

    /// Gives `node` back, from any thread; false when the list is closed, and the node is
    /// then the caller's to free.
    bool give(Node* node) noexcept {
        Node* top = given_.load(std::memory_order_relaxed);
        for (;;) {
            if (top == closed())
                return false;
            node->next = top;
            if (given_.compare_exchange_weak(top, node, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
    }

    /// Closes the list and hands every idle node to `destroy`; on the taking thread.
    template <typename Destroy>
    void close(Destroy destroy) noexcept {
        Node* given = given_.exchange(closed(), std::memory_order_acq_rel);
        for (Node* list : {mine_, given}) {
            while (list != nullptr) {
                Node* after = list->next;
                destroy(list);
                list = after;
            }
        }
        mine_ = nullptr;
    }

private:
    // The mark of a closed list in place of the nodes given back.
    static Node* closed() noexcept {
        static Node mark;
        return &mark;
    }

    // On lines of their own: the givers write the first, the taker reads the second.
    alignas(64) std::atomic<Node*> given_{nullptr};
    alignas(64) Node* mine_ = nullptr;
};

}  // namespace nb::net::detail
