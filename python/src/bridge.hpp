#pragma once

// What the Python module shares with C++ code that adds message types to it: the table of
// converters between messages and Python objects, keyed by message type name, and the
// subscriber function that delivers an output's messages to a Python callable.

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <nb/object.hpp>
#include <nb/output.hpp>
#include <nb/typed.hpp>

// Hidden like pybind11's own types, which these hold.
#pragma GCC visibility push(hidden)

namespace nb::python {

namespace py = pybind11;

/// Turns messages of one type into Python objects and back. Both functions run with the
/// GIL held.
struct Converter {
    /// The Python object for one message (of the type the converter is registered for).
    std::function<py::object(const std::shared_ptr<MessageBase>&)> toPython;
    /// A new message made from a Python object; empty when the type cannot be sent from
    /// Python. Throws `py::type_error` (or `py::cast_error`) for an object it cannot take.
    std::function<std::shared_ptr<MessageBase>(py::handle)> fromPython;
};

/// Registers `converter` for messages whose `typeName()` is `messageType`, replacing one
/// registered before. Taps made earlier keep the converter they were made with.
void registerConverter(const std::string& messageType, Converter converter);
/// The converter for `messageType`, or null.
std::shared_ptr<const Converter> findConverter(const std::string& messageType);
/// The message types that have a converter, in ascending order.
std::vector<std::string> converterTypes();

/// The payload of `msg` as a `Message<Payload>`; throws `std::invalid_argument` for a
/// message of another type (an untyped send of a stray message).
template <typename Payload>
const Message<Payload>& messageAs(const std::shared_ptr<MessageBase>& msg) {
    const MessageBase* base = msg.get();
    if (base == nullptr || typeid(*base) != typeid(Message<Payload>)) {
        throw std::invalid_argument("expected a " + Message<Payload>::staticTypeName() +
                                    " message, got " +
                                    (base == nullptr ? std::string("null") : base->typeName()));
    }
    return *static_cast<const Message<Payload>*>(base);
}

/// Registers a converter for `Message<Payload>` through pybind11's own casts of
/// `Payload` (numbers, strings, vectors of them).
template <typename Payload>
void registerCastConverter() {
    Converter converter;
    converter.toPython = [](const std::shared_ptr<MessageBase>& msg) {
        return py::cast(messageAs<Payload>(msg).payload());
    };
    converter.fromPython = [](py::handle object) -> std::shared_ptr<MessageBase> {
        return makeMessage<Payload>(object.cast<Payload>());
    };
    registerConverter(Message<Payload>::staticTypeName(), std::move(converter));
}

/// Registers the converters for numbers, `std::string` and vectors of numbers.
void registerBuiltinConverters();

/// A subscriber that calls `fn` with each message converted by `converter`, on the sending
/// thread with the GIL taken. What `fn` raises goes to `sys.unraisablehook` (with `fn` as
/// the object, so the default hook prints the traceback on standard error) and leaves the
/// subscriber as a `std::runtime_error` "TYPE: TEXT", which the output reports like any
/// subscriber's exception. The callable is released with the GIL held, whichever thread
/// drops the last copy of the subscriber. Call it with the GIL held.
OutputBase::Subscriber makeTap(std::shared_ptr<const Converter> converter, py::object fn);

/// "TYPE: TEXT" for the Python exception in `error`. Call it with the GIL held.
std::string describePythonError(py::error_already_set& error);

/// Set once the interpreter is on its way out: from then on taps deliver nothing and
/// Python objects still held by C++ are leaked instead of released.
std::atomic<bool>& finalizing();

/// Called once at interpreter exit, with the GIL held, by the thread that goes on to
/// finalise the interpreter: sets `finalizing()`, then waits, without the GIL, until no
/// thread is in an `ExitHold` (tap calls included) or on its way to the GIL through this
/// module. Past this point Python ends any other thread that asks for the GIL by unwinding
/// its stack, which C++ frames cannot survive: such a thread coming back from this module
/// sleeps for good instead (see `ReleasedGil`).
void closeForExit();

/// Holds off `closeForExit()` for as long as it lives, so that what the calling thread does
/// in C++ (a tree's lifecycle step, its destruction) ends before the exit stops the trees.
/// Once the exit has begun it is not admitted, except on a thread that is in a hold already
/// and on the finalising thread: do not do the work then.
class ExitHold {
public:
    ExitHold();
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
    ~ExitHold();

    /// Whether the hold was granted.
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

/// Whether the calling thread is inside a tap's call, or releasing a tap's callable: what
/// it lets go of there must not wait for the sender that called it.
bool insideTap();

/// Lets go of the GIL for as long as it lives, like `py::gil_scoped_release`. A thread that
/// comes back after `closeForExit()`, unless it is in a hold or is the finalising one,
/// never takes the GIL again and never returns: it sleeps until the process ends.
class ReleasedGil {
public:
    ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil();

private:
    PyThreadState* state_;
};

/// Takes the GIL on the calling thread for as long as it lives, unless the interpreter is
/// on its way out (`taken()` false then: call no Python). A thread that Python did not
/// start keeps one thread state for its whole life, instead of making and dropping one for
/// every message; the state goes with the thread. Counts as a tap's call for `insideTap()`
/// and `closeForExit()`.
class CallbackGil {
public:
    CallbackGil();
    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;
    ~CallbackGil();

    /// Whether the GIL was taken.
    bool taken() const { return taken_; }

private:
    PyGILState_STATE state_{};
    bool taken_ = false;
};

}  // namespace nb::python

#pragma GCC visibility pop
