#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nb/export.hpp"
#include "nb/object.hpp"
#include "nb/sigslot.hpp"

namespace nb {

class NodeBase;

/// Base of output ports: a table of subscriber functions under one lock. Every
/// subscription gets an id of its own, counted from 0 and never reused; `send` delivers a
/// message to every subscriber in ascending id order on the calling thread.
///
/// The lock is not recursive: a subscriber must not subscribe, unsubscribe or send on
/// the output that is calling it. `subscriberCount()` and the Object accessors are safe.
class NB_API OutputBase : public Object {
public:
    /// Function called with every message the output sends.
    using Subscriber = std::function<void(const std::shared_ptr<MessageBase>&)>;

    OutputBase();
    OutputBase(const OutputBase&) = delete;
    OutputBase& operator=(const OutputBase&) = delete;
    /// Emits nothing; holders of subscription ids are not told.
    virtual ~OutputBase();

    /// Qualified name of the message type this output produces.
    virtual std::string messageType() const = 0;

    /// Adds a copy of `fn` under a fresh id and returns the id. `subscriberAdded` fires
    /// afterwards, outside the lock.
    std::size_t subscribe(const Subscriber& fn);
    /// Removes the subscription `id` if there is one. `subscriberRemoved(id)` fires on
    /// every call, outside the lock, even when nothing was removed.
    void unsubscribe(std::size_t id);
    /// Number of subscriptions; takes no lock, so subscribers may call it.
    std::size_t subscriberCount();
    /// Delivers `msg` to every subscriber, in ascending id order, holding the lock for the
    /// whole send. A subscriber's `std::exception` is reported on standard output as
    /// "Output NAME: Exception occured: WHAT" and delivery goes on; any other exception
    /// leaves `send`.
    void send(const std::shared_ptr<MessageBase>& msg);
    /// Delivers `msg` to subscription `id` only; throws `std::out_of_range`
    /// ("invalid map<K, T> key") when it is not subscribed.
    void send(std::size_t id, const std::shared_ptr<MessageBase>& msg);

private:
    void send(const Subscriber& fn, const std::shared_ptr<MessageBase>& msg);
    // Writes the report line of a subscriber's exception; kept out of the sending loop.
    [[gnu::cold, gnu::noinline]] void report(const std::exception& e) const;

    // Declared before the signals so that destruction cuts the signals' connections
    // first, then drops the lock and the subscriber functions.
    //
    // The table as two parallel vectors, entry i being (ids_[i], subscribers_[i]). Ids
    // only grow, so appending keeps them sorted: a lookup is a binary search over ids_,
    // and a send walks nothing but the functions, densely packed.
    std::vector<std::size_t> ids_;
    std::vector<Subscriber> subscribers_;
    // Mirrors subscribers_.size() so that subscriberCount() needs no lock.
    std::atomic<std::size_t> count_{0};
    std::size_t nextId_ = 0;
    std::mutex mutex_;

public:
    /// Fires with the id of every new subscription, after it is in place.
    sigslot::signal_base<std::mutex, std::size_t> subscriberAdded;
    /// Fires with the id of every `unsubscribe` call, whether or not it removed anything.
    sigslot::signal_base<std::mutex, std::size_t> subscriberRemoved;
};

// Inline on purpose: this walk is the hot path of every pipeline, and compiled into the
// sender it costs one call per subscriber and nothing else. The try block sits outside the
// inner loop; after a reported exception the walk resumes with the next entry. The table
// cannot change while the lock is held, so `end` stays valid.
inline void OutputBase::send(const std::shared_ptr<MessageBase>& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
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
/// It never cuts the joint by itself; `disconnect()` does.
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

    /// Unsubscribes the joint's id. The handle keeps its fields, so a second call
    /// unsubscribes again (removing nothing).
    void disconnect();
    /// The input, also after `disconnect`.
    InputBase* input() const { return input_; }
    /// The output, also after `disconnect`.
    OutputBase* output() const { return output_; }
    /// The subscription id on the output.
    std::size_t id() const { return id_; }

private:
    OutputBase* output_ = nullptr;
    InputBase* input_ = nullptr;
    std::size_t id_ = 0;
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
    /// Unsubscribes the joint, if it holds one (the output must still exist).
    ~ScopedConnection();

    /// Unsubscribes the joint's id; destruction unsubscribes it once more.
    void disconnect();
    /// The input, also after `disconnect`.
    InputBase* input() const { return joint_.input(); }
    /// The output, also after `disconnect`.
    OutputBase* output() const { return joint_.output(); }
    /// The subscription id on the output.
    std::size_t id() const { return joint_.id(); }

private:
    // The same three fields as a Connection, with the same move rules; only the
    // destructor differs.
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
