#include "bridge.hpp"

#include <pybind11/stl.h>

#include <map>
#include <mutex>
#include <stdexcept>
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
        if (!pinned || finalizing().load() || !Py_IsInitialized())
            return;
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(state);  // the last hold: drops the state and the GIL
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
        if (finalizing().load() || !Py_IsInitialized()) {
            fn.release();  // the interpreter is going: leak rather than touch it
            return;
        }
        py::gil_scoped_acquire gil;
        fn = py::object();
    }
};

}  // namespace

std::atomic<bool>& finalizing() {
    static std::atomic<bool> flag{false};
    return flag;
}

CallbackGil::CallbackGil() {
    if (!threadPin.pinned && PyGILState_GetThisThreadState() == nullptr) {
        // First callback on a thread of C++: make its state, keep it, and let go of the
        // GIL that came with it until the Ensure below.
        threadPin.pin();
        PyEval_SaveThread();
    }
    state_ = PyGILState_Ensure();
}

CallbackGil::~CallbackGil() {
    PyGILState_Release(state_);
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
        if (finalizing().load(std::memory_order_relaxed))
            return;
        std::string error;
        {
            CallbackGil gil;
            try {
                callable->fn(converter->toPython(msg));
            } catch (py::error_already_set& e) {
                error = describePythonError(e);
            }
        }
        if (!error.empty())
            throw std::runtime_error(error);
    };
}

}  // namespace nb::python
