#pragma once

// Ready-made typed elements over the library's abstract bases: a value holder and a
// property for any type with text conversions (nb::toString / nb::fromString), and
// typed messages and ports. Header-only: the compiled library holds no concrete element.

#include <algorithm>
#include <cmath>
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

/// What a typed property accepts and when it may change: a range (with a step where it
/// matters), a set of allowed values, read-only, changeable while running. Built by
/// chaining: `nb::Descriptor<double>().range(0.01, 1000).changeableWhileRunning()`.
///
/// A property that carries one refuses, through its holder's `fromString` and `assign`
/// (the command line, the config file, a description, Python, `NodeBase::requestChange`),
/// every value outside it with one line (see `refusalLine`), and changes nothing. The
/// node's own `Property<T>::set` is not checked: it is how a node shows a value of its own.
template <typename T>
class Descriptor {
public:
    /// Values from `low` to `high`, both included.
    Descriptor& range(T low, T high) {
        minimum_ = std::move(low);
        maximum_ = std::move(high);
        hasMinimum_ = hasMaximum_ = true;
        return *this;
    }
    /// Values of at least `low`.
    Descriptor& minimum(T low) {
        minimum_ = std::move(low);
        hasMinimum_ = true;
        return *this;
    }
    /// Values of at most `high`.
    Descriptor& maximum(T high) {
        maximum_ = std::move(high);
        hasMaximum_ = true;
        return *this;
    }
    /// Only values that the minimum (0 without one) plus a whole number of `step` gives.
    Descriptor& step(T step) {
        static_assert(std::is_arithmetic_v<T>, "a step needs a number type");
        step_ = std::move(step);
        hasStep_ = true;
        return *this;
    }
    /// Only these values.
    Descriptor& choices(std::vector<T> values) {
        choices_ = std::move(values);
        return *this;
    }
    /// Shown, never set from outside.
    Descriptor& readOnly(bool on = true) {
        readOnly_ = on;
        return *this;
    }
    /// May change while the node runs; read at start only otherwise.
    Descriptor& changeableWhileRunning(bool on = true) {
        live_ = on;
        return *this;
    }

    /// Empty when `value` is allowed (flags aside), else what is allowed.
    std::string refusal(const T& value) const {
        bool ok = true;
        if constexpr (std::is_arithmetic_v<T>) {
            // Written so that a NaN fails every bound.
            if (hasMinimum_ && !(value >= minimum_))
                ok = false;
            if (hasMaximum_ && !(value <= maximum_))
                ok = false;
            if (ok && hasStep_ && step_ > T{}) {
                const T from = hasMinimum_ ? minimum_ : T{};
                if constexpr (std::is_integral_v<T>) {
                    ok = (value - from) % step_ == 0;
                } else {
                    const double steps = static_cast<double>((value - from) / step_);
                    ok =
                        std::abs(steps - std::round(steps)) < 1e-9 * std::max(1.0, std::abs(steps));
                }
            }
        } else {
            (void)value;
        }
        if (ok && !choices_.empty())
            ok = std::find(choices_.begin(), choices_.end(), value) != choices_.end();
        return ok ? std::string() : text().allowed();
    }

    /// The same as text.
    PropertyDescriptor text() const {
        PropertyDescriptor out;
        if (hasMinimum_)
            out.minimum = shown(minimum_);
        if (hasMaximum_)
            out.maximum = shown(maximum_);
        if (hasStep_)
            out.step = shown(step_);
        for (const T& choice : choices_)
            out.choices.push_back(nb::toString<T>(choice));
        out.readOnly = readOnly_;
        out.changeableWhileRunning = live_;
        return out;
    }

private:
    // A whole floating-point bound as a whole number ("1000000", not "1e+06"), for people
    // reading the range; it reads back as the same value.
    static std::string shown(const T& value) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::trunc(value) == value && std::abs(value) < 1e15)
                return std::to_string(static_cast<long long>(value));
        }
        return nb::toString<T>(value);
    }

    T minimum_{};
    T maximum_{};
    T step_{};
    std::vector<T> choices_;
    bool hasMinimum_ = false;
    bool hasMaximum_ = false;
    bool hasStep_ = false;
    bool readOnly_ = false;
    bool live_ = false;
};

/// `Descriptor<T>().range(low, high)`: `nb::addTypedProperty(*this, "rate", 30.0, "frames
/// per second", nb::range(0.01, 1000.0))`.
template <typename T>
Descriptor<T> range(T low, T high) {
    return Descriptor<T>().range(std::move(low), std::move(high));
}

/// `Descriptor<T>().choices(values)`.
template <typename T>
Descriptor<T> choices(std::vector<T> values) {
    return Descriptor<T>().choices(std::move(values));
}

namespace detail {

/// Whether a change of `property` would fall while its node runs (from the start of its
/// start to the end of its stop).
NB_API bool ownerRunning(const PropertyBase& property);
/// What a property of type `T` is, for a text that does not convert: "an integer", "a
/// number", "true or false", or the type's name.
template <typename T>
std::string kindOf() {
    if constexpr (std::is_same_v<T, bool>)
        return "true or false";
    else if constexpr (std::is_integral_v<T>)
        return std::is_unsigned_v<T> ? "an integer of at least 0" : "an integer";
    else if constexpr (std::is_floating_point_v<T>)
        return "a number";
    else
        return TypeName<T>::name();
}

/// The checks of one described property, shared by its holder and the holder's copies.
template <typename T>
struct PropertyCheck {
    Descriptor<T> descriptor;                      ///< the typed limits
    PropertyDescriptor text;                       ///< the same as text, for tools
    const PropertyBase* owner = nullptr;           ///< named in the refusal line
    std::function<std::string(const T&)> handler;  ///< the node's say, or empty

    /// Throws the refusal line unless `value` (given as `shown`) may be stored now.
    void accept(const T& value, const std::string& shown) const {
        if (text.readOnly)
            throw std::invalid_argument("property " + owner->objectPath() + " is read-only");
        std::string why = descriptor.refusal(value);
        if (why.empty() && !text.changeableWhileRunning && ownerRunning(*owner))
            why = "changes only while the node is stopped";
        if (why.empty() && handler)
            why = handler(value);
        if (!why.empty())
            throw std::invalid_argument(refusalLine(*owner, shown, why));
    }
    /// The value of `shown`, or throws the refusal line.
    T convert(const std::string& shown) const {
        if (text.readOnly)
            throw std::invalid_argument("property " + owner->objectPath() + " is read-only");
        try {
            return nb::fromString<T>(shown);
        } catch (const std::invalid_argument&) {
            const std::string limits = text.allowed();
            const std::string kind = text.choices.empty() ? kindOf<T>() : std::string();
            throw std::invalid_argument(refusalLine(*owner, shown,
                                                    kind.empty()     ? limits
                                                    : limits.empty() ? kind
                                                                     : kind + ", " + limits));
        }
    }
};

}  // namespace detail

template <typename T>
class Property;

/// A value holder for a `T`, safe to read and write from several threads. `set` emits
/// about-to-change, stores, then emits changed (the signals run outside the lock). A
/// holder of a described `Property<T>` checks `fromString` and `assign` against the
/// descriptor first (see `Descriptor`); its copies check the same way.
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
    /// A holder of the same value that checks what this one checks.
    std::unique_ptr<ValueBase> clone() const override {
        auto copy = std::make_unique<Value>(get());
        copy->check_ = check_;
        return copy;
    }
    void assign(const ValueBase& other) override {
        auto* typed = dynamic_cast<const Value*>(&other);
        if (typed == nullptr) {
            throw std::invalid_argument("cannot assign a " + other.typeName() + " value to a " +
                                        typeName() + " value");
        }
        T value = typed->get();
        if (check_ != nullptr)
            check_->accept(value, typed->toString());
        set(std::move(value));
    }
    std::string toString() const override { return nb::toString<T>(get()); }
    // Converts and checks first, so a refused text leaves the value (and the signals)
    // untouched.
    void fromString(const std::string& text) override {
        if (check_ == nullptr) {
            set(nb::fromString<T>(text));
            return;
        }
        T value = check_->convert(text);
        check_->accept(value, text);
        set(std::move(value));
    }
    /// Converts and checks now; the result stores the value without converting it again.
    std::function<void()> prepare(const std::string& text) override {
        T value = check_ == nullptr ? nb::fromString<T>(text) : check_->convert(text);
        if (check_ != nullptr)
            check_->accept(value, text);
        return [this, value = std::move(value)]() mutable { set(std::move(value)); };
    }

private:
    friend class Property<T>;
    mutable std::mutex mutex_;
    T value_;
    // Null for a property that declares nothing: no allocation for those.
    std::shared_ptr<detail::PropertyCheck<T>> check_;
};

/// A property holding a `Value<T>`, with a default, a description and, optionally, a
/// descriptor.
template <typename T>
class Property final : public PropertyBase {
public:
    /// A property without a descriptor: any text that converts, at any time.
    explicit Property(T defaultValue = T{}, std::string description = {})
        : default_(defaultValue), description_(std::move(description)), value_(defaultValue) {}
    /// A property whose holder refuses what `descriptor` does not allow.
    Property(T defaultValue, std::string description, const Descriptor<T>& descriptor)
        : Property(std::move(defaultValue), std::move(description)) {
        check().descriptor = descriptor;
        check().text = descriptor.text();
    }

    /// Asks `handler` about every change from outside that the descriptor allows (on the
    /// caller's thread, possibly while the node runs): it returns an empty text to accept
    /// the value, or the reason to refuse it, and the value stays. Set it before the tree
    /// starts; a property without a descriptor gets an empty one.
    void setChangeHandler(std::function<std::string(const T&)> handler) {
        check().handler = std::move(handler);
    }

    const PropertyDescriptor* descriptor() const override {
        return value_.check_ != nullptr ? &value_.check_->text : nullptr;
    }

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
    detail::PropertyCheck<T>& check() {
        if (value_.check_ == nullptr) {
            value_.check_ = std::make_shared<detail::PropertyCheck<T>>();
            value_.check_->owner = this;
        }
        return *value_.check_;
    }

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

/// As above, with a descriptor: `nb::addTypedProperty(*this, "rate", 30.0, "frames per
/// second", nb::range(0.01, 1000.0).changeableWhileRunning())`.
template <typename T, typename Node>
Property<T>* addTypedProperty(Node& node, const std::string& name, T value, std::string description,
                              const Descriptor<T>& descriptor) {
    auto property =
        std::make_unique<Property<T>>(std::move(value), std::move(description), descriptor);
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
