#pragma once

// Ready-made typed elements over the library's abstract bases: a value holder and a
// property for any type with text conversions (nb::toString / nb::fromString), and
// typed messages and ports. Header-only: the compiled library holds no concrete element.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "nb/object.hpp"
#include "nb/output.hpp"
#include "nb/sigslot.hpp"
#include "nb/timing.hpp"

namespace nb {

/// Name of a type as text. Specialise it (or use `NB_DECLARE_TYPE_NAME`) for types of
/// your own; message types need it to produce their qualified names.
template <typename T>
struct TypeName;

/// Declares `nb::TypeName<TYPE>` with the text of `TYPE` as written; use it at global
/// scope with the fully qualified type, for example `NB_DECLARE_TYPE_NAME(app::Frame)`.
#define NB_DECLARE_TYPE_NAME(TYPE)                  \
    template <>                                     \
    struct nb::TypeName<TYPE> {                     \
        static std::string name() { return #TYPE; } \
    }

#define NB_DETAIL_BUILTIN_TYPE_NAME(TYPE, TEXT)    \
    template <>                                    \
    struct TypeName<TYPE> {                        \
        static std::string name() { return TEXT; } \
    };
NB_DETAIL_BUILTIN_TYPE_NAME(bool, "bool")
NB_DETAIL_BUILTIN_TYPE_NAME(int, "int")
NB_DETAIL_BUILTIN_TYPE_NAME(unsigned, "unsigned")
NB_DETAIL_BUILTIN_TYPE_NAME(long, "long")
NB_DETAIL_BUILTIN_TYPE_NAME(unsigned long, "unsigned long")
NB_DETAIL_BUILTIN_TYPE_NAME(long long, "long long")
NB_DETAIL_BUILTIN_TYPE_NAME(unsigned long long, "unsigned long long")
NB_DETAIL_BUILTIN_TYPE_NAME(float, "float")
NB_DETAIL_BUILTIN_TYPE_NAME(double, "double")
NB_DETAIL_BUILTIN_TYPE_NAME(std::string, "std::string")
#undef NB_DETAIL_BUILTIN_TYPE_NAME

/// Vectors are named after their element: "std::vector<double>".
template <typename T>
struct TypeName<std::vector<T>> {
    static std::string name() { return "std::vector<" + TypeName<T>::name() + ">"; }
};

/// Where a payload type keeps the time its data came into being, for latency tracing
/// (see `MessageBase::originUs`). Declared with `NB_DECLARE_ORIGIN_TIME`; a type without
/// a declaration has none, and its messages are stamped on their way instead.
template <typename Payload, typename = void>
struct OriginTime {};

/// Declares that the member `MEMBER` of `TYPE` holds its origin time as wall-clock
/// microseconds (`nb::timestamp_us()`; 0 for unknown), at global scope:
/// `NB_DECLARE_ORIGIN_TIME(app::Frame, timestampUs)`. Messages of `TYPE` then carry their
/// age through every hop that copies the member, and across processes in the payload.
#define NB_DECLARE_ORIGIN_TIME(TYPE, MEMBER)                 \
    template <>                                              \
    struct nb::OriginTime<TYPE> {                            \
        static long long get(const TYPE& payload) noexcept { \
            return static_cast<long long>(payload.MEMBER);   \
        }                                                    \
    }

namespace detail {
template <typename Payload, typename = void>
struct HasOriginTime : std::false_type {};
template <typename Payload>
struct HasOriginTime<
    Payload, std::void_t<decltype(OriginTime<Payload>::get(std::declval<const Payload&>()))>>
    : std::true_type {};
}  // namespace detail

/// A value holder's two change signals; derive from it and add the value and its text.
class BasicValue : public ValueBase {
public:
    sigslot::connection onValueAboutToChange(const std::function<void()>& fn) override {
        return aboutToChange_.connect(fn);
    }
    void notifyAboutToChange() override { aboutToChange_(); }
    sigslot::connection onValueChanged(const std::function<void()>& fn) override {
        return changed_.connect(fn);
    }
    void notifyChanged() override { changed_(); }

private:
    sigslot::lazy_signal<std::mutex> aboutToChange_;
    sigslot::lazy_signal<std::mutex> changed_;
};

/// A value holder for a `T`, safe to read and write from several threads. `set` emits
/// about-to-change, stores, then emits changed (the signals run outside the lock).
template <typename T>
class Value final : public BasicValue {
public:
    explicit Value(T value = T{}) : value_(std::move(value)) {}

    /// A copy of the current value.
    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    /// Replaces the value, with both change signals.
    void set(T value) {
        notifyAboutToChange();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = std::move(value);
        }
        notifyChanged();
    }

    std::string typeName() const override { return TypeName<T>::name(); }
    std::unique_ptr<ValueBase> clone() const override { return std::make_unique<Value>(get()); }
    void assign(const ValueBase& other) override {
        auto* typed = dynamic_cast<const Value*>(&other);
        if (typed == nullptr) {
            throw std::invalid_argument("cannot assign a " + other.typeName() + " value to a " +
                                        typeName() + " value");
        }
        set(typed->get());
    }
    std::string toString() const override { return nb::toString<T>(get()); }
    // Converts first, so a bad text leaves the value (and the signals) untouched.
    void fromString(const std::string& text) override { set(nb::fromString<T>(text)); }

private:
    mutable std::mutex mutex_;
    T value_;
};

/// A property holding a `Value<T>`, with a default and a description.
template <typename T>
class Property final : public PropertyBase {
public:
    explicit Property(T defaultValue = T{}, std::string description = {})
        : default_(defaultValue), description_(std::move(description)), value_(defaultValue) {}

    /// A copy of the current value.
    T get() const { return value_.get(); }
    /// Replaces the value, with both change signals.
    void set(T value) { value_.set(std::move(value)); }
    /// The typed holder.
    Value<T>& value() { return value_; }

    ValueBase* valueBase() const override { return const_cast<Value<T>*>(&value_); }
    ValueBase* valueBase() override { return &value_; }
    std::string typeName() const override { return value_.typeName(); }
    std::string description() const override { return description_; }
    std::string defaultValue() const override { return nb::toString<T>(default_); }
    void resetToDefault() override { value_.set(default_); }

private:
    T default_;
    std::string description_;
    Value<T> value_;
};

/// Adds a `Property<T>` to `node` under `name` and returns it, for nodes that keep typed
/// pointers to their own properties: `rate_ = nb::addTypedProperty(*this, "rate", 30.0);`
template <typename T, typename Node>
Property<T>* addTypedProperty(Node& node, const std::string& name, T value,
                              std::string description = {}) {
    auto property = std::make_unique<Property<T>>(std::move(value), std::move(description));
    Property<T>* raw = property.get();
    node.addProperty(name, std::move(property));
    return raw;
}

// --- typed messages and ports -----------------------------------------------------------

/// A message carrying one `Payload`. Its type name is `TypeName<Payload>::name()`, the
/// same text that typed ports of that payload give as their message type, so a
/// `TypedOutput<P>` connects to a `TypedInput<P>`.
///
/// One message is shared by every receiver of a send: receivers read it, and change a
/// `clone()` when they need to.
template <typename Payload>
class Message final : public MessageBase {
public:
    /// A message with a value-initialised payload.
    Message() = default;
    /// A message holding `payload`.
    explicit Message(Payload payload) : payload_(std::move(payload)) {}

    /// The payload.
    const Payload& payload() const { return payload_; }
    /// The payload, for the sender filling it in before the send.
    Payload& payload() { return payload_; }

    /// The qualified name of `Payload`, for example "app::Frame".
    static std::string staticTypeName() { return TypeName<Payload>::name(); }

    /// `staticTypeName()`.
    std::string typeName() const override { return staticTypeName(); }
    /// The payload's own time stamp when its type declares one (`NB_DECLARE_ORIGIN_TIME`)
    /// and it is set, else the time kept beside the payload.
    long long originUs() const noexcept override {
        if constexpr (detail::HasOriginTime<Payload>::value) {
            if (const long long own = OriginTime<Payload>::get(payload_); own != 0)
                return own;
        }
        return MessageBase::originUs();
    }
    /// "TYPE: TEXT" for payloads that `nb::toString` converts, the type name otherwise.
    std::string describe() const override {
        if constexpr (std::is_arithmetic_v<Payload> || std::is_same_v<Payload, std::string>) {
            return typeName() + ": " + nb::toString<Payload>(payload_);
        } else {
            return typeName();
        }
    }
    /// A new message with a copy of the payload; throws `std::logic_error` when the
    /// payload cannot be copied.
    std::shared_ptr<MessageBase> clone() const override {
        if constexpr (std::is_copy_constructible_v<Payload>) {
            return std::make_shared<Message>(*this);
        } else {
            throw std::logic_error("a " + typeName() + " message cannot be copied");
        }
    }

private:
    Payload payload_{};
};

/// A shared message holding `payload`: `out.send(nb::makeMessage(Frame{...}))`.
template <typename Payload>
std::shared_ptr<Message<Payload>> makeMessage(Payload payload) {
    return std::make_shared<Message<Payload>>(std::move(payload));
}

/// An output producing `Message<Payload>`. Its `send` takes only that message type; the
/// untyped sends of `OutputBase` stay reachable through a base reference.
template <typename Payload>
class TypedOutput : public OutputBase {
public:
    /// The message type this output sends.
    using MessageType = Message<Payload>;

    /// `TypeName<Payload>::name()`.
    std::string messageType() const override { return TypeName<Payload>::name(); }

    /// Delivers `msg` to every subscriber (see `OutputBase::send`). Throws
    /// `std::invalid_argument` for a null message, before anything is delivered.
    void send(const std::shared_ptr<MessageType>& msg) { OutputBase::send(checked(msg)); }
    /// Delivers `msg` to subscription `id` only; throws `std::out_of_range` when it is not
    /// subscribed and `std::invalid_argument` for a null message.
    void send(std::size_t id, const std::shared_ptr<MessageType>& msg) {
        OutputBase::send(id, checked(msg));
    }

private:
    std::shared_ptr<MessageBase> checked(const std::shared_ptr<MessageType>& msg) const {
        if (msg == nullptr)
            throw std::invalid_argument("output " + objectPath() + " cannot send a null message");
        return msg;
    }
};

/// An input accepting `Message<Payload>`. It keeps the latest message and a count, and
/// calls an optional callback for every message, on the sending thread. Several outputs
/// may deliver to it at once from different threads.
template <typename Payload>
class TypedInput : public InputBase {
public:
    /// The message type this input accepts.
    using MessageType = Message<Payload>;
    /// Called with every message received, after it became the latest.
    using Callback = std::function<void(const std::shared_ptr<MessageType>&)>;

    /// An input calling `onReceive` (if set) for every message. The callback is fixed for
    /// the input's life, so receiving needs no lock around it.
    explicit TypedInput(Callback onReceive = {}, std::string description = {})
        : onReceive_(std::move(onReceive)), description_(std::move(description)) {}
    TypedInput(const TypedInput&) = delete;
    TypedInput& operator=(const TypedInput&) = delete;
    /// Cuts every joint first, so that a send on another thread either ends before the
    /// callback and the latest message go or never reaches them.
    ~TypedInput() override { disconnectAll(); }

    /// Stores `msg` as the latest message, counts it and calls the callback. A null
    /// message or one of another type throws `std::invalid_argument` and changes nothing.
    void receive(const std::shared_ptr<MessageBase>& msg) override {
        // Message is final, so the exact type is the whole check; comparing it costs far
        // less than a dynamic_cast, which searches the class hierarchy.
        // Through a plain pointer: clang warns about typeid of an overloaded operator's
        // result, not knowing that the call has no side effects.
        const MessageBase* base = msg.get();
        if (base == nullptr || typeid(*base) != typeid(MessageType)) {
            throw std::invalid_argument(
                "input " + objectPath() + " requires " + messageType() + ", received " +
                (msg == nullptr ? std::string("a null message") : msg->typeName()));
        }
        auto* typed = static_cast<MessageType*>(msg.get());
        std::shared_ptr<MessageType> previous;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Shares ownership with msg, moved into place: one count up, no allocation.
            previous = std::exchange(latest_, std::shared_ptr<MessageType>(msg, typed));
            ++count_;
        }
        // The previous message, if this was its last owner, dies here, outside the lock.
        previous.reset();
        if (onReceive_)
            onReceive_(std::shared_ptr<MessageType>(msg, typed));
    }
    /// `TypeName<Payload>::name()`.
    std::string messageType() const override { return TypeName<Payload>::name(); }
    /// The description given at construction.
    std::string description() const override { return description_; }
    /// Messages received since construction or `reset()`.
    std::size_t messageCount() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    /// The latest message, or null; the untyped form of `latest()`.
    std::shared_ptr<MessageBase> lastMessage() const override { return latest(); }
    /// Drops the latest message and sets the count back to 0.
    void reset() override {
        std::shared_ptr<MessageType> previous;
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(latest_, nullptr);
        count_ = 0;
    }

    /// The latest message, or null; it stays the latest.
    std::shared_ptr<MessageType> latest() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }
    /// Takes the latest message out (null when there is none); the count is unchanged.
    std::shared_ptr<MessageType> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(latest_, nullptr);
    }

private:
    const Callback onReceive_;
    const std::string description_;
    mutable std::mutex mutex_;
    std::shared_ptr<MessageType> latest_;
    std::size_t count_ = 0;
};

}  // namespace nb
