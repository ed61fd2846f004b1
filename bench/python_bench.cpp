// One message tapped from Python: a C++ send of a number through an output to a Python
// function (taking the GIL, converting, calling), against the bare pybind11 call of the
// same function from C++ with the GIL taken the same way. The interpreter is embedded.
#ifdef NB_BENCH_PYTHON
#include <benchmark/benchmark.h>

#include <pybind11/embed.h>

#include <memory>

#include <nb/output.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"
#include "bridge.hpp"

namespace {

namespace py = pybind11;

const bool targets = bench::ratioTarget("Python.tap", "ours", "limit", 2.0);

// The interpreter for the whole program, started once and never finalised; the GIL stays
// released between benchmarks, as it is in a host whose C++ threads call into Python.
struct Interpreter {
    py::object fn;
    Interpreter() {
        py::initialize_interpreter();
        nb::python::registerBuiltinConverters();
        py::dict scope;
        py::exec("def f(x):\n    pass\n", scope);
        fn = scope["f"];
        PyEval_SaveThread();
    }
};

Interpreter& interpreter() {
    static Interpreter* instance = new Interpreter;
    return *instance;
}

void BM_tap_ours(benchmark::State& state) {
    Interpreter& python = interpreter();
    nb::TypedOutput<double> out;
    {
        py::gil_scoped_acquire gil;
        out.subscribe(nb::python::makeTap(nb::python::findConverter("double"), python.fn));
    }
    const auto msg = nb::makeMessage(1.5);
    for (auto _ : state)
        out.send(msg);
    out.unsubscribe(0);
}

void BM_tap_limit(benchmark::State& state) {
    Interpreter& python = interpreter();
    const auto msg = nb::makeMessage(1.5);
    for (auto _ : state) {
        py::gil_scoped_acquire gil;
        python.fn(py::float_(msg->payload()));
    }
}

}  // namespace

BENCHMARK(BM_tap_ours)->Name("Python.tap/ours");
BENCHMARK(BM_tap_limit)->Name("Python.tap/limit");
#endif
