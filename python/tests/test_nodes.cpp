// A node library for the Python tests: ports and properties of the types the module
// converts, and one message type that it does not.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nb/image.hpp>
#include <nb/node.hpp>
#include <nb/plugin.hpp>
#include <nb/typed.hpp>

namespace pytest_nodes {
struct Opaque {
    int value = 0;
};
}  // namespace pytest_nodes

NB_DECLARE_TYPE_NAME(pytest_nodes::Opaque);

namespace {

// Forwards every number on "in" to "out", and every vector on "vin" to "vout".
class Echo final : public nb::NodeBase {
public:
    Echo() {
        auto out = std::make_unique<nb::TypedOutput<double>>();
        out_ = out.get();
        addOutput("out", std::move(out));
        addInput("in", std::make_unique<nb::TypedInput<double>>(
                           [this](const auto& msg) { out_->send(msg); }, "numbers to echo"));
        auto vout = std::make_unique<nb::TypedOutput<std::vector<double>>>();
        vout_ = vout.get();
        addOutput("vout", std::move(vout));
        addInput("vin", std::make_unique<nb::TypedInput<std::vector<double>>>(
                            [this](const auto& msg) { vout_->send(msg); }));
        addInput("text", std::make_unique<nb::TypedInput<std::string>>());
        addOutput("opaque", std::make_unique<nb::TypedOutput<pytest_nodes::Opaque>>());
        auto iout = std::make_unique<nb::TypedOutput<nb::Image>>();
        iout_ = iout.get();
        addOutput("iout", std::move(iout));
        addInput("iin", std::make_unique<nb::TypedInput<nb::Image>>(
                            [this](const auto& msg) { iout_->send(msg); }, "images to echo"));
        nb::addTypedProperty(*this, "flag", false, "a bool");
        nb::addTypedProperty(*this, "count", 3, "an int");
        nb::addTypedProperty(*this, "size", 7u, "an unsigned");
        nb::addTypedProperty(*this, "gain", 1.5, "a double");
        nb::addTypedProperty(*this, "label", std::string("echo"), "a string");
    }

private:
    nb::TypedOutput<double>* out_;
    nb::TypedOutput<std::vector<double>>* vout_;
    nb::TypedOutput<nb::Image>* iout_;
};

// Makes an image for each {width, height, channels, type (0 U8, 1 U16, 2 F32), stride} on
// "make": channel c of pixel (x, y) holds (31 y + 7 x + c) % 250, a quarter of it for F32;
// row padding holds 0xee bytes. Frame index, time stamp and source tell it by its size.
class ImageMaker final : public nb::NodeBase {
public:
    ImageMaker() {
        auto out = std::make_unique<nb::TypedOutput<nb::Image>>();
        out_ = out.get();
        addOutput("out", std::move(out));
        addInput("make", std::make_unique<nb::TypedInput<std::vector<int>>>(
                             [this](const auto& msg) { make(msg->payload()); }));
    }

private:
    void make(const std::vector<int>& shape) {
        if (shape.size() != 5)
            throw std::invalid_argument("width, height, channels, type, stride");
        const nb::PixelType type = shape[3] == 0   ? nb::PixelType::U8
                                   : shape[3] == 1 ? nb::PixelType::U16
                                                   : nb::PixelType::F32;
        nb::Image image = nb::Image::allocate(shape[0], shape[1], shape[2], type,
                                              static_cast<std::size_t>(shape[4]));
        std::memset(image.data(), 0xee, image.byteSize());
        for (int y = 0; y < image.height(); ++y) {
            for (int i = 0; i < image.width() * image.channels(); ++i) {
                const int value =
                    (31 * y + 7 * (i / image.channels()) + i % image.channels()) % 250;
                char* at = image.row(y) + static_cast<std::size_t>(i) * nb::pixelTypeSize(type);
                if (type == nb::PixelType::U8) {
                    *reinterpret_cast<std::uint8_t*>(at) = static_cast<std::uint8_t>(value);
                } else if (type == nb::PixelType::U16) {
                    const auto v = static_cast<std::uint16_t>(value * 257);
                    std::memcpy(at, &v, sizeof v);
                } else {
                    const float v = static_cast<float>(value) / 4;
                    std::memcpy(at, &v, sizeof v);
                }
            }
        }
        image.frameIndex = static_cast<std::uint64_t>(shape[0]);
        image.timestampUs = -shape[1];
        image.source = "maker " + std::to_string(shape[2]);
        out_->send(nb::makeMessage(std::move(image)));
    }

    nb::TypedOutput<nb::Image>* out_;
};

}  // namespace

NB_NODE_LIBRARY(registry) {
    registry.registerNode("pytest.Echo", std::make_unique<nb::DefaultNodeFactory<Echo>>());
    registry.registerNode("pytest.ImageMaker",
                          std::make_unique<nb::DefaultNodeFactory<ImageMaker>>());
}
