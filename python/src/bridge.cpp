#include "bridge.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace nb::python {

namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const Converter>> converters;
};

Table& table() {
    static Table* instance = new Table;  // never destroyed: taps may outlive static teardown
    return *instance;
}

// The threads that closeForExit waits for: those on their way to the GIL through this
// module, and those in a hold (a tap's call, a callable's release, a tree's lifecycle step
// or destruction), once for every hold.
struct ExitGate {
    std::atomic<long> busy{0};
    std::atomic<std::thread::id> finalizer{};
};

ExitGate& gate() {
    static ExitGate* instance = new ExitGate;  // used by threads that end after exit
    return *instance;
}

// Holds of the gate by the calling thread; calls of taps (and releases of their callables)
// that it is inside.
thread_local int held = 0;
thread_local int tapDepth = 0;

// Counts the calling thread in. False, counting nothing, once the interpreter is on its way
// out, for every thread but the finalising one and those already counted in, which
// closeForExit waits for.
bool enterGate() {
    ExitGate& g = gate();
    g.busy.fetch_add(1);
    if (held == 0 && finalizing().load() && g.finalizer.load() != std::this_thread::get_id()) {
        g.busy.fetch_sub(1);
        return false;
    }
    ++held;
    return true;
}

void leaveGate() {
    --held;
    gate().busy.fetch_sub(1);
}

// One thread state per thread that Python did not start, kept from the first callback to
// the thread's end. Holding one PyGILState_Ensure keeps Python from dropping the state when
// each callback lets go of the GIL.
struct ThreadPin {
    bool pinned = false;
    PyGILState_STATE state{};
    void pin() {
        state = PyGILState_Ensure();
        pinned = true;
    }
    ~ThreadPin() {
        // A thread that ends after the interpreter keeps its state: nothing is left to
        // release it to.
        if (!pinned || !Py_IsInitialized() || !enterGate())
            return;
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(state);  // the last hold: drops the state and the GIL
        leaveGate();
    }
};

thread_local ThreadPin threadPin;

// The Python callable of a tap; released with the GIL by whichever thread lets it go.
struct Callable {
    py::object fn;
    explicit Callable(py::object f) : fn(std::move(f)) {}
    Callable(const Callable&) = delete;
    Callable& operator=(const Callable&) = delete;
    ~Callable() {
        if (!Py_IsInitialized() || !enterGate()) {
            fn.release();  // the interpreter is going: leak rather than touch it
            return;
        }
        // What the callable held (a tree, say) goes inside the tap's reach.
        ++tapDepth;
        const PyGILState_STATE state = PyGILState_Ensure();
        fn = py::object();
        PyGILState_Release(state);
        --tapDepth;
        leaveGate();
    }
};

}  // namespace

std::atomic<bool>& finalizing() {
    static std::atomic<bool> flag{false};
    return flag;
}

void closeForExit() {
    gate().finalizer.store(std::this_thread::get_id());
    finalizing().store(true);
    py::gil_scoped_release nogil;
    while (gate().busy.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool insideTap() {
    return tapDepth > 0;
}

ExitHold::ExitHold() : admitted_(enterGate()) {}

ExitHold::~ExitHold() {
    if (admitted_)
        leaveGate();
}

ReleasedGil::ReleasedGil() : state_(PyEval_SaveThread()) {}

ReleasedGil::~ReleasedGil() {
    if (!enterGate()) {
        // Python would end this thread by unwinding through the C++ frames below: sleep
        // until the process ends instead.
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(state_);
    leaveGate();
}

CallbackGil::CallbackGil() {
    if (!enterGate())
        return;
    if (!threadPin.pinned && PyGILState_GetThisThreadState() == nullptr) {
        // First callback on a thread of C++: make its state, keep it, and let go of the
        // GIL that came with it until the Ensure below.
        threadPin.pin();
        PyEval_SaveThread();
    }
    state_ = PyGILState_Ensure();
    taken_ = true;
    ++tapDepth;
}

CallbackGil::~CallbackGil() {
    if (!taken_)
        return;
    --tapDepth;
    PyGILState_Release(state_);
    leaveGate();
}

void registerConverter(const std::string& messageType, Converter converter) {
    auto shared = std::make_shared<const Converter>(std::move(converter));
    std::lock_guard<std::mutex> lock(table().mutex);
    table().converters[messageType] = std::move(shared);
}

std::shared_ptr<const Converter> findConverter(const std::string& messageType) {
    std::lock_guard<std::mutex> lock(table().mutex);
    const auto found = table().converters.find(messageType);
    return found == table().converters.end() ? nullptr : found->second;
}

std::vector<std::string> converterTypes() {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(table().mutex);
    for (const auto& entry : table().converters)
        names.push_back(entry.first);
    return names;
}

void registerBuiltinConverters() {
    registerCastConverter<bool>();
    registerCastConverter<int>();
    registerCastConverter<unsigned>();
    registerCastConverter<long>();
    registerCastConverter<unsigned long>();
    registerCastConverter<long long>();
    registerCastConverter<unsigned long long>();
    registerCastConverter<float>();
    registerCastConverter<double>();
    registerCastConverter<std::string>();
    registerCastConverter<std::vector<int>>();
    registerCastConverter<std::vector<long long>>();
    registerCastConverter<std::vector<float>>();
    registerCastConverter<std::vector<double>>();
}

std::string describePythonError(py::error_already_set& error) {
    std::string type = "exception";
    std::string text;
    try {
        type = py::str(error.type().attr("__name__"));
        text = py::str(error.value());
    } catch (const std::exception&) {
        PyErr_Clear();
    }
    return text.empty() ? type : type + ": " + text;
}

OutputBase::Subscriber makeTap(std::shared_ptr<const Converter> converter, py::object fn) {
    auto callable = std::make_shared<Callable>(std::move(fn));
    return [converter = std::move(converter),
            callable = std::move(callable)](const std::shared_ptr<MessageBase>& msg) {
        // The end of the stream is no message a converter knows.
        if (finalizing().load(std::memory_order_relaxed) ||
            (msg != nullptr && msg->isEndOfStream()))
            return;
        std::string error;
        {
            CallbackGil gil;
            if (!gil.taken())
                return;
            try {
                callable->fn(converter->toPython(msg));
            } catch (py::error_already_set& e) {
                error = describePythonError(e);
                // Nobody can catch it: Python's own report shows where it was raised.
                e.discard_as_unraisable(callable->fn);
            }
        }
        if (!error.empty())
            throw std::runtime_error(error);
    };
}

}  // namespace nb::python
