// The example pipeline's message types in Python. The node library stays free of Python:
// the module knows the layout of its frame and pose from their header and converts them.
// A frame's pixels arrive as a NumPy array over the pool block itself; the array's base
// holds the block, which goes back to the pool when the last array over it is gone.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <nb/memory_pool.hpp>

#include "bridge.hpp"
#include "pipeline_nodes.hpp"

namespace nb::python {

namespace {

using Block = std::shared_ptr<MemoryPool<>::Handle>;

// A frame as Python sees it: the fields, and the pixels as a height x width uint8 array.
struct PyFrame {
    std::uint64_t index = 0;
    long long timestampUs = 0;
    std::array<double, 3> rotation{};
    py::array pixels;
};

struct PyPose {
    std::uint64_t index = 0;
    long long timestampUs = 0;
    std::array<std::array<double, 3>, 8> corners{};
    double angleDeg = 0;
    unsigned meanPixel = 0;
};

// The pixels in place: the capsule owns one more reference to the block.
py::array pixelsOf(const pipeline::Frame& frame) {
    const auto height = static_cast<py::ssize_t>(frame.height);
    const auto width = static_cast<py::ssize_t>(frame.width);
    if (frame.pixels == nullptr || !*frame.pixels || frame.width <= 0 || frame.height <= 0 ||
        frame.pixels->size() < static_cast<std::size_t>(width * height))
        return py::array_t<std::uint8_t>(std::vector<py::ssize_t>{0, 0});
    auto* owner = new Block(frame.pixels);
    py::capsule base(owner, [](void* p) { delete static_cast<Block*>(p); });
    py::array_t<std::uint8_t> array({height, width}, {width, py::ssize_t{1}},
                                    reinterpret_cast<std::uint8_t*>(frame.pixels->data()), base);
    // Every receiver of a send shares the block: nobody writes into it.
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return std::move(array);
}

py::object frameToPython(const std::shared_ptr<MessageBase>& msg) {
    const pipeline::Frame& frame = messageAs<pipeline::Frame>(msg).payload();
    PyFrame out;
    out.index = frame.index;
    out.timestampUs = frame.timestampUs;
    for (int i = 0; i < 3; ++i)
        out.rotation[i] = frame.rotation(i, 0);
    out.pixels = pixelsOf(frame);
    return py::cast(std::move(out));
}

// A frame sent from Python gets a pool block of its own, filled with a copy of the pixels.
std::shared_ptr<MessageBase> frameFromPython(py::handle object) {
    const PyFrame& in = object.cast<const PyFrame&>();
    auto pixels =
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(in.pixels);
    if (!pixels || pixels.ndim() != 2)
        throw py::type_error("a frame's pixels must be a 2-dimensional array of uint8");
    pipeline::Frame frame;
    frame.index = in.index;
    frame.timestampUs = in.timestampUs;
    frame.height = static_cast<int>(pixels.shape(0));
    frame.width = static_cast<int>(pixels.shape(1));
    for (int i = 0; i < 3; ++i)
        frame.rotation(i, 0) = in.rotation[i];
    const std::size_t bytes = static_cast<std::size_t>(pixels.size());
    frame.pixels = std::make_shared<MemoryPool<>::Handle>(globalMemoryPool().acquire(bytes));
    if (bytes > 0)
        std::memcpy(frame.pixels->data(), pixels.data(), bytes);
    return makeMessage(std::move(frame));
}

py::object poseToPython(const std::shared_ptr<MessageBase>& msg) {
    const pipeline::Pose& pose = messageAs<pipeline::Pose>(msg).payload();
    PyPose out;
    out.index = pose.index;
    out.timestampUs = pose.timestampUs;
    for (std::size_t c = 0; c < pose.corners.size(); ++c) {
        for (int i = 0; i < 3; ++i)
            out.corners[c][i] = pose.corners[c](i, 0);
    }
    out.angleDeg = pose.angleDeg;
    out.meanPixel = pose.meanPixel;
    return py::cast(std::move(out));
}

// Frames are NumPy arrays: without NumPy the module cannot load. Says so, and which
// interpreter has it, instead of pybind11's bare "initialization failed".
void requireNumpy() {
    try {
        py::module_::import("numpy");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        const auto sys = py::module_::import("sys");
        throw std::runtime_error(
            "nubelo needs NumPy, which the interpreter " +
            std::string(py::str(sys.attr("executable"))) + " (Python " +
            py::module_::import("platform").attr("python_version")().cast<std::string>() +
            ") cannot import (" + describePythonError(e) +
            "): use the interpreter the module was built for, " NB_PYTHON_EXECUTABLE
            ", with NumPy (Debian's package python3-numpy)");
    }
}

}  // namespace

void registerPipelineTypes(py::module_& m) {
    requireNumpy();
    // pybind11 loads NumPy's API in a function-local static on first use. Were that first
    // use a tap on a thread of C++, a second such thread would wait on the static's guard
    // holding the GIL, while the first waits for the GIL inside NumPy's import: load it here.
    py::detail::npy_api::get();
    py::class_<PyFrame>(m, "Frame",
                        "A frame of the example pipeline (pipeline::Frame). Received frames "
                        "share the pool block of their pixels: `pixels` is a read-only "
                        "height x width uint8 array over it, and the block goes back to the "
                        "pool when the last such array is gone.")
        .def(py::init([](py::array pixels, std::uint64_t index, long long timestampUs,
                         std::array<double, 3> rotation) {
                 PyFrame frame;
                 frame.pixels = std::move(pixels);
                 frame.index = index;
                 frame.timestampUs = timestampUs;
                 frame.rotation = rotation;
                 return frame;
             }),
             py::arg("pixels"), py::arg("index") = 0, py::arg("timestamp_us") = 0,
             py::arg("rotation") = std::array<double, 3>{},
             "A frame to send: its pixels are copied into a pool block when sent.")
        .def_readwrite("index", &PyFrame::index, "Number of the frame since its source started.")
        .def_readwrite("timestamp_us", &PyFrame::timestampUs,
                       "When the frame was made, in microseconds (nb::timestamp_us).")
        .def_readwrite("rotation", &PyFrame::rotation,
                       "Rotation vector (axis times angle in radians) as (x, y, z).")
        .def_readwrite("pixels", &PyFrame::pixels, "The pixels, height x width, uint8.")
        .def_property_readonly(
            "width", [](const PyFrame& f) { return f.pixels.ndim() == 2 ? f.pixels.shape(1) : 0; },
            "Pixels per row.")
        .def_property_readonly(
            "height", [](const PyFrame& f) { return f.pixels.ndim() == 2 ? f.pixels.shape(0) : 0; },
            "Rows.")
        .def("__repr__", [](const PyFrame& f) {
            return "<nubelo.Frame " + std::to_string(f.index) + " " +
                   std::to_string(f.pixels.ndim() == 2 ? f.pixels.shape(1) : 0) + "x" +
                   std::to_string(f.pixels.ndim() == 2 ? f.pixels.shape(0) : 0) + ">";
        });

    py::class_<PyPose>(m, "Pose",
                       "A pose of the example pipeline (pipeline::Pose): the unit cube's "
                       "corners turned by one frame's rotation.")
        .def_readonly("index", &PyPose::index, "Number of the frame it came from.")
        .def_readonly("timestamp_us", &PyPose::timestampUs, "The frame's time stamp.")
        .def_readonly("corners", &PyPose::corners, "The 8 rotated corners as (x, y, z).")
        .def_readonly("angle_deg", &PyPose::angleDeg, "The rotation's angle in degrees.")
        .def_readonly("mean_pixel", &PyPose::meanPixel, "The frame's mean pixel value.");

    registerConverter(Message<pipeline::Frame>::staticTypeName(),
                      Converter{&frameToPython, &frameFromPython});
    registerConverter(Message<pipeline::Pose>::staticTypeName(), Converter{&poseToPython, {}});
}

}  // namespace nb::python
