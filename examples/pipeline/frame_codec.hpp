#pragma once

// How a pipeline::Frame travels between processes: its fields, then its pixels lent to
// ZeroMQ without a copy. The receiving side puts the pixels into a block of
// nb::globalMemoryPool(), as the source does.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <nb/memory_pool.hpp>
#include <nb/net.hpp>

#include "pipeline_nodes.hpp"

template <>
struct nb::net::Codec<pipeline::Frame> {
    /// The layout: index, timestamp, width, height, rotation, then width * height pixels.
    static constexpr std::uint32_t version = 1;

    /// Throws `std::invalid_argument` for a frame whose pixels do not fill its size.
    static void encode(const pipeline::Frame& frame, Encoder& out) {
        const std::size_t bytes = pixelBytes(frame.width, frame.height);
        if (bytes == 0 || frame.pixels == nullptr || frame.pixels->size() < bytes) {
            throw std::invalid_argument("frame " + std::to_string(frame.index) +
                                        " holds no pixels for " + std::to_string(frame.width) +
                                        "x" + std::to_string(frame.height));
        }
        out.write(frame.index);
        out.write(frame.timestampUs);
        out.write(std::int32_t(frame.width));
        out.write(std::int32_t(frame.height));
        out.append(frame.rotation.data(), 3 * sizeof(double));
        // The handle keeps the block alive until ZeroMQ has sent it, also after the frame.
        out.lend(frame.pixels->data(), bytes, frame.pixels);
    }

    /// Refuses a size outside 1 to pipeline::kMaxSide and pixels that do not match it.
    static pipeline::Frame decode(Decoder& in) {
        pipeline::Frame frame;
        frame.index = in.read<std::uint64_t>();
        frame.timestampUs = in.read<long long>();
        frame.width = in.read<std::int32_t>();
        frame.height = in.read<std::int32_t>();
        in.read(frame.rotation.data(), 3 * sizeof(double));
        const std::size_t bytes = pixelBytes(frame.width, frame.height);
        if (bytes == 0 || in.remaining() != bytes) {
            throw DecodeError("a " + std::to_string(frame.width) + "x" +
                              std::to_string(frame.height) + " frame with " +
                              std::to_string(in.remaining()) + " bytes of pixels");
        }
        frame.pixels =
            std::make_shared<nb::MemoryPool<>::Handle>(nb::globalMemoryPool().acquire(bytes));
        in.read(frame.pixels->data(), bytes);
        return frame;
    }

private:
    // Bytes of a frame of that size, or 0 when the size is out of range.
    static std::size_t pixelBytes(std::int64_t width, std::int64_t height) {
        if (width < 1 || height < 1 || width > pipeline::kMaxSide || height > pipeline::kMaxSide)
            return 0;
        return static_cast<std::size_t>(width * height);
    }
};

namespace pipeline {

/// Type names of the frame's bridge nodes.
inline constexpr const char* kFramePublisherType = "pipeline.FramePublisher";
inline constexpr const char* kFrameSubscriberType = "pipeline.FrameSubscriber";

/// Registers `nb::net::Publisher<Frame>` and `nb::net::Subscriber<Frame>` under the names
/// above.
inline void registerFrameBridge(nb::NodeRegistry& registry) {
    nb::net::registerPublisher<Frame>(registry, kFramePublisherType);
    nb::net::registerSubscriber<Frame>(registry, kFrameSubscriberType);
}

}  // namespace pipeline
