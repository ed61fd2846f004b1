#pragma once

// The standard image message: pixels in a block of the process-wide memory pool, with the
// geometry and the capture details that image nodes pass along. Copies of an `Image` share
// the pixels, so passing one on costs no copy of them; `copy()` makes pixels of its own.
// Node code that uses OpenCV wraps it as a cv::Mat with <nb/image_cv.hpp>.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "nb/export.hpp"
#include "nb/memory_pool.hpp"
#include "nb/typed.hpp"

namespace nb {

/// The type of one channel of one pixel.
enum class PixelType {
    U8,   ///< 8-bit unsigned
    U16,  ///< 16-bit unsigned
    F32,  ///< 32-bit float
};

/// Bytes of one channel of `type`: 1, 2 or 4.
NB_API std::size_t pixelTypeSize(PixelType type);
/// "U8", "U16" or "F32".
NB_API std::string pixelTypeName(PixelType type);

/// An image whose pixels lie in a `nb::globalMemoryPool()` block, row by row, each row
/// `stride()` bytes apart and holding `width() * channels()` elements of `type()`,
/// channels interleaved. The block goes back to the pool with the last copy that holds it.
/// A default-constructed image is empty: no pixels, every size 0.
class NB_API Image {
public:
    /// Sides and channels that `allocate` accepts at most, so that every offset and every
    /// size fits in an int, as image libraries expect.
    static constexpr int kMaxSide = 1 << 16;
    /// Channels that `allocate` accepts at most.
    static constexpr int kMaxChannels = 4;

    /// An empty image.
    Image() = default;

    /// An image of the given geometry in a fresh pool block, pixels not initialised (the
    /// padding after each row is zero). `stride` is the distance between rows in bytes; 0
    /// packs the rows. Throws `std::invalid_argument` for a side outside 1..kMaxSide,
    /// channels outside 1..kMaxChannels, a stride shorter than a row, or more pixels than
    /// fit in an int count of bytes; throws what the pool throws when the block cannot be
    /// had.
    static Image allocate(int width, int height, int channels, PixelType type,
                          std::size_t stride = 0);

    /// Columns.
    int width() const noexcept { return width_; }
    /// Rows.
    int height() const noexcept { return height_; }
    /// Channels per pixel.
    int channels() const noexcept { return channels_; }
    /// The type of each channel.
    PixelType type() const noexcept { return type_; }
    /// Bytes from the start of one row to the start of the next.
    std::size_t stride() const noexcept { return stride_; }
    /// Bytes of pixel data in one row: width * channels * pixelTypeSize(type).
    std::size_t rowBytes() const noexcept;
    /// Bytes from the first row's start to the last row's end: stride * height.
    std::size_t byteSize() const noexcept { return stride_ * static_cast<std::size_t>(height_); }
    /// Whether the image has no pixels.
    bool empty() const noexcept { return !block_; }

    /// The first row, or null when empty.
    char* data() noexcept { return block_ ? block_->data() : nullptr; }
    /// The first row, or null when empty.
    const char* data() const noexcept { return block_ ? block_->data() : nullptr; }
    /// Row `y` (0-based, not checked).
    char* row(int y) noexcept { return data() + static_cast<std::size_t>(y) * stride_; }
    /// Row `y` (0-based, not checked).
    const char* row(int y) const noexcept { return data() + static_cast<std::size_t>(y) * stride_; }
    /// The pool block that holds the pixels, shared with every copy; null when empty.
    const std::shared_ptr<MemoryPool<>::Handle>& block() const noexcept { return block_; }

    /// An image of the same geometry and details with pixels of its own, in a fresh block.
    Image copy() const;
    /// An image of this one's geometry in a fresh block (pixels not initialised), with the
    /// same time stamp, frame index, source and rate: what a node that changes the pixels
    /// sends.
    Image like() const;
    /// Copies the time stamp, frame index, source and rate of `other`.
    void copyDetailsFrom(const Image& other);

    /// When the image was captured, from nb::timestamp_us(); 0 when unknown.
    long long timestampUs = 0;
    /// The frame's number at its source, counted from 0.
    std::uint64_t frameIndex = 0;
    /// What the image came from: a file's path, a camera, a node.
    std::string source;
    /// Frames per second that the source meant (a video file's own rate, an image source's
    /// rate), whatever pace they were sent at; 0 when unknown. A writer makes its video at it.
    double rate = 0;

private:
    int width_ = 0;
    int height_ = 0;
    int channels_ = 0;
    PixelType type_ = PixelType::U8;
    std::size_t stride_ = 0;
    std::shared_ptr<MemoryPool<>::Handle> block_;
};

}  // namespace nb

NB_DECLARE_TYPE_NAME(nb::Image);
NB_DECLARE_ORIGIN_TIME(nb::Image, timestampUs);
