#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "nb/export.hpp"
#include "nb/object.hpp"
#include "nb/sigslot.hpp"

namespace nb {

class NodeBase;

namespace detail {
// Tells the calling thread from every other running thread. The thread pointer is one
// register read; std::this_thread::get_id() is a library call, which a send would feel.
#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define NB_DETAIL_THREAD_POINTER 1
#endif
#endif
#ifdef NB_DETAIL_THREAD_POINTER
using ThreadTag = const void*;
inline ThreadTag thisThread() noexcept {
    return __builtin_thread_pointer();
}
#else
using ThreadTag = std::thread::id;
inline ThreadTag thisThread() noexcept {
    return std::this_thread::get_id();
}
#endif
#undef NB_DETAIL_THREAD_POINTER

// What one joint counts, kept in its output's table entry. A joint's deliveries all run
// under its output's lock, so each field has one writer at a time: plain loads and stores,
// atomic only for the snapshots that read them from other threads.
struct JointCounters {
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> busySamples{0};
    std::atomic<std::uint64_t> busyTicks{0};
    std::atomic<std::uint64_t> busyMaxTicks{0};

    JointCounters() = default;
    // Copies the figures, for an entry that moves within the table under the output's
    // lock, when no delivery can be writing them.
    JointCounters(const JointCounters& other) noexcept { *this = other; }
    JointCounters& operator=(const JointCounters& other) noexcept {
        constexpr auto relaxed = std::memory_order_relaxed;
        messages.store(other.messages.load(relaxed), relaxed);
        busySamples.store(other.busySamples.load(relaxed), relaxed);
        busyTicks.store(other.busyTicks.load(relaxed), relaxed);
        busyMaxTicks.store(other.busyMaxTicks.load(relaxed), relaxed);
        return *this;
    }
};
}  // namespace detail

/// Base of output ports: a table of subscriber functions under one lock. Every
/// subscription gets an id of its own, counted from 0 and never reused; `send` delivers a
/// message to every subscriber in ascending id order on the calling thread.
///
/// The lock is not recursive. A subscriber (or anything it calls, such as an input that
/// forwards to another output) must not subscribe, unsubscribe or send on the output that
/// is calling it: such a call on the sending thread throws `std::logic_error` "output PATH:
/// OPERATION called from inside its own send" (OPERATION being subscribe, unsubscribe or
/// send) instead of waiting for the lock forever. Thrown inside a subscriber and not
/// caught there, it is reported like any other subscriber's exception (see `send`) and
/// delivery goes on. `subscriberCount()`, `joints()` and the Object accessors are safe.
/// The ends of a joint that go away cut it without error, also from inside a send (see
/// `InputBase`, `ScopedConnection`).
class NB_API OutputBase : public Object {
public:
    /// Function called with every message the output sends.
    using Subscriber = std::function<void(const std::shared_ptr<MessageBase>&)>;

    OutputBase();
    OutputBase(const OutputBase&) = delete;
    OutputBase& operator=(const OutputBase&) = delete;
    /// Emits nothing; holders of subscription ids are not told. Joined inputs forget their
    /// joints to this output, and connection handles no longer reach for it.
    virtual ~OutputBase();

    /// Qualified name of the message type this output produces.
    virtual std::string messageType() const = 0;

    /// Adds a copy of `fn` under a fresh id and returns the id. `subscriberAdded` fires
    /// afterwards, outside the lock.
    std::size_t subscribe(const Subscriber& fn);
    /// Removes the subscription `id` if there is one. `subscriberRemoved(id)` fires on
    /// every call, outside the lock, even when nothing was removed. Costs O(log n),
    /// amortised: the table keeps a removed entry as a no-op until compacting pays.
    void unsubscribe(std::size_t id);
    /// Number of subscriptions; takes no lock, so subscribers may call it.
    std::size_t subscriberCount();
    /// Delivers `msg` to every subscriber, in ascending id order, holding the lock for the
    /// whole send. A subscriber's `std::exception` is reported as the console line
    /// "Output NAME: Exception occured: WHAT" (nb/console.hpp) and delivery goes on; any
    /// other exception leaves `send`.
    void send(const std::shared_ptr<MessageBase>& msg);
    /// Delivers `msg` to subscription `id` only; throws `std::out_of_range`
    /// ("invalid map<K, T> key") when it is not subscribed.
    void send(std::size_t id, const std::shared_ptr<MessageBase>& msg);
    /// Sends the end of this output's stream (`nb::endOfStream()`) like a message, after
    /// everything sent before it: joined inputs count it as ended, plain subscribers get it
    /// as a message. Send nothing more afterwards until the node starts again.
    void sendEnd() { send(endOfStream()); }

    /// The joints of this output (the subscriptions that connections made), in ascending
    /// id order; plain subscriptions are not listed. Safe from any thread, also from inside
    /// one of this output's sends.
    std::vector<Joint> joints() const;

    /// Messages this output has sent (each `send` counts once, whatever the number of
    /// subscribers; ends of stream are not counted). Takes no lock.
    std::uint64_t sentCount() const noexcept { return sent_.load(std::memory_order_relaxed); }

private:
    friend class Connection;
    friend class InputBase;
    friend struct detail::StatsAccess;

    // One table entry beside its function: the id, the input of a joint (null for a plain
    // subscription) with the slot of the input's note of it, whether it is still
    // subscribed, and the joint's counters. The counters live in the entry, so a joint
    // costs no allocation of its own; when entries move (the table grows or is compacted,
    // never during a send) the note and the joint's function are pointed at the new place
    // before the old one is let go, so that a snapshot reading through the note never
    // reads freed memory.
    struct Entry {
        std::size_t id;
        InputBase* input;
        std::size_t note;
        bool live;
        detail::JointCounters counters;
    };

    // Takes the lock for a send, after refusing a call from the thread that holds it, and
    // marks that thread as the sender until it lets go.
    class SendLock {
    public:
        explicit SendLock(OutputBase& output);
        SendLock(const SendLock&) = delete;
        SendLock& operator=(const SendLock&) = delete;
        ~SendLock();

    private:
        OutputBase& output_;
    };

    // Adds `fn`; for a joint to `input` (else null), `fn` holds a `detail::JointDelivery`,
    // which is pointed at the entry's counters.
    std::size_t add(const Subscriber& fn, InputBase* input);
    // Makes room for one more entry, moving the entries (see `Entry`) when it must grow.
    void makeRoomForEntry();
    // Points the note and the function of the joint at entries_[pos] at its counters.
    void relocated(std::size_t pos) noexcept;
    // Counts one message sent, under the send lock.
    void countSent() noexcept {
        sent_.store(sent_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Removes `id` under the caller's lock; hands the function out so that it dies after
    // the lock is let go. Compacts only when no send is walking the table.
    void remove(std::size_t id, Subscriber& removed, bool mayCompact) noexcept;
    void compact() noexcept;
    // Unsubscribes without throwing, for the ends of a joint as they go: from inside this
    // output's own send on this thread, in place and without the lock that send holds.
    void cut(std::size_t id) noexcept;
    // Position of the subscribed entry `id`, or -1.
    std::size_t position(std::size_t id) const;
    // Whether the calling thread is inside a send of this output.
    bool sendingHere() const noexcept;
    // Throws the logic_error of a call from inside this output's own send.
    [[noreturn, gnu::cold, gnu::noinline]] void reentered(const char* operation) const;
    void send(const Subscriber& fn, const std::shared_ptr<MessageBase>& msg);
    // Writes the report line of a subscriber's exception; kept out of the sending loop.
    [[gnu::cold, gnu::noinline]] void report(const std::exception& e) const;

    // Declared before the signals so that destruction cuts the signals' connections
    // first, then drops the lock and the subscriber functions.
    //
    // The table as two parallel vectors, entry i being (entries_[i], subscribers_[i]). Ids
    // only grow, so appending keeps them sorted: a lookup is a binary search over
    // entries_, and a send walks nothing but the functions, densely packed. A removed
    // entry stays as a no-op function until a quarter of the table is removed ones; then
    // one compaction drops them all, keeping the order.
    std::vector<Entry> entries_;
    // Most outputs have one subscriber, whose function is held in place.
    boost::container::small_vector<Subscriber, 1> subscribers_;
    std::size_t removed_ = 0;
    // The live entries, so that subscriberCount() needs no lock.
    std::atomic<std::size_t> count_{0};
    std::size_t nextId_ = 0;
    mutable std::mutex mutex_;
    // The thread inside send() while it holds mutex_; only that thread ever finds its own
    // id here, so reading it needs no lock.
    std::atomic<detail::ThreadTag> sender_{detail::ThreadTag()};
    // Expires with the output, so that connection handles know not to reach for it.
    std::shared_ptr<const bool> alive_;
    // Written under the send lock, read by snapshots without it.
    std::atomic<std::uint64_t> sent_{0};
    // What earlier snapshots saw; only snapshots touch it, under their lock.
    std::unique_ptr<detail::RateHistory> history_;

public:
    /// Fires with the id of every new subscription, after it is in place.
    sigslot::lazy_signal<std::mutex, std::size_t> subscriberAdded;
    /// Fires with the id of every `unsubscribe` call, whether or not it removed anything,
    /// and of every joint that an input or a `ScopedConnection` cuts as it goes. Outside
    /// the lock, except for a joint cut from inside this output's own send.
    sigslot::lazy_signal<std::mutex, std::size_t> subscriberRemoved;
};

inline OutputBase::SendLock::SendLock(OutputBase& output) : output_(output) {
    const detail::ThreadTag self = detail::thisThread();
    if (output.sender_.load(std::memory_order_relaxed) == self)
        output.reentered("send");
    output.mutex_.lock();
    output.sender_.store(self, std::memory_order_relaxed);
}

inline OutputBase::SendLock::~SendLock() {
    output_.sender_.store(detail::ThreadTag(), std::memory_order_relaxed);
    output_.mutex_.unlock();
}

// Inline on purpose: this walk is the hot path of every pipeline, and compiled into the
// sender it costs one call per subscriber and nothing else. The try block sits outside the
// inner loop; after a reported exception the walk resumes with the next entry. The table
// cannot grow or shrink while the lock is held (an end cut from inside the send only turns
// its entry into a no-op), so `end` stays valid.
inline void OutputBase::send(const std::shared_ptr<MessageBase>& msg) {
    SendLock lock(*this);
    if (msg == nullptr || !msg->isEndOfStream())
        countSent();
    auto it = subscribers_.cbegin();
    const auto end = subscribers_.cend();
    while (it != end) {
        try {
            for (; it != end; ++it)
                (*it)(msg);
        } catch (const std::exception& e) {
            report(e);
            ++it;
        }
    }
}

/// Handle of one joint between an output and an input (one subscription on the output).
/// It never cuts the joint by itself; `disconnect()` does. The joint also goes when either
/// port goes (see `InputBase`); the handle then stays, and its pointers are kept as they
/// were even where they no longer point at a live port.
class NB_API Connection {
public:
    /// No joint.
    Connection() = default;
    /// Checks that the ports agree on the message type and joins them. Throws
    /// `std::invalid_argument` "connection failed: type mismatch: ..." otherwise, or when
    /// the input requires the base type "nb::MessageBase"; nothing is subscribed then.
    /// A null pointer throws `std::invalid_argument` too.
    Connection(OutputBase* output, InputBase* input);
    /// Takes over the joint; `other` is left with no joint.
    Connection(Connection&& other) noexcept;
    /// Takes over the joint; the joint this handle held before stays in place.
    void operator=(Connection&& other) noexcept;
    /// Both handles refer to the same subscription afterwards.
    void operator=(const Connection& other);
    Connection(const Connection&) = delete;

    /// Unsubscribes the joint's id while the output exists (nothing once it is gone). The
    /// handle keeps its fields, so a second call unsubscribes again (removing nothing).
    /// From inside a send of the same output it throws like `OutputBase::unsubscribe`.
    void disconnect();
    /// The input, also after `disconnect`.
    InputBase* input() const { return input_; }
    /// The output, also after `disconnect`.
    OutputBase* output() const { return output_; }
    /// The subscription id on the output.
    std::size_t id() const { return id_; }

private:
    friend class ScopedConnection;
    // disconnect() without throwing, for a handle that goes; cuts in place from inside a
    // send of the same output.
    void cut() noexcept;

    OutputBase* output_ = nullptr;
    InputBase* input_ = nullptr;
    std::size_t id_ = 0;
    // Expired once the output is gone.
    std::weak_ptr<const bool> outputAlive_;
};

/// A joint handle that cuts the joint when it is destroyed.
class NB_API ScopedConnection {
public:
    /// No joint.
    ScopedConnection() = default;
    /// Takes over the connection's joint; the connection is left with none.
    ScopedConnection(Connection&& connection) noexcept;
    /// Takes over; `other` is left with no joint.
    ScopedConnection(ScopedConnection&& other) noexcept;
    /// Takes over; the joint held before is not cut.
    void operator=(ScopedConnection&& other) noexcept;
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
    /// Unsubscribes the joint while the output exists, if it holds one. It never throws:
    /// from inside a send of the same output it cuts the joint in place.
    ~ScopedConnection();

    /// Unsubscribes the joint's id (see `Connection::disconnect`); destruction
    /// unsubscribes it once more.
    void disconnect();
    /// The input, also after `disconnect`.
    InputBase* input() const { return joint_.input(); }
    /// The output, also after `disconnect`.
    OutputBase* output() const { return joint_.output(); }
    /// The subscription id on the output.
    std::size_t id() const { return joint_.id(); }

private:
    // The fields of a Connection, with the same move rules; only the destructor differs.
    Connection joint_;
};

/// Joins `output` to `input`; see `Connection(OutputBase*, InputBase*)`.
NB_API Connection connect(OutputBase* output, InputBase* input);

/// Joins the output named `outputName` of `outputNode` to the input named `inputName` of
/// `inputNode`. Names may be dotted paths into child nodes; a missing name throws
/// `std::out_of_range` ("invalid map<K, T> key"); a null port held under the name throws
/// `std::invalid_argument` ("node PATH has no output "NAME"", likewise for the input), and
/// so does a null node.
NB_API Connection connect(NodeBase* outputNode, const std::string& outputName, NodeBase* inputNode,
                          const std::string& inputName);

}  // namespace nb
