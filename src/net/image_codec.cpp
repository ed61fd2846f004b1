// How an nb::Image travels: fixed-size fields, the source's name, then the rows as they lie
// in the pool block. Every size a peer sends is checked against the bytes that came before
// anything is allocated for them.
#include <climits>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "nb/net.hpp"

namespace nb::net {

namespace {

// The pixel type's number on the wire, fixed apart from the enum's order.
std::uint32_t wireCode(PixelType type) {
    switch (type) {
        case PixelType::U8:
            return 0;
        case PixelType::U16:
            return 1;
        case PixelType::F32:
            return 2;
    }
    throw std::invalid_argument("not a pixel type");
}

std::string geometry(std::int64_t width, std::int64_t height, std::int64_t channels) {
    return std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(channels);
}

}  // namespace

void Codec<Image>::encode(const Image& image, Encoder& out) {
    const std::size_t bytes = image.byteSize();
    if (image.empty() || bytes == 0 || image.block()->size() < bytes)
        throw std::invalid_argument("an empty image has no pixels to send");
    if (image.source.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("an image's source name is too long to send");
    out.write(std::int32_t(image.width()));
    out.write(std::int32_t(image.height()));
    out.write(std::int32_t(image.channels()));
    out.write(wireCode(image.type()));
    out.write(std::uint64_t(image.stride()));
    out.write(std::int64_t(image.timestampUs));
    out.write(std::uint64_t(image.frameIndex));
    out.write(std::uint32_t(image.source.size()));
    out.append(image.source.data(), image.source.size());
    // The block's own handle keeps the pixels alive until ZeroMQ has sent them.
    out.lend(image.data(), bytes, image.block());
}

Image Codec<Image>::decode(Decoder& in) {
    const auto width = in.read<std::int32_t>();
    const auto height = in.read<std::int32_t>();
    const auto channels = in.read<std::int32_t>();
    const auto code = in.read<std::uint32_t>();
    const auto stride = in.read<std::uint64_t>();
    const auto timestampUs = in.read<std::int64_t>();
    const auto frameIndex = in.read<std::uint64_t>();
    const auto sourceSize = in.read<std::uint32_t>();

    if (width < 1 || width > Image::kMaxSide || height < 1 || height > Image::kMaxSide ||
        channels < 1 || channels > Image::kMaxChannels) {
        throw DecodeError("an image of " + geometry(width, height, channels) +
                          ": sides must be from 1 to " + std::to_string(Image::kMaxSide) +
                          ", channels from 1 to " + std::to_string(Image::kMaxChannels));
    }
    if (code > 2)
        throw DecodeError("pixel type " + std::to_string(code) + " is none of 0, 1, 2");
    const PixelType type = code == 0 ? PixelType::U8 : code == 1 ? PixelType::U16 : PixelType::F32;
    const std::uint64_t row = std::uint64_t(width) * std::uint64_t(channels) * pixelTypeSize(type);
    // As Image::allocate: a stride shorter than a row, or rows that need more bytes than an
    // int counts, make no image. Checked by division, so that no product overflows.
    if (stride < row || stride > std::uint64_t(INT_MAX) / std::uint64_t(height)) {
        throw DecodeError("an image of " + geometry(width, height, channels) + " " +
                          pixelTypeName(type) + " with rows " + std::to_string(stride) +
                          " bytes apart: a row holds " + std::to_string(row) +
                          " bytes, and all rows at most " + std::to_string(INT_MAX));
    }
    if (sourceSize > in.remaining()) {
        throw DecodeError("truncated payload: a source name of " + std::to_string(sourceSize) +
                          " bytes, " + std::to_string(in.remaining()) + " left");
    }
    std::string source(sourceSize, '\0');
    in.read(source.data(), source.size());
    const std::uint64_t bytes = stride * std::uint64_t(height);
    if (in.remaining() != bytes) {
        throw DecodeError("an image of " + geometry(width, height, channels) + " " +
                          pixelTypeName(type) + " with rows " + std::to_string(stride) +
                          " bytes apart needs " + std::to_string(bytes) + " bytes of pixels, not " +
                          std::to_string(in.remaining()));
    }
    Image image = Image::allocate(width, height, channels, type, stride);
    in.read(image.data(), bytes);
    image.timestampUs = timestampUs;
    image.frameIndex = frameIndex;
    image.source = std::move(source);
    return image;
}

}  // namespace nb::net
