// nb::Image in Python. A received image's pixels are a read-only NumPy array over its pool
// block, whose base holds the block: the block goes back to the pool when the image and
// the last array over it are gone. An image made in Python copies its array into a block
// of its own once; sending it then shares that block.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nb/image.hpp>

#include "bridge.hpp"

namespace nb::python {

namespace {

using Block = std::shared_ptr<MemoryPool<>::Handle>;

py::dtype dtypeOf(PixelType type) {
    switch (type) {
        case PixelType::U8:
            return py::dtype::of<std::uint8_t>();
        case PixelType::U16:
            return py::dtype::of<std::uint16_t>();
        case PixelType::F32:
            return py::dtype::of<float>();
    }
    throw std::invalid_argument("not a pixel type");
}

// The pixels in place, as `dims` dimensions: 2 (height, width) for one channel, else 3
// (height, width, channels). The capsule owns one more reference to the block.
py::array viewOf(const Image& image, int dims, bool writable) {
    if (image.empty()) {
        py::array none(py::dtype::of<std::uint8_t>(), std::vector<py::ssize_t>{0, 0});
        py::detail::array_proxy(none.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return none;
    }
    const auto element = static_cast<py::ssize_t>(pixelTypeSize(image.type()));
    const auto channels = static_cast<py::ssize_t>(image.channels());
    std::vector<py::ssize_t> shape{image.height(), image.width()};
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(image.stride()), channels * element};
    if (dims == 3) {
        shape.push_back(channels);
        strides.push_back(element);
    }
    auto* owner = new Block(image.block());
    py::capsule base(owner, [](void* p) { delete static_cast<Block*>(p); });
    py::array array(dtypeOf(image.type()), std::move(shape), std::move(strides), image.data(),
                    base);
    // Every receiver of a send shares the block: nobody writes into it.
    if (!writable)
        py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

py::array pixelsOf(const Image& image) {
    return viewOf(image, image.channels() == 1 ? 2 : 3, false);
}

// A side or channel count for Image::allocate, which refuses it when out of range: kept
// out of range rather than cut down to an int.
int countOf(py::ssize_t value) {
    return static_cast<int>(std::min<py::ssize_t>(value, Image::kMaxSide + 1));
}

// One copy of the array, whatever its strides and byte order, into a fresh pool block.
Image imageFromArray(py::handle object) {
    py::array array = py::array::ensure(object);
    if (!array) {
        throw py::type_error("an image's pixels must be an array, not a " +
                             std::string(py::str(object.get_type().attr("__name__"))));
    }
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    PixelType type = PixelType::U8;
    if (kind == 'u' && size == 1) {
        type = PixelType::U8;
    } else if (kind == 'u' && size == 2) {
        type = PixelType::U16;
    } else if (kind == 'f' && size == 4) {
        type = PixelType::F32;
    } else {
        throw py::type_error("an image's pixels must be uint8, uint16 or float32, not " +
                             std::string(py::str(py::handle(dtype))));
    }
    const auto dims = array.ndim();
    if (dims != 2 && dims != 3) {
        throw py::value_error(
            "an image's pixels must have 2 dimensions (height, width) or 3 "
            "(height, width, channels), not " +
            std::to_string(dims));
    }
    Image image = Image::allocate(countOf(array.shape(1)), countOf(array.shape(0)),
                                  dims == 3 ? countOf(array.shape(2)) : 1, type);
    py::module_::import("numpy").attr("copyto")(viewOf(image, static_cast<int>(dims), true), array);
    return image;
}

std::shared_ptr<MessageBase> imageFromPython(py::handle object) {
    if (py::isinstance<Image>(object))
        return makeMessage(object.cast<const Image&>());
    return makeMessage(imageFromArray(object));
}

py::object imageToPython(const std::shared_ptr<MessageBase>& msg) {
    return py::cast(messageAs<Image>(msg).payload());
}

std::string describe(const Image& image) {
    return "<nubelo.Image " + std::to_string(image.frameIndex) + " " +
           std::to_string(image.width()) + "x" + std::to_string(image.height()) + "x" +
           std::to_string(image.channels()) + " " + pixelTypeName(image.type()) + ">";
}

}  // namespace

void registerImageType(py::module_& m) {
    py::class_<Image>(m, "Image",
                      "An image (nb::Image): pixels in a block of the process's memory pool, "
                      "with the time stamp, frame index and source it was captured with. "
                      "`pixels` is a read-only NumPy array over the block itself, of shape "
                      "(height, width) for one channel or (height, width, channels), dtype "
                      "uint8, uint16 or float32; the block goes back to the pool when the "
                      "image and the last array over it are gone.")
        .def(py::init([](py::object pixels, long long timestampUs, std::uint64_t frameIndex,
                         std::string source) {
                 Image image = imageFromArray(pixels);
                 image.timestampUs = timestampUs;
                 image.frameIndex = frameIndex;
                 image.source = std::move(source);
                 return image;
             }),
             py::arg("pixels"), py::arg("timestamp_us") = 0, py::arg("frame_index") = 0,
             py::arg("source") = std::string(),
             "An image with a copy of `pixels`, an array of shape (height, width) or (height, "
             "width, channels) with 1 to 4 channels, of uint8, uint16 or float32, in any "
             "layout, in a pool block of its own. TypeError for another dtype, ValueError for "
             "another shape or a side outside 1 to 65536.")
        .def_property_readonly("width", &Image::width, "Pixels per row.")
        .def_property_readonly("height", &Image::height, "Rows.")
        .def_property_readonly("channels", &Image::channels, "Channels per pixel.")
        .def_property_readonly(
            "pixel_type", [](const Image& image) { return pixelTypeName(image.type()); },
            "The type of each channel: \"U8\", \"U16\" or \"F32\".")
        .def_property_readonly("stride", &Image::stride,
                               "Bytes from the start of one row to the start of the next.")
        .def_property_readonly("pixels", &pixelsOf,
                               "The pixels: a read-only array over the pool block, shape "
                               "(height, width) or (height, width, channels).")
        .def_readwrite("timestamp_us", &Image::timestampUs,
                       "When the image was captured, in microseconds (nb::timestamp_us); 0 when "
                       "unknown.")
        .def_readwrite("frame_index", &Image::frameIndex,
                       "The frame's number at its source, counted from 0.")
        .def_property(
            "source",
            [](const Image& image) {
                // A peer's or a file system's bytes need not be UTF-8: shown, not refused.
                PyObject* text = PyUnicode_DecodeUTF8(
                    image.source.data(), static_cast<Py_ssize_t>(image.source.size()), "replace");
                if (text == nullptr)
                    throw py::error_already_set();
                return py::reinterpret_steal<py::str>(text);
            },
            [](Image& image, std::string source) { image.source = std::move(source); },
            "What the image came from: a file's path, a camera, a node (bytes that are not "
            "UTF-8 read as U+FFFD).")
        .def("__repr__", &describe);

    registerConverter(Message<Image>::staticTypeName(),
                      Converter{&imageToPython, &imageFromPython});
}

}  // namespace nb::python
