#pragma once

// Image nodes on OpenCV: sources and writers of video and image files, and transforms
// (resize, colour conversion, crop). Every port carries nb::Image. The properties'
// descriptors refuse a number out of range or a text that is no choice, from every way in,
// with one line naming the property, its value and what is allowed; each node checks the
// rest of its settings (paths, patterns) at start. The transforms' settings may change
// while running: each image reads them once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include <nb/image.hpp>
#include <nb/node.hpp>
#include <nb/node_registry.hpp>
#include <nb/typed.hpp>

namespace nb::cv_nodes {

/// Sides (pixels) that the nodes' size settings accept at most.
inline constexpr int kMaxSide = 16384;
/// Images per second that a source's rate accepts.
inline constexpr double kMinRate = 0.01;
inline constexpr double kMaxRate = 1000;  ///< see kMinRate

/// Reads the images of a directory, or those a glob pattern names, in ascending order of
/// their paths, and sends them on output "out" at `rate` per second from a thread of its
/// own, each in a pool block (one copy out of the decoder's buffer). Each image keeps its
/// file's channels and depth (cv::IMREAD_UNCHANGED): a colour file gives BGR, a grey one a
/// single channel; its source is the file's path, its frame index counts the images sent
/// since start. A file that cannot be decoded is skipped with one line naming it.
/// Properties: path (directory or glob), rate (kMinRate to kMaxRate; every image carries it
/// as its rate), loop (start again after the last image). Without loop, the source ends its
/// stream (`NodeBase::endStream`) once it has sent the last image; looping, it never ends. Start
/// refuses a path that names no image. Stop ends the wait between two images at once.
class ImageSource final : public NodeBase {
public:
    ImageSource();
    ~ImageSource() override;

private:
    bool begin();
    void end();
    void run(std::vector<std::string> files, double rate, bool loop);

    nb::Property<std::string>* path_;
    nb::Property<double>* rate_;
    nb::Property<bool>* loop_;
    TypedOutput<Image>* out_;
    std::mutex wakeMutex_;  // running_ changes under it, so that stop wakes the pacing wait
    std::condition_variable wake_;
    bool running_ = false;
    std::thread thread_;
};

/// Decodes a video file, a camera or a stream that OpenCV opens, straight into pool blocks,
/// and sends the frames on output "out" from a thread of its own (BGR, or as the backend
/// gives them); each frame's source is the path, its frame index counts the frames sent
/// since start, its rate the one paced at (with -1: the video's own, or 0 when it gives
/// none). Properties: path (a file, a URL, a device path, or a camera's index such as
/// 0); rate (0: the video's own rate, or 30 when it gives none; -1: as fast as the
/// consumers take them; else kMinRate to kMaxRate frames per second); loop (start again at
/// `start` after the last frame); start (the first frame sent: a frame number, or seconds
/// with an "s", as in 2.5s). Start refuses a path no backend opens and a bad setting, each
/// in one line. Without loop, the source ends its stream (`NodeBase::endStream`) after the
/// last frame (or the last one that decodes, of a damaged file); looping, it never ends.
/// Stop ends the wait between two frames at once.
class VideoSource final : public NodeBase {
public:
    VideoSource();
    ~VideoSource() override;

private:
    bool begin();
    void end();
    void run(double rate, bool loop);
    // Opens the video and skips to the start frame; false, with `why` set, when it cannot.
    bool open(std::string& why);
    bool waitUntil(std::chrono::steady_clock::time_point when);

    nb::Property<std::string>* path_;
    nb::Property<double>* rate_;
    nb::Property<bool>* loop_;
    nb::Property<std::string>* start_;
    TypedOutput<Image>* out_;
    // Settings taken at start; the capture is used by the thread only while it runs.
    std::string openedPath_;
    long long startFrame_ = 0;
    double startSeconds_ = -1;  // >= 0: start given in seconds
    std::unique_ptr<cv::VideoCapture> capture_;
    std::mutex wakeMutex_;  // running_ changes under it, so that stop wakes the pacing wait
    std::condition_variable wake_;
    bool running_ = false;
    std::thread thread_;
};

/// Writes every image reaching input "in" to a video file, opened at the first image with
/// its size (one channel: a grey video; four: written as BGR) and closed, complete, at the
/// end of the stream or at stop. Properties: path (its extension chooses the container,
/// .avi for MJPG), fourcc (four characters, MJPG unless told otherwise), fps (0: the rate
/// the frames came at: the first frame's `rate`, or else from the first frames' time stamps,
/// or 30 when that cannot be told; else kMinRate to kMaxRate).
/// Start refuses a bad setting and a directory that does not exist; a file that cannot be
/// opened is one line naming it, and the images of that run are dropped. An image of
/// another size than the first, not of 8-bit channels, of two channels, or grey after
/// colour or colour after grey, is refused (an exception each).
class VideoWriter final : public NodeBase {
public:
    VideoWriter();
    ~VideoWriter() override;

private:
    void write(const std::shared_ptr<Message<Image>>& msg);
    void finish();
    // Opens the file for the held frames and writes them; under mutex_.
    void openAndFlush();
    void put(const Image& image);

    nb::Property<std::string>* path_;
    nb::Property<std::string>* fourcc_;
    nb::Property<double>* fps_;
    std::mutex mutex_;  // everything below
    std::unique_ptr<cv::VideoWriter> writer_;
    std::vector<std::shared_ptr<Message<Image>>> held_;  // frames before the rate is known
    bool running_ = false;
    bool failed_ = false;
    int width_ = 0;      // of the first image, which every other must have
    int height_ = 0;     // see width_
    bool grey_ = false;  // whether the first image had one channel
};

/// Writes every image reaching input "in" to a file. Properties: path, a file name with at
/// most one frame number in printf form (`%d`, or `%0Nd` zero-padded to N digits; `%%` is a
/// percent sign), numbered from 0 by the images received since start, so that a file that
/// could not be written leaves its number unused (without a number each image replaces the
/// last); the extension chooses the format. quality: 0 to 100, for the
/// formats that have one (JPEG, WebP), ignored by the others. Start refuses a pattern it
/// cannot expand, an extension OpenCV has no writer for and a directory that does not
/// exist. A file that cannot be written is one line naming it and the reason (the first of
/// a run of failures only); the images that follow are still tried.
class ImageWriter final : public NodeBase {
public:
    ImageWriter();

private:
    void write(const Image& image);

    nb::Property<std::string>* path_;
    nb::Property<int>* quality_;
    std::mutex mutex_;  // the settings taken at start and the counters
    std::string prefix_, suffix_, extension_;
    int digits_ = -1;  // -1: no number in the name
    std::vector<int> params_;
    int written_ = 0;  // images received since start: the next file's number
    bool failing_ = false;
    bool ready_ = false;  // set by the first successful start
};

/// Scales each image on "in" to `width` x `height` pixels (bilinear) and sends it on
/// "out" in a fresh pool block; an image of that size already goes on as it is.
class Resize final : public NodeBase {
public:
    Resize();

private:
    void resize(const std::shared_ptr<Message<Image>>& msg);

    nb::Property<int>* width_;
    nb::Property<int>* height_;
    TypedOutput<Image>* out_;
};

/// Converts each image on "in" to `to`: BGR, RGB or GRAY, taking one channel as grey,
/// three as BGR and four as BGRA, and sends it on "out" in a fresh pool block; an image
/// already in that form goes on as it is. Images of another number of channels are refused
/// (an exception for each).
class ConvertColor final : public NodeBase {
public:
    ConvertColor();

private:
    void convert(const std::shared_ptr<Message<Image>>& msg);

    nb::Property<std::string>* to_;
    TypedOutput<Image>* out_;
};

/// Cuts the rectangle at `x`, `y` of `width` x `height` pixels out of each image on "in"
/// and sends it on "out" in a fresh pool block; a rectangle that is the whole image sends
/// the image on as it is, one that leaves the image is refused (an exception for each).
class Crop final : public NodeBase {
public:
    Crop();

private:
    void crop(const std::shared_ptr<Message<Image>>& msg);

    nb::Property<int>* x_;
    nb::Property<int>* y_;
    nb::Property<int>* width_;
    nb::Property<int>* height_;
    TypedOutput<Image>* out_;
};

/// Registers the node types above as "cv.VideoSource", "cv.VideoWriter", "cv.ImageSource",
/// "cv.ImageWriter", "cv.Resize", "cv.ConvertColor" and "cv.Crop".
void registerCvNodes(NodeRegistry& registry);

}  // namespace nb::cv_nodes
