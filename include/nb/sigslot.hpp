#pragma once

// The library's signal vocabulary. The names follow a small header-only signal library
// that Debian does not package; they are thin aliases over Boost.Signals2, which gives
// the same semantics: thread-safe connection and disconnection, synchronous emission on
// the emitting thread, and slots called on a snapshot of the slot list. One wrapper of
// the library's own, `lazy_signal`, makes its signal only when a slot first connects.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

namespace sigslot {

/// A signal with arguments `T...` whose slot list is guarded by a `Lockable` (for the
/// library always `std::mutex`). Connect with `connect(fn)`, emit with `operator()`.
template <typename Lockable, typename... T>
using signal_base =
    typename boost::signals2::signal_type<void(T...),
                                          boost::signals2::keywords::mutex_type<Lockable>>::type;

/// Handle of one slot; `disconnect()` cuts it. Destroying the handle leaves the slot.
using connection = boost::signals2::connection;

/// A connection that cuts its slot when it is destroyed.
using scoped_connection = boost::signals2::scoped_connection;

/// A `signal_base` made only when the first slot connects: until then it is one null
/// pointer, and an emission does nothing, which is all a signal without slots would do.
/// Most signals of a tree never get a slot, and an empty Boost.Signals2 signal costs
/// several allocations to make and a lock to emit. Connecting is thread-safe: two first
/// connects on two threads agree on one signal. Once made, the signal lives as long as
/// this object and behaves as a `signal_base` in every respect.
template <typename Lockable, typename... T>
class lazy_signal {
public:
    /// The signal made on the first connect.
    using signal_type = signal_base<Lockable, T...>;

    /// No signal yet.
    lazy_signal() noexcept = default;
    lazy_signal(const lazy_signal&) = delete;
    lazy_signal& operator=(const lazy_signal&) = delete;
    /// Destroys the signal, if one was made, which disconnects its slots.
    ~lazy_signal() { delete signal_.load(std::memory_order_acquire); }

    /// Connects a slot, making the signal first if need be; the arguments are those of
    /// `signal_type::connect` (a slot, or a group and a slot, and a position).
    template <typename... Args>
    connection connect(Args&&... args) {
        return made().connect(std::forward<Args>(args)...);
    }
    /// Like `connect`, for a slot that also takes its own connection.
    template <typename... Args>
    connection connect_extended(Args&&... args) {
        return made().connect_extended(std::forward<Args>(args)...);
    }
    /// Disconnects a group or the slots equal to the given one; nothing without a signal.
    template <typename Arg>
    void disconnect(Arg&& arg) {
        if (signal_type* signal = get())
            signal->disconnect(std::forward<Arg>(arg));
    }
    /// Disconnects every slot; nothing without a signal.
    void disconnect_all_slots() {
        if (signal_type* signal = get())
            signal->disconnect_all_slots();
    }
    /// Whether no slot is connected.
    bool empty() const {
        const signal_type* signal = get();
        return signal == nullptr || signal->empty();
    }
    /// The number of slots connected.
    std::size_t num_slots() const {
        const signal_type* signal = get();
        return signal == nullptr ? 0 : signal->num_slots();
    }
    /// Calls every slot as `signal_type` does; without a signal, nothing happens.
    template <typename... Args>
    void operator()(Args&&... args) {
        if (signal_type* signal = get())
            (*signal)(std::forward<Args>(args)...);
    }

private:
    signal_type* get() const noexcept { return signal_.load(std::memory_order_acquire); }

    // The signal, made by whichever first connect wins; a loser's copy is dropped.
    signal_type& made() {
        if (signal_type* signal = get())
            return *signal;
        auto fresh = std::make_unique<signal_type>();
        signal_type* expected = nullptr;
        if (signal_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return *fresh.release();
        return *expected;
    }

    std::atomic<signal_type*> signal_{nullptr};
};

}  // namespace sigslot
