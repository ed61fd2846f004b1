#pragma once

// The example pipeline's node library: a source of synthetic frames, a queue of frames (the
// thread boundary), a node that rotates a set of points by each frame's rotation, and a
// sink that reports rate and latency.
// `registerPipelineNodes` makes them available by type name.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <nb/math.hpp>
#include <nb/memory_pool.hpp>
#include <nb/node.hpp>
#include <nb/node_registry.hpp>
#include <nb/queue.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

namespace pipeline {

using Vec3 = nb::types::Mat<double, 3, 1>;

/// One synthetic grey image with the rotation it was "taken" at.
struct Frame {
    std::uint64_t index = 0;
    long long timestampUs = 0;  ///< when the frame was made, from nb::timestamp_us()
    int width = 0;
    int height = 0;
    /// Pixels, one byte each, row by row; the block goes back to the pool with the last
    /// message that holds it.
    std::shared_ptr<nb::MemoryPool<>::Handle> pixels;
    Vec3 rotation;  ///< rotation vector: axis times angle in radians
};

/// The unit cube's corners rotated by one frame's rotation.
struct Pose {
    std::uint64_t index = 0;
    long long timestampUs = 0;  ///< copied from the frame
    std::array<Vec3, 8> corners;
    double angleDeg = 0;  ///< the rotation's angle, read back from the rotated matrix
    unsigned meanPixel = 0;
};

}  // namespace pipeline

NB_DECLARE_TYPE_NAME(pipeline::Frame);
NB_DECLARE_TYPE_NAME(pipeline::Pose);
NB_DECLARE_ORIGIN_TIME(pipeline::Frame, timestampUs);
NB_DECLARE_ORIGIN_TIME(pipeline::Pose, timestampUs);

namespace pipeline {

/// Type names under which `registerPipelineNodes` registers the node types.
inline constexpr const char* kSourceType = "pipeline.FrameSource";
inline constexpr const char* kRotatorType = "pipeline.Rotator";
inline constexpr const char* kReporterType = "pipeline.Reporter";
inline constexpr const char* kPipelineType = "pipeline.Pipeline";
inline constexpr const char* kQueueType = "pipeline.FrameQueue";  ///< nb::Queue<Frame>

/// The settings each node accepts: the properties' descriptors refuse a value outside them,
/// from every way in, with one line naming the property, its value and the range.
inline constexpr double kMinRate = 0.01;  ///< frames per second
inline constexpr double kMaxRate = 1000;
inline constexpr int kMaxSide = 8192;         ///< pixels, for width and height (at least 1)
inline constexpr double kMinInterval = 0.01;  ///< seconds between progress lines
inline constexpr double kMaxInterval = 3600;
inline constexpr double kMaxDuration = 1e6;  ///< seconds; 0 runs until interrupted
inline constexpr double kMaxDelay = 1000;    ///< milliseconds a sink spends on each pose

/// Makes frames at `rate` per second on a thread of its own while running, each in a
/// buffer from nb::globalMemoryPool(), and sends them on its output "frames".
/// Properties: rate (frames per second, kMinRate to kMaxRate), width and height (pixels,
/// 1 to kMaxSide), each changeable while running and read once per frame, so that a change
/// takes effect at the next frame. `stop` ends the wait between two frames at once. When
/// making or sending a frame throws (a subscriber's exception), the thread writes one line
/// about it to standard error and ends: the node sends nothing more until it is started
/// again.
class FrameSource final : public nb::NodeBase {
public:
    FrameSource();
    ~FrameSource() override;

    /// Frames sent since the last start.
    std::uint64_t framesSent() const { return sent_.load(); }
    /// Whether the thread makes frames: from a successful start until stop or a failure.
    bool sending() const { return sending_.load(); }
    /// Makes and sends one frame now with the current settings (the thread calls it; tests
    /// may too).
    void produce();

private:
    bool begin();
    void end();
    void loop();

    nb::Property<double>* rate_;
    nb::Property<int>* width_;
    nb::Property<int>* height_;
    nb::TypedOutput<Frame>* out_;
    std::mutex wakeMutex_;  // running_ changes under it, so that stop wakes the pacing wait
    std::condition_variable wake_;
    bool rateChanged_ = false;  // under wakeMutex_: the pacing wait starts again
    std::atomic<bool> running_{false};
    std::atomic<bool> sending_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

/// Rotates the unit cube's corners by each frame's rotation vector (through a rotation
/// matrix) and sends the result on its output "poses". Input: "frames".
class Rotator final : public nb::NodeBase {
public:
    Rotator();

private:
    void rotate(const Frame& frame);
    nb::TypedOutput<Pose>* out_;
};

/// Measures the rate and latency of what reaches its input "poses" and writes one progress
/// line per `interval` seconds to its stream (standard output unless told otherwise).
/// Properties: interval (seconds, kMinInterval to kMaxInterval; read at start), label (put
/// in front of each line; empty, the default: the node's name), delay (milliseconds spent on each
/// pose, 0 to kMaxDelay: a slow consumer on purpose); label and delay may change while
/// running.
class Reporter final : public nb::NodeBase {
public:
    explicit Reporter(std::ostream* out = nullptr);

    /// Poses received since the last start.
    std::uint64_t received() const;
    /// Progress lines written since the last start.
    std::uint64_t lines() const;
    /// The progress line for the given figures (used for every line written).
    static std::string progressLine(const std::string& label, std::uint64_t frames, float fps,
                                    long long latencyUs, double angleDeg);

private:
    void receive(const Pose& pose);

    nb::Property<double>* interval_;
    nb::Property<std::string>* label_;
    nb::Property<double>* delay_;
    std::ostream* out_;
    mutable std::mutex mutex_;  // the figures below; poses arrive on a queue's thread
    nb::FpsCounter fps_{30};
    std::uint64_t received_ = 0;
    std::uint64_t lines_ = 0;
    long long intervalUs_ = 0;
    long long lastLineUs_ = 0;
    long long latencySumUs_ = 0;
    std::uint64_t latencyCount_ = 0;
};

/// The whole pipeline as one root: children "source" (FrameSource), "queue" (a FrameQueue,
/// policy drop-oldest), "rotate" (Rotator) and "sink" (Reporter), made by type name from
/// `registry` and connected in that order: the queue's thread runs the rotator and the
/// sink, so a slow sink loses frames instead of slowing the source. The
/// source's rate, width and height are published as "source_*", the sink's interval and
/// label as "sink_*". Property "duration": seconds to run, 0 runs until interrupted (up to
/// kMaxDuration; its descriptor refuses other values).
class Pipeline final : public nb::NodeBase {
public:
    explicit Pipeline(nb::NodeRegistry& registry);
    /// Seconds to run.
    double duration() const { return duration_->get(); }

private:
    nb::Property<double>* duration_;
    // Cut before the children (and so the outputs) go.
    std::vector<nb::ScopedConnection> connections_;
};

/// Registers the five node types above in `registry` under the names above.
void registerPipelineNodes(nb::NodeRegistry& registry);

}  // namespace pipeline
