// The image nodes of libnubelo_cv_nodes.so, created through a registry as a host does,
// against the bare OpenCV calls that do the same work on the same pixels: decoding a clip
// (an MJPG video this bench writes with cv::VideoWriter), writing PNG and JPEG files, and
// scaling. Times are per frame or per image.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <nb/image_cv.hpp>
#include <nb/nb.hpp>

#include "bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// At least 0.95x the frames or images per second of the bare call: at most 1/0.95 its time.
constexpr double kBound = 1 / 0.95;

const bool targets = bench::ratioTarget("Cv.VideoSource", "ours", "limit", kBound) &&
                     bench::ratioTarget("Cv.ImageWriter.png", "ours", "limit", kBound) &&
                     bench::ratioTarget("Cv.ImageWriter.jpg", "ours", "limit", kBound) &&
                     bench::ratioTarget("Cv.Resize", "ours", "limit", kBound);

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 300;

// The run's files: the clip, and the images the writers leave. Removed at exit.
class Files {
public:
    Files() {
        std::string pattern = (fs::temp_directory_path() / "nubelo-bench-cv-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        dir_ = pattern;
        clip_ = (dir_ / "clip.avi").string();
        cv::VideoWriter writer(clip_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                               {kWidth, kHeight});
        if (!writer.isOpened()) {
            clip_.clear();
            return;
        }
        // A gradient that moves, with the frame's number on it: content a camera might
        // give, which the codecs compress as they would a real scene.
        cv::Mat frame(kHeight, kWidth, CV_8UC3);
        for (int i = 0; i < kFrames; ++i) {
            for (int y = 0; y < kHeight; ++y) {
                auto* row = frame.ptr<cv::Vec3b>(y);
                for (int x = 0; x < kWidth; ++x)
                    row[x] = cv::Vec3b(static_cast<uchar>((x + 3 * i) / 5),
                                       static_cast<uchar>((y + 2 * i) / 3),
                                       static_cast<uchar>((x + y + i) / 8));
            }
            cv::putText(frame, "frame " + std::to_string(i), {100, kHeight / 2},
                        cv::FONT_HERSHEY_SIMPLEX, 4, cv::Scalar(255, 255, 255), 8);
            writer.write(frame);
        }
        writer.release();
        cv::VideoCapture capture(clip_, cv::CAP_FFMPEG);
        if (!capture.read(still_))
            clip_.clear();
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    ~Files() {
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }

    /// The clip, or empty when it could not be written.
    const std::string& clip() const { return clip_; }
    /// The clip's first frame as OpenCV decodes it.
    const cv::Mat& still() const { return still_; }
    /// A fresh directory `name` in the run's directory.
    std::string subdir(const std::string& name) const {
        std::error_code ec;
        fs::create_directories(dir_ / name, ec);
        return (dir_ / name).string();
    }

private:
    fs::path dir_;
    std::string clip_;
    cv::Mat still_;
};

const Files& files() {
    static const Files instance;
    return instance;
}

nb::NodeRegistry* registry() {
    static nb::NodeRegistry* loaded = [] {
        auto* r = new nb::NodeRegistry;
        return nb::loadNodeLibrary(NB_CV_NODE_LIBRARY, *r) ? r : nullptr;
    }();
    return loaded;
}

// A node of `type` with `settings`, or null (the row then fails with the reason).
std::unique_ptr<nb::NodeBase> makeNode(
    benchmark::State& state, const std::string& type,
    const std::vector<std::pair<std::string, std::string>>& settings) {
    if (registry() == nullptr) {
        state.SkipWithError("cannot load " NB_CV_NODE_LIBRARY);
        return nullptr;
    }
    auto node = registry()->createNodeInstance(type);
    for (const auto& [name, value] : settings)
        node->property(name)->valueBase()->fromString(value);
    return node;
}

bool haveClip(benchmark::State& state) {
    if (files().clip().empty()) {
        state.SkipWithError("cannot write the clip with cv::VideoWriter (MJPG)");
        return false;
    }
    return true;
}

// Counts the images it receives and lets a thread wait for a count.
class CountingSink {
public:
    CountingSink()
        : input_([this](const std::shared_ptr<nb::Message<nb::Image>>&) {
              if (count_.fetch_add(1, std::memory_order_relaxed) + 1 >= awaited_) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  done_.notify_all();
              }
          }) {}
    nb::InputBase* input() { return &input_; }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    /// Waits until `count` images came, for at most a minute; whether they did.
    bool waitFor(std::uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = count;
        return done_.wait_for(lock, std::chrono::minutes(1),
                              [&] { return count_.load(std::memory_order_relaxed) >= count; });
    }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> awaited_{~std::uint64_t{0}};
    std::mutex mutex_;
    std::condition_variable done_;
    nb::TypedInput<nb::Image> input_;
};

// --- decoding a clip ------------------------------------------------------------------

// The whole clip, from opening the file to its last frame; closing it is not timed.
void sourceOurs(benchmark::State& state) {
    if (!haveClip(state))
        return;
    for (auto _ : state) {
        auto source = makeNode(state, "cv.VideoSource", {{"path", files().clip()}, {"rate", "-1"}});
        if (!source)
            return;
        CountingSink sink;
        nb::ScopedConnection joint(nb::connect(source->output("out"), sink.input()));
        const auto t0 = Clock::now();
        if (!source->start()) {
            state.SkipWithError("cv.VideoSource does not start");
            return;
        }
        const bool all = sink.waitFor(kFrames);
        const auto t1 = Clock::now();
        source->stop();
        if (!all || sink.count() != kFrames) {
            state.SkipWithError("cv.VideoSource did not send each frame of the clip once");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters[bench::perItem] = kFrames;
    state.SetLabel("per frame");
}

// The same with a bare cv::VideoCapture, reading into one cv::Mat that it reuses.
void sourceLimit(benchmark::State& state) {
    if (!haveClip(state))
        return;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto capture = std::make_unique<cv::VideoCapture>(files().clip(), cv::CAP_FFMPEG);
        cv::Mat frame;
        int frames = 0;
        while (capture->read(frame))
            ++frames;
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(frame.data);
        capture.reset();
        if (frames != kFrames) {
            state.SkipWithError("cv::VideoCapture did not read each frame of the clip");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters[bench::perItem] = kFrames;
    state.SetLabel("per frame");
}

// One pass of the clip per repetition (about 0.4 s): a few seconds for the row.
BENCHMARK(sourceOurs)->Name("Cv.VideoSource/ours")->UseManualTime()->Iterations(1);
BENCHMARK(sourceLimit)->Name("Cv.VideoSource/limit")->UseManualTime()->Iterations(1);

// --- writing images -------------------------------------------------------------------

// The clip's first frame in a pool block, as a source sends it.
std::shared_ptr<nb::Message<nb::Image>> stillMessage() {
    nb::Image image = nb::copyToImage(files().still());
    image.source = "still";
    return nb::makeMessage(std::move(image));
}

// One numbered file per image, as the node names them, each run from number 0.
void writerOurs(benchmark::State& state, const std::string& extension) {
    if (!haveClip(state))
        return;
    const std::string dir = files().subdir("ours" + extension);
    auto writer = makeNode(state, "cv.ImageWriter", {{"path", dir + "/f_%06d" + extension}});
    if (!writer)
        return;
    nb::TypedOutput<nb::Image> feed;
    nb::ScopedConnection joint(nb::connect(&feed, writer->input("in")));
    if (!writer->start()) {
        state.SkipWithError("cv.ImageWriter does not start");
        return;
    }
    const auto message = stillMessage();
    for (auto _ : state)
        feed.send(message);
    writer->stop();
    std::error_code ec;
    if (!fs::exists(dir + "/f_" + nb::numToStr(state.iterations() - 1, 6) + extension, ec))
        state.SkipWithError("cv.ImageWriter did not write its last file");
    state.SetLabel("per image");
}

// The same with cv::imwrite and the quality the node gives JPEG by default.
void writerLimit(benchmark::State& state, const std::string& extension) {
    if (!haveClip(state))
        return;
    const std::string dir = files().subdir("limit" + extension);
    const std::vector<int> params =
        extension == ".jpg" ? std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 95} : std::vector<int>{};
    const auto message = stillMessage();
    const cv::Mat pixels = nb::toMat(message->payload());
    std::int64_t number = 0;
    for (auto _ : state) {
        if (!cv::imwrite(dir + "/f_" + nb::numToStr(number++, 6) + extension, pixels, params)) {
            state.SkipWithError("cv::imwrite failed");
            return;
        }
    }
    state.SetLabel("per image");
}

BENCHMARK_CAPTURE(writerOurs, png, std::string(".png"))->Name("Cv.ImageWriter.png/ours");
BENCHMARK_CAPTURE(writerLimit, png, std::string(".png"))->Name("Cv.ImageWriter.png/limit");
BENCHMARK_CAPTURE(writerOurs, jpg, std::string(".jpg"))->Name("Cv.ImageWriter.jpg/ours");
BENCHMARK_CAPTURE(writerLimit, jpg, std::string(".jpg"))->Name("Cv.ImageWriter.jpg/limit");

// --- scaling --------------------------------------------------------------------------

// The clip's first frame to width x height (the arguments), each into a fresh pool block
// sent on to a sink that counts it.
void resizeOurs(benchmark::State& state) {
    if (!haveClip(state))
        return;
    auto resize = makeNode(
        state, "cv.Resize",
        {{"width", std::to_string(state.range(0))}, {"height", std::to_string(state.range(1))}});
    if (!resize)
        return;
    nb::TypedOutput<nb::Image> feed;
    CountingSink sink;
    nb::ScopedConnection in(nb::connect(&feed, resize->input("in")));
    nb::ScopedConnection out(nb::connect(resize->output("out"), sink.input()));
    if (!resize->start()) {
        state.SkipWithError("cv.Resize does not start");
        return;
    }
    const auto message = stillMessage();
    for (auto _ : state)
        feed.send(message);
    resize->stop();
    if (sink.count() != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("cv.Resize did not send one image per image");
}

// cv::resize of the same pixels into a cv::Mat allocated once.
void resizeLimit(benchmark::State& state) {
    if (!haveClip(state))
        return;
    const auto message = stillMessage();
    const cv::Mat pixels = nb::toMat(message->payload());
    cv::Mat target(static_cast<int>(state.range(1)), static_cast<int>(state.range(0)),
                   pixels.type());
    for (auto _ : state) {
        cv::resize(pixels, target, target.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(target.data);
    }
}

BENCHMARK(resizeOurs)->Name("Cv.Resize/ours")->Args({320, 240})->Args({640, 360});
BENCHMARK(resizeLimit)->Name("Cv.Resize/limit")->Args({320, 240})->Args({640, 360});

}  // namespace
