#pragma once

// A thread boundary as a node: messages that reach the queue's input are stored in a
// bounded queue, and the queue's own thread sends them on from its output, in order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "nb/export.hpp"
#include "nb/node.hpp"
#include "nb/node_registry.hpp"
#include "nb/typed.hpp"

namespace nb {

/// What a queue does with a message that finds it full.
enum class QueuePolicy {
    Block,       ///< "block": the sender waits for room (back-pressure)
    DropOldest,  ///< "drop-oldest": the oldest waiting message is dropped to make room
    DropNewest,  ///< "drop-newest": the arriving message is dropped
};

/// "block", "drop-oldest" or "drop-newest".
template <>
NB_API std::string toString<QueuePolicy>(const QueuePolicy& value);
/// The policy named by `text`; throws `std::invalid_argument` for any other text.
template <>
NB_API QueuePolicy fromString<QueuePolicy>(const std::string& text);

template <>
struct TypeName<QueuePolicy> {
    /// "nb::QueuePolicy".
    static std::string name() { return "nb::QueuePolicy"; }
};

/// A property that shows a counter and refuses every write: `fromString` and `assign`
/// throw `std::invalid_argument` ("property PATH is read-only"), and its descriptor says
/// read-only, so it is no command-line option and no member of the config file.
/// `resetToDefault` does nothing. Listings (`printTree`, the DOT picture) show the current
/// count; a pipeline description leaves it out.
class NB_API ReadOnlyProperty final : public PropertyBase {
public:
    /// Shows `counter`, which must outlive the property.
    ReadOnlyProperty(const std::atomic<std::uint64_t>& counter, std::string description);
    /// Shows what `read` returns, for a count made of several parts; whatever `read` uses
    /// must outlive the property.
    ReadOnlyProperty(std::function<std::uint64_t()> read, std::string description);
    ~ReadOnlyProperty() override;

    /// The holder; its writes throw.
    ValueBase* valueBase() const override;
    /// The holder; its writes throw.
    ValueBase* valueBase() override;
    /// "unsigned long long".
    std::string typeName() const override;
    /// The description given at construction.
    std::string description() const override;
    /// "0".
    std::string defaultValue() const override;
    /// Does nothing: a count has no default to go back to.
    void resetToDefault() override;
    /// Read-only, nothing else.
    const PropertyDescriptor* descriptor() const override;

private:
    class Holder;
    std::string description_;
    std::unique_ptr<Holder> holder_;
};

namespace detail {
class QueueCore;
}

/// The untyped part of `Queue<T>`: a node with input "in" and output "out" and a thread of
/// its own that sends on, in order, what reached the input.
///
/// Properties: "capacity" (messages, 1 to `kMaxCapacity`, default 8; read at `start`),
/// "policy" (`QueuePolicy` as text, default "block"; takes effect at once), and the
/// read-only counters "received" (messages that reached the input), "sent" (messages the
/// output sent), "dropped" (messages let go unsent) and "level" (messages waiting). The
/// counters start from 0 at every `start`; `received` = `sent` + `dropped` + `level`, plus
/// the message the thread is sending and those of senders that wait for room, if any; once
/// stopped, exactly, however often it was restarted under load.
///
/// The thread starts with `start` and ends with `stop`. While the queue is not running it
/// sends nothing: what arrives is dropped and counted. `stop` releases every sender that
/// waits for room (its message is dropped), drops what is still waiting, and joins the
/// thread, after the message it is sending; called from inside a subscriber on the queue's
/// own thread it returns at once and the thread ends after that subscriber. Destroying the
/// queue stops it and cuts its joints first; senders on other threads are then refused
/// without harm.
///
/// The thread takes every waiting message at once and sends them one by one, in order,
/// without holding the senders' lock. Those it holds and has not sent yet still count as
/// waiting: they count towards the capacity and `level`, drop-oldest drops the oldest of
/// them first, and `stop` drops them. Between messages the thread spins for a short while
/// (`kSpinUs`) and then sleeps until the next one, so an idle queue costs no CPU and a busy
/// one hands over without a wake-up. Once it has taken messages, it lets the next ones
/// gather for `kGatherNs` from that take before it looks again (no longer once the ring is
/// half full, the end has come or the queue stops), so that a stream crosses in batches
/// of dozens rather than one or two at a time; a message may wait that much longer.
/// The end of the stream (see `NodeBase::endStream`) waits behind the messages that reached
/// the input before it: once every joint of the input has delivered one, the thread sends
/// every message it took in, then the end, and the queue counts as finished. No policy
/// drops it, no counter counts it, and `stop` drops it with the rest.
///
/// A subscriber's `std::exception` is reported as `OutputBase::send` reports it; any other
/// exception is reported the same way as "unknown exception"; the queue goes on.
///
/// Several outputs on several threads may send into one queue at once.
class NB_API QueueBase : public NodeBase {
public:
    /// The largest capacity that `start` accepts.
    static constexpr std::size_t kMaxCapacity = std::size_t(1) << 20;
    /// How long the thread spins for the next message before it sleeps, in microseconds.
    static constexpr int kSpinUs = 100;
    /// How long after taking messages the thread lets the next ones gather before it takes
    /// them, in nanoseconds, unless the ring fills to half first.
    static constexpr long kGatherNs = 1500;

    QueueBase(const QueueBase&) = delete;
    QueueBase& operator=(const QueueBase&) = delete;
    /// Stops the thread (see above) and cuts the input's joints before anything goes.
    ~QueueBase() override;

    /// Messages that reached the input since the last start.
    std::uint64_t received() const;
    /// Messages sent on since the last start.
    std::uint64_t sent() const;
    /// Messages dropped since the last start: by the policy, while stopped, and at stop.
    std::uint64_t dropped() const;
    /// Messages waiting now: stored, or taken by the thread and not sent yet (not the one
    /// it is sending).
    std::uint64_t level() const;

    /// Stores `msg` by the policy, or drops it while the queue is not running; what the
    /// input does with every message. Under "block" it waits for room, until `stop`. A
    /// message of another type than the input requires throws `std::invalid_argument`
    /// and counts nowhere.
    void push(const std::shared_ptr<MessageBase>& msg);

protected:
    /// A queue whose output is `out`, for messages whose dynamic type is `messageClass`
    /// and whose type name is `messageType`.
    QueueBase(std::unique_ptr<OutputBase> out, std::string messageType,
              const std::type_info& messageClass);

private:
    class Input;
    bool begin();
    void end();

    std::shared_ptr<detail::QueueCore> core_;
    nb::Property<int>* capacity_;
    nb::Property<QueuePolicy>* policy_;
    Input* in_;
    OutputBase* out_;
};

/// A queue node for `Message<T>`: input "in" (a `Message<T>` input) and output "out" (a
/// `TypedOutput<T>`). See `QueueBase`.
template <typename T>
class Queue final : public QueueBase {
public:
    /// A stopped queue with the default properties.
    Queue()
        : QueueBase(std::make_unique<TypedOutput<T>>(), TypeName<T>::name(), typeid(Message<T>)) {}
};

/// Registers `Queue<T>` in `registry` under `name`, for example
/// `nb::registerQueue<Frame>(registry, "pipeline.FrameQueue")`. A taken name changes
/// nothing, as for `NodeRegistry::registerNode`.
template <typename T>
void registerQueue(NodeRegistry& registry, const std::string& name) {
    registry.registerNode(name, std::make_unique<DefaultNodeFactory<Queue<T>>>());
}

}  // namespace nb
