#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "nb/export.hpp"
#include "nb/sigslot.hpp"

namespace nb {

namespace detail {
struct StatsAccess;
struct JointCounters;
struct LatencyHistogram;
struct RateHistory;
}  // namespace detail

/// A named element of a processing graph: a node, port, property or method. Knows its
/// kind, its name and the object it belongs to, and from these its dotted path.
///
/// Not polymorphic: every derived class declares a virtual destructor of its own and no
/// element is ever destroyed through an `Object*`.
class NB_API Object {
public:
    /// Kind of element; the numbers are part of the interface.
    enum Type : std::int32_t { Node = 0, Input = 1, Output = 2, Property = 3, Method = 4 };

    /// An object of the given kind with an empty name and no parent.
    explicit Object(Type type);
    /// Copies kind, name and parent.
    Object(const Object& other);
    /// Copies kind and parent, moves the name (the source is left with an empty name).
    Object(Object&& other) noexcept;
    /// Assigns kind, name and parent.
    Object& operator=(const Object& other);
    /// Assigns kind and parent and moves the name.
    Object& operator=(Object&& other) noexcept;

    /// A copy of the name.
    std::string name() const;
    /// Replaces the name; the key under which a node holds this element does not change.
    void setName(const std::string& name);
    /// The object this one belongs to, or null. Not owned.
    Object* parent() const;
    /// Stores the parent pointer; nothing else happens.
    void setParent(Object* parent);
    /// The kind given at construction.
    Type objectType() const;
    /// The names from the top of the parent chain down to this one, joined with '.'.
    /// An empty path above adds nothing, so there is never a leading dot. Computed afresh
    /// on every call.
    std::string objectPath() const;

private:
    Type type_;
    std::string name_;
    Object* parent_ = nullptr;
};

/// Base of every message. Messages travel as `std::shared_ptr<MessageBase>`: every
/// receiver of one send gets the same object.
struct NB_API MessageBase {
    MessageBase() = default;
    /// Copies the origin time too.
    MessageBase(const MessageBase& other) noexcept;
    /// Copies the origin time too.
    MessageBase& operator=(const MessageBase& other) noexcept;
    virtual ~MessageBase();

    /// Qualified name of the concrete message type, for example "app::Frame".
    virtual std::string typeName() const = 0;
    /// A human-readable one-line rendering of the content, for inspectors and logs.
    virtual std::string describe() const = 0;
    /// A deep copy, for a receiver that needs to change a message it shares with others.
    virtual std::shared_ptr<MessageBase> clone() const = 0;

    /// Whether this is the end of a stream (an `EndOfStream`) rather than data. A plain
    /// field, so that a joint tells the two apart without a call.
    bool isEndOfStream() const noexcept { return endOfStream_; }

    /// When the data of this message came into being, as wall-clock microseconds (see
    /// `nb::timestamp_us()`), for the age that latency tracing measures; 0 when unknown.
    /// A payload type that carries such a time stamp declares it with
    /// `NB_DECLARE_ORIGIN_TIME`, and its messages answer with it. For any other message
    /// it is the time given to `setOriginUs`, or else the time the first traced input
    /// received it, so that hops behind that one measure from there.
    virtual long long originUs() const noexcept { return origin_.load(std::memory_order_relaxed); }
    /// Sets the origin time kept beside the payload: a node that makes a message out of
    /// another one passes the age on with `out->setOriginUs(in->originUs())`.
    void setOriginUs(long long us) noexcept { origin_.store(us, std::memory_order_relaxed); }

protected:
    /// For `EndOfStream` only: a message that marks the end of its stream.
    struct EndMark {};
    /// A message marking the end of its stream.
    explicit MessageBase(EndMark) : endOfStream_(true) {}

private:
    friend struct detail::StatsAccess;
    bool endOfStream_ = false;
    // Written once by whoever knows the origin first; a message shared by several
    // receivers may be stamped by two of them at once.
    mutable std::atomic<long long> origin_{0};
};

/// The end of a stream: an output sends it after its last message (`OutputBase::sendEnd`),
/// and it travels the same path in order behind the messages before it, through joints and
/// queues alike. A joint hands it to `InputBase::receiveEnd` instead of `receive`, so a
/// node's receive callback never sees it; a plain subscriber (`OutputBase::subscribe`) gets
/// it as a message, and `isEndOfStream()` tells it apart.
class NB_API EndOfStream final : public MessageBase {
public:
    EndOfStream();
    ~EndOfStream() override;
    /// "nb::EndOfStream".
    std::string typeName() const override;
    /// "end of stream".
    std::string describe() const override;
    /// Another end of stream.
    std::shared_ptr<MessageBase> clone() const override;
};

/// An end of stream message, shared by every caller: it holds nothing.
NB_API const std::shared_ptr<MessageBase>& endOfStream();

/// Interface of a property's value holder. The library reads and writes values as text
/// and forwards change notifications; a holder emits about-to-change before its value
/// changes and changed afterwards.
class NB_API ValueBase {
public:
    virtual ~ValueBase();

    /// Name of the held value's type, for example "int" or "std::string".
    virtual std::string typeName() const = 0;
    /// A new holder of the same type and value, with no connections.
    virtual std::unique_ptr<ValueBase> clone() const = 0;
    /// Takes over the value of another holder of the same type (with the change
    /// signals); throws `std::invalid_argument` for a holder of another type.
    virtual void assign(const ValueBase& other) = 0;

    /// The current value as text.
    virtual std::string toString() const = 0;
    /// Sets the value from text; throws `std::invalid_argument` for text that does not
    /// convert, or that the property's descriptor refuses (with `refusalLine`'s line),
    /// leaving the value as it was. Every way in (command line, config file, description,
    /// Python, `NodeBase::requestChange`) sets values through here.
    virtual void fromString(const std::string& text) = 0;
    /// Converts and checks `text` as `fromString` does, changing nothing, and returns what
    /// stores the converted value (as `fromString` would, with the change signals), for
    /// setting several values all or none: each is checked before any is stored, and each
    /// text is converted once. Throws what `fromString` throws. The result must be called,
    /// if at all, while this holder lives. The default tries the text on a `clone()` and
    /// stores it with `fromString`.
    virtual std::function<void()> prepare(const std::string& text);
    /// Connects `fn` to the about-to-change signal.
    virtual sigslot::connection onValueAboutToChange(const std::function<void()>& fn) = 0;
    /// Emits the about-to-change signal.
    virtual void notifyAboutToChange() = 0;
    /// Connects `fn` to the changed signal.
    virtual sigslot::connection onValueChanged(const std::function<void()>& fn) = 0;
    /// Emits the changed signal.
    virtual void notifyChanged() = 0;
};

class OutputBase;
class InputBase;
class PropertyBase;

/// One joint between an output and an input: the subscription `id` of `output`, whose
/// function delivers every message to `input`. A listing of joints is a snapshot; its
/// pointers stay valid only as long as both ports live.
struct Joint {
    OutputBase* output = nullptr;  ///< The sending end.
    InputBase* input = nullptr;    ///< The receiving end.
    std::size_t id = 0;            ///< The subscription id on the output.
};

/// Base of input ports. An input knows its joints (the subscriptions that a `Connection`
/// made on outputs to reach it): whichever end goes first cuts them, so an output never
/// calls an input that is gone, and a handle never reaches for an output that is gone.
///
/// An input joined to outputs that send on other threads should be cut before the derived
/// part goes: a derived destructor calls `disconnectAll()` first (`TypedInput` does), since
/// by the time this base's destructor runs, a concurrent send could reach a half-destroyed
/// object. Outputs and inputs joined to each other must not be destroyed at the same time
/// on two threads.
class NB_API InputBase : public Object {
public:
    InputBase();
    /// Copies the Object part only: the copy has no joints.
    InputBase(const InputBase& other);
    /// Assigns the Object part only: each input keeps its own joints.
    InputBase& operator=(const InputBase& other);
    /// Cuts every joint that is left (see `disconnectAll()`).
    virtual ~InputBase();

    /// Delivers one message; a connection calls it for every message its output sends.
    virtual void receive(const std::shared_ptr<MessageBase>& msg) = 0;
    /// Qualified name of the message type this input requires.
    virtual std::string messageType() const = 0;
    /// A short text that says what the input is for.
    virtual std::string description() const = 0;
    /// How many messages have been received since construction or `reset()`.
    virtual std::size_t messageCount() const = 0;
    /// The latest message received, or null.
    virtual std::shared_ptr<MessageBase> lastMessage() const = 0;
    /// Drops the latest message and sets the count back to 0.
    virtual void reset() = 0;

    /// The joints that deliver to this input, grouped by output and in ascending id within
    /// an output (the order of the outputs is unspecified). Safe from any thread, also from
    /// inside a send.
    std::vector<Joint> joints() const;

    /// Takes one end of stream, which a joint delivers instead of calling `receive`. Once
    /// as many ends have come as the input has joints, the input has ended, and its node
    /// is told (see `NodeBase::setEndCallback`). Any thread, like `receive`.
    void receiveEnd();
    /// Whether every joint has delivered its end since the node last started.
    bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
    /// Whether deliveries to this input measure the age of messages (see
    /// `nb::setLatencyTracing`).
    bool tracesLatency() const noexcept { return tracing_.load(std::memory_order_relaxed); }

protected:
    /// Cuts every joint of this input: each output unsubscribes it, waiting for a send in
    /// progress on another thread to end, and fires `subscriberRemoved(id)`. Called from
    /// inside a send of one of those outputs (on the same thread), the joint is cut in
    /// place and that send does not call this input again.
    void disconnectAll() noexcept;

private:
    friend class OutputBase;
    friend class NodeBase;
    friend struct detail::StatsAccess;
    // Kept in step with the outputs' tables, under the output's lock (then this one). The
    // counters belong to the output's entry; here they are only read, for statistics.
    // addJoint returns the slot of the note, which the output keeps to reach it again.
    std::size_t addJoint(OutputBase* output, std::size_t id, const detail::JointCounters* counters);
    // Forgets the joint noted in `slot`, if it is still (output, id) there.
    void eraseJoint(std::size_t slot, OutputBase* output, std::size_t id) noexcept;
    // The counters of the joint in `slot` moved to `counters`.
    void movedJoint(std::size_t slot, const detail::JointCounters* counters) noexcept;
    // Forgets the ends received, for a node that starts again.
    void clearEnd() noexcept;

    // One joint as this input notes it. A free slot has no output and holds the next free
    // slot in `id`.
    struct JointNote {
        OutputBase* output;
        std::size_t id;
        const detail::JointCounters* counters;
    };
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

    mutable std::mutex jointsMutex_;
    // A slot keeps its place while its joint lives, so that the output reaches the note
    // without a search; a cut joint's slot goes to the next joint. Most inputs have one
    // joint, which needs no allocation.
    boost::container::small_vector<JointNote, 1> joints_;
    std::size_t freeSlot_ = kNoSlot;
    std::size_t jointCount_ = 0;
    std::size_t ends_ = 0;  // ends of stream received, under jointsMutex_
    std::atomic<bool> ended_{false};
    std::atomic<bool> tracing_{false};
    // Made by the first traced delivery; freed with the input, once no joint is left.
    std::atomic<detail::LatencyHistogram*> latency_{nullptr};
    // What earlier snapshots saw; only snapshots touch it, under their lock.
    std::unique_ptr<detail::RateHistory> history_;
    // What the joints cut so far had counted, so that the input's totals never go back;
    // made with the first cut joint that counted anything, under jointsMutex_.
    std::unique_ptr<detail::JointCounters> retired_;
};

/// What a property accepts and when it may change, as text for tools (`--help`,
/// `nubelo-launch --describe`, Python). A typed property declares it with
/// `nb::Descriptor<T>` (see nb/typed.hpp), whose holder then refuses, from every way in,
/// what the descriptor does not allow (see `ValueBase::fromString`).
struct NB_API PropertyDescriptor {
    std::string minimum;               ///< the smallest value allowed; empty: none
    std::string maximum;               ///< the largest value allowed; empty: none
    std::string step;                  ///< values go up from the minimum by this; empty: any
    std::vector<std::string> choices;  ///< the only values allowed; empty: any
    bool readOnly = false;             ///< shown, never set from outside: a counter
    /// May change while its node runs; otherwise a change is refused from start to stop.
    bool changeableWhileRunning = false;

    /// What is allowed, for listings and refusals: "0.01 to 1000", "at least 0", "at most
    /// 5", "one of block, drop-oldest, drop-newest", each with " in steps of S" when a step
    /// is set; empty when nothing is limited.
    std::string allowed() const;
};

/// The line that refuses `text` for `property`: "property PATH: "TEXT" is not allowed
/// (ALLOWED)", PATH being the property's dotted path. Every way in gives this same line.
NB_API std::string refusalLine(const PropertyBase& property, const std::string& text,
                               const std::string& allowed);

/// Base of properties. A property hands out its value holder; the change operations
/// below forward to that holder.
class NB_API PropertyBase : public Object {
public:
    PropertyBase();
    PropertyBase(const PropertyBase& other);
    PropertyBase& operator=(const PropertyBase& other);
    virtual ~PropertyBase();

    /// The value holder (const access).
    virtual ValueBase* valueBase() const = 0;
    /// The value holder; all code of the library uses this overload.
    virtual ValueBase* valueBase() = 0;
    /// Name of the value's type, as the holder reports it.
    virtual std::string typeName() const = 0;
    /// A short text that says what the property sets.
    virtual std::string description() const = 0;
    /// The default value as text.
    virtual std::string defaultValue() const = 0;
    /// Sets the value back to its default.
    virtual void resetToDefault() = 0;
    /// What the property accepts, or null for one that declares nothing (any text its
    /// holder converts, at any time). Lives as long as the property.
    virtual const PropertyDescriptor* descriptor() const;
    /// Whether the descriptor marks the property read-only.
    bool readOnly() const;

    /// Connects `fn` to the holder's about-to-change signal.
    virtual sigslot::connection onValueAboutToChange(const std::function<void()>& fn);
    /// Emits the holder's about-to-change signal.
    virtual void notifyAboutToChange();
    /// Connects `fn` to the holder's changed signal.
    virtual sigslot::connection onValueChanged(const std::function<void()>& fn);
    /// Emits the holder's changed signal.
    virtual void notifyChanged();
};

/// Base of callable methods, invoked with text arguments by generic tools.
class NB_API MethodBase : public Object {
public:
    MethodBase();
    MethodBase(const MethodBase& other);
    MethodBase& operator=(const MethodBase& other);
    virtual ~MethodBase();

    /// A short text that says what the method does.
    virtual std::string description() const = 0;
    /// The call's shape as text, for example "void(int, std::string)".
    virtual std::string signature() const = 0;
    /// Calls the method with arguments given as text and returns the result as text.
    virtual std::string invoke(const std::vector<std::string>& args) = 0;
};

}  // namespace nb
