#pragma once

// Ready-made typed elements over the library's abstract bases: a value holder and a
// property for any type with text conversions (nb::toString / nb::fromString), and
// typed messages and ports. Header-only: the compiled library holds no concrete element.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "nb/object.hpp"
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

/// A value holder for a `T`, safe to read and write from several threads. `set` emits
/// about-to-change, stores, then emits changed (the signals run outside the lock).
template <typename T>
class Value final : public ValueBase {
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
    sigslot::connection onValueAboutToChange(const std::function<void()>& fn) override {
        return aboutToChange_.connect(fn);
    }
    void notifyAboutToChange() override { aboutToChange_(); }
    sigslot::connection onValueChanged(const std::function<void()>& fn) override {
        return changed_.connect(fn);
    }
    void notifyChanged() override { changed_(); }

private:
    mutable std::mutex mutex_;
    T value_;
    sigslot::signal_base<std::mutex> aboutToChange_;
    sigslot::signal_base<std::mutex> changed_;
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

// --- typed messages and ports -----------------------------------------------------------

}  // namespace nb
