/*
 * Builds images whose pixels lie in one block from the global memory pool, with rows a stride
 * apart. Image::allocate checks the shape, settles the stride and takes the block; like and copy
 * go through it, so a non-empty image comes out of them with packed rows, whatever the stride of
 * the source. The descriptive fields travel separately, through copyDetailsFrom.
 */
#include "nb/image.hpp"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace nb {

std::size_t pixelTypeSize(PixelType type) {
    switch (type) {
        case PixelType::U8:
            return 1;
        case PixelType::U16:
            return 2;
        case PixelType::F32:
            return 4;
    }
    throw std::invalid_argument("not a pixel type");
}

std::string pixelTypeName(PixelType type) {
    switch (type) {
        case PixelType::U8:
            return "U8";
        case PixelType::U16:
            return "U16";
        case PixelType::F32:
            return "F32";
    }
    throw std::invalid_argument("not a pixel type");
}

std::size_t Image::rowBytes() const noexcept {
    // Widened before multiplying, so that the product is not formed in int.
    return static_cast<std::size_t>(width_) * static_cast<std::size_t>(channels_) *
           pixelTypeSize(type_);
}

Image Image::allocate(int width, int height, int channels, PixelType type, std::size_t stride) {
    const auto size = [](int value) { return std::to_string(value); };
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        throw std::invalid_argument("image size " + size(width) + "x" + size(height) +
                                    ": each side must be from 1 to " + size(kMaxSide));
    }
    if (channels < 1 || channels > kMaxChannels) {
        throw std::invalid_argument("image channels must be from 1 to " + size(kMaxChannels) +
                                    ", not " + size(channels));
    }
    // For example, 640 pixels of 3 channels in U16 make 640 * 3 * 2 = 3840 bytes. An unknown type
    // throws here, before any memory is taken.
    const std::size_t row =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) * pixelTypeSize(type);
    // Zero asks for packed rows.
    if (stride == 0)
        stride = row;
    if (stride < row) {
        throw std::invalid_argument("image stride " + std::to_string(stride) +
                                    " is shorter than a row of " + std::to_string(row) + " bytes");
    }
    // Image libraries count bytes in int: a larger image could not be handed to them.
    if (stride > static_cast<std::size_t>(INT_MAX) / static_cast<std::size_t>(height)) {
        throw std::invalid_argument("image of " + size(height) + " rows of " +
                                    std::to_string(stride) + " bytes is too large");
    }
    Image image;
    image.width_ = width;
    image.height_ = height;
    image.channels_ = channels;
    image.type_ = type;
    image.stride_ = stride;
    // The product cannot overflow: the check above keeps it within INT_MAX.
    image.block_ = std::make_shared<MemoryPool<>::Handle>(
        globalMemoryPool().acquire(stride * static_cast<std::size_t>(height)));
    // A pool block keeps what its last holder left in it; the padding after each row is
    // written by nobody, yet travels with the rows (to a peer, to a file), so it is cleared.
    if (stride > row) {
        // With a row of 3840 bytes and a stride of 4096, this clears the last 256 bytes of each
        // row. The pixels themselves are left as the pool gave them, for the caller to write.
        for (int y = 0; y < height; ++y)
            std::memset(image.row(y) + row, 0, stride - row);
    }
    return image;
}

Image Image::like() const {
    if (empty())
        return *this;
    // No stride is passed on, so the source's padding is dropped.
    Image image = allocate(width_, height_, channels_, type_);
    image.copyDetailsFrom(*this);
    return image;
}

Image Image::copy() const {
    if (empty())
        return *this;
    Image image = like();
    // Copied row by row, because the two strides may differ; the source's padding is not read.
    const std::size_t bytes = rowBytes();
    for (int y = 0; y < height_; ++y)
        std::memcpy(image.row(y), row(y), bytes);
    return image;
}

void Image::copyDetailsFrom(const Image& other) {
    timestampUs = other.timestampUs;
    frameIndex = other.frameIndex;
    source = other.source;
    rate = other.rate;
}

}  // namespace nb
