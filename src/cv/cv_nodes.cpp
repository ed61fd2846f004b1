/*
 * Provides image nodes built on OpenCV: sources that read a video, a camera or image files,
 * writers that store received images, and transforms that send on a changed image or the message
 * itself. A source checks its properties in the start callback and then sends from a thread of its
 * own, which waits for the tree to start and paces itself by due times; stopping clears a flag
 * under a mutex, wakes the thread and joins it. The writers guard their state with a mutex, since
 * images and start or stop calls may come from different threads. The transforms keep nothing
 * between images and read their properties anew for each one.
 */
#include "cv_nodes.hpp"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <nb/image_cv.hpp>
#include <nb/queue.hpp>
#include <nb/timing.hpp>

namespace nb::cv_nodes {

namespace fs = boost::filesystem;

namespace {

// One line on standard error, named by the node's path: a start callback's refusal comes
// before the library's own line.
void report(const NodeBase& node, const std::string& what) {
    // A node with an empty path gets the message alone, without a leading colon.
    const std::string path = node.objectPath();
    std::cerr << (path.empty() ? what : path + ": " + what) << std::endl;
}

// Returns false so that a start callback can report and refuse in one return statement.
bool refuse(const NodeBase& node, const std::string& why) {
    report(node, why);
    return false;
}

// Twelve significant digits without trailing zeros: 30 reads "30", where std::to_string would give
// "30.000000".
std::string text(double value) {
    std::ostringstream out;
    out << std::setprecision(12) << value;
    return out.str();
}

// A side in pixels, changeable while running: the transforms read it once per image.
Descriptor<int> side(int low) {
    return range(low, kMaxSide).changeableWhileRunning();
}

// A rate of `special` (its meaning in `what`) or kMinRate to kMaxRate: the descriptor
// holds the whole span, the handler refuses the gaps in it.
void allowRateOr(Property<double>& rate, std::vector<double> special, const std::string& what) {
    // An empty string accepts the value, other text is the reason for refusing it. For the special
    // values 0 and -1 this turns down -0.5, which lies inside the descriptor's range; NaN fails
    // both tests and is refused as well.
    rate.setChangeHandler([special = std::move(special), what](const double& value) {
        if ((value >= kMinRate && value <= kMaxRate) ||
            std::find(special.begin(), special.end(), value) != special.end())
            return std::string();
        return what + " or " + text(kMinRate) + " to " + text(kMaxRate);
    });
}

// The plain pointer is taken before ownership moves to the node; it can be used for as long as the
// node keeps the output.
TypedOutput<Image>* addImageOutput(NodeBase& node) {
    auto out = std::make_unique<TypedOutput<Image>>();
    auto* raw = out.get();
    node.addOutput("out", std::move(out));
    return raw;
}

template <typename Fn>
void addImageInput(NodeBase& node, const std::string& description, Fn&& fn) {
    node.addInput("in", std::make_unique<TypedInput<Image>>(std::forward<Fn>(fn), description));
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The file extensions of the formats OpenCV decodes, lower case.
bool isImageName(const fs::path& path) {
    static const char* const known[] = {".png",  ".jpg", ".jpeg", ".jpe", ".bmp", ".dib", ".tif",
                                        ".tiff", ".pgm", ".ppm",  ".pbm", ".pnm", ".pxm", ".pfm",
                                        ".webp", ".jp2", ".exr",  ".hdr", ".pic", ".sr",  ".ras"};
    std::string ext = path.extension().string();
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can have.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(std::begin(known), std::end(known), ext) != std::end(known);
}

// The images `path` names, in ascending order, and empty with `why` set when none.
std::vector<std::string> listImages(const std::string& path, std::string& why) {
    // Tries the path as a directory, then as a glob, then as a single file. The directory test
    // comes first, so a directory whose name holds a '*' or '[' is still listed and not expanded.
    std::vector<std::string> files;
    boost::system::error_code error;
    if (fs::is_directory(path, error)) {
        // The overloads with an error code report a failure through `error`, which ends the loop,
        // instead of throwing out of the start callback.
        for (fs::directory_iterator it(path, error), end; !error && it != end;
             it.increment(error)) {
            // Subdirectories are not entered, and the extension alone decides; whether the content
            // can be decoded shows when the file is read.
            if (fs::is_regular_file(it->path(), error) && isImageName(it->path()))
                files.push_back(it->path().string());
        }
        if (error)
            why = "cannot list directory " + path + ": " + error.message();
        else if (files.empty())
            why = "directory " + path + " holds no image file";
    } else if (path.find_first_of("*?[") != std::string::npos) {
        glob_t found{};
        const int status = ::glob(path.c_str(), 0, nullptr, &found);
        if (status == 0) {
            // Matches are not filtered by extension as in a directory: whoever writes a pattern or
            // names a file chooses it.
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                if (fs::is_regular_file(found.gl_pathv[i], error))
                    files.emplace_back(found.gl_pathv[i]);
            }
        }
        ::globfree(&found);
        if (status == GLOB_NOSPACE || status == GLOB_ABORTED)
            why = "cannot expand " + path + ": a directory could not be read";
        else if (files.empty())
            why = "no file matches " + path;
    } else if (fs::is_regular_file(path, error)) {
        files.push_back(path);
    } else {
        why = "no file or directory " + path;
    }
    // Compares bytes, not numbers: "f_10.png" comes before "f_2.png", so numbered frames need
    // leading zeros to play in order.
    std::sort(files.begin(), files.end());
    return files;
}

// Splits a file pattern around its one frame number: "f_%06d.png" gives "f_", 6, ".png";
// digits is -1 when there is none, 0 for a plain %d. Throws std::invalid_argument with the
// reason for a pattern it cannot expand.
void parsePattern(const std::string& pattern, std::string& prefix, int& digits,
                  std::string& suffix) {
    // Walks the pattern once. In "f_%06d.png" the '%' is at index 2; the inner loop reads '0' and
    // '6' to a width of 6 and stops at the 'd' at index 5, and the rest goes to the suffix.
    prefix.clear();
    suffix.clear();
    digits = -1;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Once the frame number has been found, digits is no longer negative and the plain
        // characters go to the suffix.
        std::string& part = digits < 0 ? prefix : suffix;
        if (pattern[i] != '%') {
            part += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            part += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        // The '0' is only looked at, not passed: the loop below reads it as a digit that leaves
        // the width at 0.
        const bool padded = j < pattern.size() && pattern[j] == '0';
        int width = 0;
        // Stopping once the width is over 100 keeps a long row of digits from overflowing the int;
        // "%0999d" ends at 999 and is refused below.
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) &&
               width <= 100)
            width = width * 10 + (pattern[j++] - '0');
        // Refuses a '%' at the end, a conversion other than d, and a width without the zero, such
        // as "%5d", which in printf would pad with blanks. "%0d" passes and means the same as
        // "%d".
        if (j >= pattern.size() || pattern[j] != 'd' || (width > 0 && !padded) || width > 100)
            throw std::invalid_argument("only %d, %0Nd (N up to 100) and %% may follow a %");
        if (digits >= 0)
            throw std::invalid_argument("it holds more than one frame number");
        digits = width;
        // Leaves i on the 'd', so that the loop's own step moves on to the character after it.
        i = j;
    }
}

}  // namespace

// --- VideoSource ------------------------------------------------------------------------

namespace {

constexpr double kDefaultRate = 30;  // for videos that give no rate of their own

// Whether `text` is a whole number of decimal digits.
bool isDigits(const std::string& text) {
    // At most nine digits, so the value fits an int and the std::stoi and std::stoll calls on it
    // cannot overflow.
    return !text.empty() && text.size() < 10 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

// Only declares the properties, the output and the callbacks; the video is opened at start, when
// the properties have their values.
VideoSource::VideoSource() {
    path_ = addTypedProperty<std::string>(*this, "path", "",
                                          "a video file, a URL, or a camera: its index or path");
    rate_ = addTypedProperty(*this, "rate", 0.0,
                             "frames per second: 0 the video's own, -1 as fast as taken, or " +
                                 text(kMinRate) + " to " + text(kMaxRate) + "; read at start",
                             range(-1.0, kMaxRate));
    allowRateOr(*rate_, {0, -1}, "0 (the video's own), -1 (as fast as taken)");
    loop_ = addTypedProperty(*this, "loop", false, "start again after the last frame");
    start_ = addTypedProperty<std::string>(*this, "start", "0",
                                           "first frame: a frame number, or seconds as in 2.5s");
    out_ = addImageOutput(*this);
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

VideoSource::~VideoSource() {
    // Must run before the members are destroyed: the thread uses them, and destroying a
    // std::thread that is still joinable terminates the program.
    end();
    // The base's teardown stops the node again; by then this part is gone.
    setStopCallback({});
}

// Checks the start position and opens the video before the thread exists, so that a bad value or a
// missing file refuses the start instead of showing up later on the thread.
bool VideoSource::begin() {
    const double rate = rate_->get();
    const std::string start = start_->get();
    startFrame_ = 0;
    // A negative value means that the start was given as a frame number; open() tests for it.
    startSeconds_ = -1;
    if (isDigits(start)) {
        startFrame_ = std::stoll(start);
    } else {
        std::size_t used = 0;
        double seconds = -1;
        try {
            // "s" alone has no number, and a leading blank is turned down here because std::stod
            // would skip it.
            if (start.size() > 1 && start.back() == 's' && !std::isspace(start.front()))
                seconds = std::stod(start.substr(0, start.size() - 1), &used);
        } catch (const std::exception&) {
            seconds = -1;
        }
        // The number must reach up to the 's': for "2.5s" used is 3, the size less one, while
        // "2.5xs" also stops at 3 but would need 4. The negated range test catches NaN too, which
        // std::stod accepts as text.
        if (!(seconds >= 0 && seconds <= 1e7) || used != start.size() - 1) {
            return refuse(*this,
                          "start must be a frame number (0, 120) or seconds (2.5s), not " + start);
        }
        startSeconds_ = seconds;
    }
    // Kept for the run: open() uses it again at each pass of a loop, and the images carry it as
    // their source.
    openedPath_ = path_->get();
    if (openedPath_.empty())
        return refuse(*this, "path must name a video file, a URL or a camera, not \"\"");
    std::string why;
    if (!open(why))
        return refuse(*this, why);
    {
        // Set before the thread starts, as waitUntil() would otherwise tell it to stop before the
        // first frame.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_ = true;
    }
    // Rate and loop are passed by value and so stay fixed for the run. The previous thread must
    // have been joined, since assigning to a joinable std::thread terminates the program.
    thread_ = std::thread(&VideoSource::run, this, rate, loop_->get());
    return true;
}

// Opens openedPath_ and moves to the start position. begin() calls it for the first pass and run()
// for the later ones, so a looped video starts again at the same frame and not at its beginning.
bool VideoSource::open(std::string& why) {
    capture_ = std::make_unique<cv::VideoCapture>();
    // A file or a camera that is not there is told apart before any backend is asked: each
    // backend that fails would write lines of its own, none of them saying that.
    const bool camera = isDigits(openedPath_);
    // A URL, or a name with a '%' that may stand for a numbered sequence, does not exist on disk
    // under that name, so the check for a readable file leaves it out.
    const bool file = !camera && openedPath_.find("://") == std::string::npos &&
                      openedPath_.find('%') == std::string::npos;
    // The index "0" is checked as /dev/video0, although OpenCV is given the number itself.
    const std::string device = camera ? "/dev/video" + openedPath_ : openedPath_;
    if ((camera || file) && ::access(device.c_str(), R_OK) != 0) {
        why = "cannot open " + (camera ? "camera " + openedPath_ + " (" + device + ")" : device) +
              ": " + std::strerror(errno);
        return false;
    }
    // A failure inside OpenCV may come as an exception or as a capture that is not open; both end
    // as a reason in `why`.
    try {
        if (camera)
            capture_->open(std::stoi(openedPath_));
        else
            capture_->open(openedPath_, file ? cv::CAP_FFMPEG : cv::CAP_ANY);
    } catch (const cv::Exception& e) {
        why = "cannot open " + openedPath_ + ": " + e.what();
        return false;
    }
    if (!capture_->isOpened()) {
        why = "cannot open " + openedPath_ + ": " +
              (file     ? "FFmpeg does not decode it as a video"
               : camera ? "OpenCV's camera backends do not open it"
                        : "no backend of OpenCV opens it");
        return false;
    }
    long long skip = startFrame_;
    if (startSeconds_ >= 0) {
        const double fps = capture_->get(cv::CAP_PROP_FPS);
        // Written as a negation so that a NaN rate is refused along with zero and negative ones.
        if (!(fps > 0)) {
            why = "start " + start_->get() + " is in seconds, but " + openedPath_ +
                  " gives no frame rate";
            return false;
        }
        // Seconds become a count of frames to skip: 2.5 s at 30 frames per second gives 75.
        skip = std::llround(startSeconds_ * fps);
    }
    // Frame by frame: a seek lands on the nearest key frame in some formats.
    for (long long i = 0; i < skip; ++i) {
        if (!capture_->grab())
            break;  // nothing left to send: the run ends at once
    }
    return true;
}

// Can be called again without harm, which the destructor relies on after an ordinary stop: the
// flag is already clear, no thread is joinable and the capture is gone.
void VideoSource::end() {
    {
        // Changed under the mutex, so that the change cannot fall between the thread's check of
        // the flag and its going to sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Comes after the join because run() reads from the capture without a lock.
    capture_.reset();
}

// Waits for a frame's due time. True means go on and send, false means the node is stopping.
bool VideoSource::waitUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    // A time already past (always so at rate -1) asks for no wait: a timed wait on the
    // condition would still enter the kernel and give up the processor for every frame.
    if (!running_ || when <= std::chrono::steady_clock::now())
        return running_;
    // wait_until returns the predicate's value, true when stopped, hence the negation. The
    // predicate also sends the thread back to waiting after a wake-up without cause.
    return !wake_.wait_until(lock, when, [this] { return !running_; });
}

// The thread's body: wait for the due time, read a frame, send it. It ends the stream after the
// last frame when not looping; a stop, a failed reopening or an exception returns without that.
void VideoSource::run(double rate, bool loop) {
    using Clock = std::chrono::steady_clock;
    waitForTreeStart();  // the first frames must find the nodes after this one running
    // Rate 0 asks for the video's own rate. A rate that is zero or outside the limits, as cameras
    // may report, falls back to kDefaultRate.
    if (rate == 0) {
        const double own = capture_->get(cv::CAP_PROP_FPS);
        rate = own >= kMinRate && own <= kMaxRate ? own : kDefaultRate;
    }
    // At rate -1 the period is zero, which makes a frame due as soon as the one before it has been
    // sent.
    const auto period = rate < 0 ? Clock::duration::zero()
                                 : std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / rate));
    // Sent as fast as taken, the frames still mean the file's own rate.
    double nominal = rate;
    // Here an unusable rate becomes 0 rather than the default; VideoWriter then works the rate out
    // from the time stamps.
    if (rate < 0) {
        const double own = capture_->get(cv::CAP_PROP_FPS);
        nominal = own >= kMinRate && own <= kMaxRate ? own : 0;
    }
    std::uint64_t index = 0;
    try {
        // The due time of the coming frame, so the first goes out at once. At 25 frames per second
        // the next is due 40 ms after this time, or right away if sending took longer.
        auto next = Clock::now();
        int width = static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_WIDTH));
        int height = static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_HEIGHT));
        // The frame index at which the current pass began; a pass that ends with the same index
        // has sent nothing.
        std::uint64_t passStart = 0;
        for (;;) {
            if (!waitUntil(next))
                return;
            // The decoder writes into the block when it is of the frame's size and type; a
            // frame of another one gets a block of its own after it.
            Image image;
            // A new block for each frame, because the previous one went out in a message that
            // receivers may still hold.
            if (width > 0 && height > 0 && width <= Image::kMaxSide && height <= Image::kMaxSide)
                image = Image::allocate(width, height, 3, PixelType::U8);
            // The matrix is a view of the image's block, so a frame read into it needs no copy.
            cv::Mat frame = toMat(image);
            if (!capture_->read(frame)) {
                if (!loop) {
                    endStream();
                    return;
                }
                // Without this check a loop over a video that gives no frame would reopen it
                // endlessly.
                if (index == passStart)
                    return;  // a loop over a video of no frames: nothing, and no end
                std::string why;
                if (!open(why)) {
                    report(*this, "stopped sending: " + why);
                    return;
                }
                passStart = index;
                // The due time is left as it was, so the first frame of the next pass keeps the
                // rhythm of the last one.
                continue;
            }
            // A different address means that the decoder made its own buffer. The frame is copied
            // this once, and its size is taken over so that the next block may fit.
            if (frame.data != reinterpret_cast<uchar*>(image.data())) {
                image = copyToImage(frame);
                width = frame.cols;
                height = frame.rows;
            }
            image.timestampUs = timestamp_us();
            // Not reset when a loop starts over, so the index keeps rising for the whole run.
            image.frameIndex = index++;
            image.source = openedPath_;
            image.rate = nominal;
            out_->send(makeMessage(std::move(image)));
            // A slow consumer must not make the source race to catch up.
            next = std::max(next + period, Clock::now());
        }
    } catch (const std::exception& e) {
        // An exception that left the thread's function would terminate the program, so it is
        // reported and ends the sending instead.
        report(*this, std::string("stopped sending: ") + e.what());
    } catch (...) {
        report(*this, "stopped sending: unknown exception");
    }
}

// --- VideoWriter ------------------------------------------------------------------------

namespace {

constexpr std::size_t kRateFrames = 8;  // frames whose time stamps tell the rate

}  // namespace

// The file is not opened at start but with the first images, since its size, its colour and
// perhaps its rate are known only from them.
VideoWriter::VideoWriter() {
    path_ = addTypedProperty<std::string>(*this, "path", "", "video file to write; .avi for MJPG");
    fourcc_ = addTypedProperty<std::string>(*this, "fourcc", "MJPG",
                                            "the codec's four characters, such as MJPG");
    fps_ = addTypedProperty(*this, "fps", 0.0,
                            "frames per second: 0 the rate the frames came at, or " +
                                text(kMinRate) + " to " + text(kMaxRate) + "; read at start",
                            range(0.0, kMaxRate));
    allowRateOr(*fps_, {0}, "0 (the rate the frames came at)");
    addImageInput(*this, "images to write",
                  [this](const std::shared_ptr<Message<Image>>& msg) { write(msg); });
    setStartCallback([this] {
        const std::string path = path_->get();
        if (path.empty() || fs::path(path).extension().empty())
            return refuse(*this, "path \"" + path +
                                     "\" must be a file name with an extension, "
                                     "such as clip.avi");
        // A bare file name has an empty parent path and goes to the current directory, so there is
        // nothing to check.
        const fs::path dir = fs::path(path).parent_path();
        boost::system::error_code error;
        if (!dir.empty() && !fs::is_directory(dir, error))
            return refuse(*this, "path " + path + ": no directory " + dir.string());
        const std::string fourcc = fourcc_->get();
        if (fourcc.size() != 4 || !std::all_of(fourcc.begin(), fourcc.end(), [](unsigned char c) {
                return std::isprint(c) != 0;
            })) {
            return refuse(*this, "fourcc must be four characters such as MJPG, not " + fourcc);
        }
        // Resets what an earlier run left, failed_ included, so that a new start tries to open the
        // file again.
        std::lock_guard<std::mutex> lock(mutex_);
        writer_.reset();
        held_.clear();
        failed_ = false;
        running_ = true;
        return true;
    });
    setStopCallback([this] { finish(); });
    // The file is complete once the stream ends, not only at stop.
    setEndCallback([this](InputBase&) {
        // Finishing comes first, so the file is complete by the time endStream() is called. The
        // stop that follows later finds running_ false and does nothing.
        finish();
        endStream();
    });
}

VideoWriter::~VideoWriter() {
    // Completes the file if the node is destroyed without a stop, while writer_ and held_ still
    // exist.
    finish();
    setStopCallback({});
}

// Ends a run: writes the images still held, closes the file and clears the state. The running_
// test makes repeated calls harmless, as the end of the stream, stop and the destructor all come
// here.
void VideoWriter::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
        return;
    // Fewer frames than the rate needs came: they are written at the rate they tell.
    if (!writer_ && !failed_ && !held_.empty()) {
        try {
            openAndFlush();
        } catch (const std::exception& e) {
            report(*this, "cannot write " + path_->get() + ": " + e.what());
        }
    }
    held_.clear();
    if (writer_)
        writer_->release();  // writes the index: the file is complete
    writer_.reset();
    running_ = false;
}

// Takes one image. The first of a run fixes size and colour; images are then held until the rate
// is known, and from then on go straight to the file. Those outside a run, or after the file
// failed to open, are dropped.
void VideoWriter::write(const std::shared_ptr<Message<Image>>& msg) {
    const Image& image = msg->payload();
    // These checks need no shared state and so come before the lock; a refused image leaves the
    // video as it was.
    if (image.empty())
        throw std::invalid_argument("a video takes no empty image");
    if (image.type() != PixelType::U8)
        throw std::invalid_argument("a video takes images of 8-bit channels, not " +
                                    pixelTypeName(image.type()));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || failed_)
        return;
    if (!writer_ && held_.empty()) {
        width_ = image.width();
        height_ = image.height();
        // One channel makes a grey video, which takes no colour frame after it.
        grey_ = image.channels() == 1;
    }
    if (image.width() != width_ || image.height() != height_) {
        throw std::invalid_argument("image " + sizeText(image.width(), image.height()) +
                                    " differs from the video's " + sizeText(width_, height_));
    }
    // In a colour video 3 and 4 channels may alternate, since put() brings both to 3. Two channels
    // are named separately because they would otherwise pass as colour.
    if ((image.channels() == 1) != grey_ || image.channels() == 2) {
        throw std::invalid_argument("image of " + std::to_string(image.channels()) +
                                    " channels: the video takes " +
                                    (grey_ ? "1 (grey)" : "3 (BGR) or 4 (BGRA)"));
    }
    if (writer_) {
        put(image);
        return;
    }
    // Holds the message, not a copy of its pixels, so waiting for the rate costs no copying.
    held_.push_back(msg);
    // Opens at once if the property or the image names a rate; otherwise kRateFrames images are
    // gathered to measure it.
    if (fps_->get() > 0 || image.rate > 0 || held_.size() >= kRateFrames)
        openAndFlush();
}

// Called with mutex_ held and at least one image in held_. The rate comes from the property, else
// from the first image, else from the time stamps, else it is kDefaultRate.
void VideoWriter::openAndFlush() {
    double fps = fps_->get();
    if (fps <= 0 && held_.front()->payload().rate >= kMinRate &&
        held_.front()->payload().rate <= kMaxRate)
        fps = held_.front()->payload().rate;
    if (fps <= 0) {
        fps = kDefaultRate;
        const long long first = held_.front()->payload().timestampUs;
        const long long last = held_.back()->payload().timestampUs;
        // One image has no interval, and equal or falling time stamps would make the division give
        // infinity or a negative rate.
        if (held_.size() > 1 && last > first) {
            // Counts the intervals, one fewer than the images: 8 images over 280,000 us make 7 *
            // 1e6 / 280,000 = 25 per second.
            const double told =
                static_cast<double>(held_.size() - 1) * 1e6 / static_cast<double>(last - first);
            // Rounded to hundredths, which evens out jitter but keeps a rate such as 29.97. A
            // result outside the limits leaves the default in place.
            if (told >= kMinRate && told <= kMaxRate)
                fps = std::round(told * 100) / 100;
        }
    }
    const std::string path = path_->get();
    const std::string code = fourcc_->get();
    const Image& first = held_.front()->payload();
    writer_ = std::make_unique<cv::VideoWriter>();
    bool opened = false;
    try {
        // Indexing the four characters relies on the length check in the start callback. The last
        // argument opens a grey video for one channel and a colour one otherwise.
        opened = writer_->open(path, cv::VideoWriter::fourcc(code[0], code[1], code[2], code[3]),
                               fps, cv::Size(first.width(), first.height()), first.channels() != 1);
    } catch (const cv::Exception&) {
        opened = false;
    }
    if (!opened) {
        writer_.reset();
        held_.clear();
        // Makes write() drop the images that follow, so the failure is reported once and not again
        // for each image.
        failed_ = true;
        report(*this,
               "cannot write " + path + ": no backend of OpenCV writes it with FourCC " + code);
        return;
    }
    // The held images go in first, in the order they came, before write() puts newer ones straight
    // into the file.
    for (const auto& held : held_)
        put(held->payload());
    held_.clear();
}

void VideoWriter::put(const Image& image) {
    // The video was opened for three channels, so alpha is dropped here; images of one or three
    // channels are written as they are.
    if (image.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(toMat(image), bgr, cv::COLOR_BGRA2BGR);
        writer_->write(bgr);
    } else {
        writer_->write(toMat(image));
    }
}

// --- ImageSource ------------------------------------------------------------------------

ImageSource::ImageSource() {
    path_ = addTypedProperty<std::string>(*this, "path", "",
                                          "a directory of images, or a glob such as frames/*.png");
    // The lower limit is kMinRate with no special values, so run() can divide by the rate without
    // a test for zero.
    rate_ = addTypedProperty(*this, "rate", 30.0, "images per second; read at start",
                             range(kMinRate, kMaxRate));
    loop_ = addTypedProperty(*this, "loop", false, "start again after the last image");
    out_ = addImageOutput(*this);
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

ImageSource::~ImageSource() {
    end();
    // The base's teardown stops the node again; by then this part is gone.
    setStopCallback({});
}

// Lists the files once at start: those added to the directory later are not sent until the next
// start, even when looping.
bool ImageSource::begin() {
    const std::string path = path_->get();
    if (path.empty())
        return refuse(*this, "path must name a directory of images or a glob, not \"\"");
    std::string why;
    std::vector<std::string> files = listImages(path, why);
    if (files.empty())
        return refuse(*this, "path " + path + " names no image: " + why);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_ = true;
    }
    thread_ = std::thread(&ImageSource::run, this, std::move(files), rate_->get(), loop_->get());
    return true;
}

// Works like VideoSource::end() and can likewise be repeated; the thread owns its list of files,
// so nothing is left to release after the join.
void ImageSource::end() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Sends the files one by one at the given rate. Files that cannot be decoded are reported and
// skipped; an exception ends the run.
void ImageSource::run(std::vector<std::string> files, double rate, bool loop) {
    using Clock = std::chrono::steady_clock;
    waitForTreeStart();  // the first images must find the nodes after this one running
    // A validated rate: the period lies between a millisecond and a hundred seconds.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::uint64_t index = 0;
    try {
        auto next = Clock::now();
        bool pass = true;
        while (pass) {
            const std::uint64_t before = index;
            for (const std::string& file : files) {
                {
                    // The lock covers the wait alone, so end() can set the flag while an image is
                    // being decoded or sent. A true result means stopped; a due time already past
                    // returns false at once.
                    std::unique_lock<std::mutex> lock(wakeMutex_);
                    if (wake_.wait_until(lock, next, [this] { return !running_; }))
                        return;
                }
                // IMREAD_UNCHANGED keeps the file's own channels and depth, where the default
                // would turn the image into 8-bit BGR.
                const cv::Mat decoded = cv::imread(file, cv::IMREAD_UNCHANGED);
                if (decoded.empty()) {
                    report(*this, "cannot read image " + file + ": not an image OpenCV decodes");
                    // The due time and the index stay as they were, so a bad file leaves neither a
                    // pause nor a gap in the numbering.
                    continue;
                }
                Image image = copyToImage(decoded);
                image.timestampUs = timestamp_us();
                image.frameIndex = index++;
                image.source = file;
                image.rate = rate;
                out_->send(makeMessage(std::move(image)));
                // A slow consumer must not make the source race to catch up.
                next = std::max(next + period, Clock::now());
            }
            // When looping, another pass over files that all failed would repeat without a pause,
            // so the run stops. Without looping, the stream is still ended below.
            if (index == before) {
                report(*this, "stopped sending: no image could be read");
                if (loop)
                    return;
            }
            pass = loop;
        }
        // Reached only when not looping: a stopped run returns from within the loop.
        endStream();
    } catch (const std::exception& e) {
        report(*this, std::string("stopped sending: ") + e.what());
    } catch (...) {
        report(*this, "stopped sending: unknown exception");
    }
}

// --- ImageWriter ------------------------------------------------------------------------

ImageWriter::ImageWriter() {
    path_ = addTypedProperty<std::string>(
        *this, "path", "",
        "file to write, with the frame number in printf form: frames/f_%06d.png");
    quality_ = addTypedProperty(*this, "quality", 95,
                                "for the formats that have one (JPEG, WebP); read at start",
                                range(0, 100));
    addImageInput(*this, "images to write",
                  [this](const std::shared_ptr<Message<Image>>& msg) { write(msg->payload()); });
    // Checks everything that can be known before an image comes: the pattern, an encoder for the
    // extension, and the directory.
    setStartCallback([this] {
        const std::string path = path_->get();
        std::string prefix, suffix;
        int digits = -1;
        try {
            parsePattern(path, prefix, digits, suffix);
        } catch (const std::invalid_argument& e) {
            return refuse(*this, "path " + path + " is no file pattern: " + e.what());
        }
        // The name of the first file, used to test the extension and the directory. Without a
        // frame number the whole name is in the prefix.
        const std::string sample = digits < 0 ? prefix : prefix + numToStr(0, digits) + suffix;
        const std::string extension = fs::path(sample).extension().string();
        if (path.empty() || extension.empty() || !cv::haveImageWriter(sample)) {
            return refuse(*this, "path \"" + path +
                                     "\" must end in an extension OpenCV writes, such as .png "
                                     "or .jpg");
        }
        const fs::path dir = fs::path(sample).parent_path();
        boost::system::error_code error;
        if (!dir.empty() && !fs::is_directory(dir, error))
            return refuse(*this, "path " + path + ": no directory " + dir.string());
        // Stays empty for the formats that have no quality setting here, so the encoder uses its
        // defaults.
        std::vector<int> params;
        const int quality = quality_->get();
        std::string lower = extension;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The lower-case copy serves this comparison only; extension_ keeps the spelling the user
        // gave.
        if (lower == ".jpg" || lower == ".jpeg" || lower == ".jpe")
            params = {cv::IMWRITE_JPEG_QUALITY, quality};
        else if (lower == ".webp")
            params = {cv::IMWRITE_WEBP_QUALITY, std::max(quality, 1)};
        // Locked only after the last check, so a refused start leaves the previous settings as
        // they were.
        std::lock_guard<std::mutex> lock(mutex_);
        prefix_ = std::move(prefix);
        suffix_ = std::move(suffix);
        digits_ = digits;
        extension_ = extension;
        params_ = std::move(params);
        // Numbering begins at 0 again with each start, so a new run writes over files of the same
        // names from an earlier one.
        written_ = 0;
        failing_ = false;
        ready_ = true;
        return true;
    });
}

// Encodes in memory, then writes the file. The lock is held throughout, so images are handled one
// at a time and numbered in the order they get it.
void ImageWriter::write(const Image& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_)  // images that arrive before the first start have no file to go to
        return;
    // Without a frame number each image replaces the one before in the same file.
    const std::string file =
        digits_ < 0 ? prefix_ : prefix_ + numToStr(written_, digits_) + suffix_;
    std::string why;
    std::vector<uchar> bytes;
    try {
        if (!cv::imencode(extension_, toMat(image), bytes, params_))
            why = "the encoder refused the image";
    } catch (const cv::Exception& e) {
        why = e.what();
    }
    if (why.empty()) {
        // Written by hand rather than by cv::imwrite, which gives no reason for a failure.
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) {
            why = std::strerror(errno);
        } else {
            const bool complete = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
            // Saved at once, because fclose may overwrite errno before the reason is read.
            const int writeError = errno;
            // fclose stands first so that the file is closed even after a short write. It also
            // flushes the buffer, so a full disk may show only here.
            if (std::fclose(out) != 0 || !complete)
                why = std::strerror(complete ? errno : writeError);
        }
    }
    // Counted for failures too, so a file's number stays the position of its image among those
    // received, with a gap for one that failed.
    ++written_;
    if (why.empty()) {
        failing_ = false;
        return;
    }
    // Reports the first of a row of failures only; a success clears the flag, so the next failure
    // is reported again.
    if (!failing_)
        report(*this, "cannot write " + file + ": " + why);
    failing_ = true;
}

// --- Resize -----------------------------------------------------------------------------

Resize::Resize() {
    width_ = addTypedProperty(*this, "width", 640, "pixels", side(1));
    height_ = addTypedProperty(*this, "height", 480, "pixels", side(1));
    addImageInput(*this, "images to scale",
                  [this](const std::shared_ptr<Message<Image>>& msg) { resize(msg); });
    out_ = addImageOutput(*this);
}

void Resize::resize(const std::shared_ptr<Message<Image>>& msg) {
    const Image& in = msg->payload();
    const int width = width_->get();
    const int height = height_->get();
    // Nothing to scale: the same message is sent on, without a new block or a copy.
    if (in.empty() || (in.width() == width && in.height() == height)) {
        out_->send(msg);
        return;
    }
    Image image = Image::allocate(width, height, in.channels(), in.type());
    image.copyDetailsFrom(in);
    // The target already has the size and type of the result, so OpenCV writes into the image's
    // own block. With a mismatch it would allocate another buffer, and the image sent would stay
    // unfilled.
    cv::Mat target = toMat(image);
    cv::resize(toMat(in), target, target.size(), 0, 0, cv::INTER_LINEAR);
    out_->send(makeMessage(std::move(image)));
}

// --- ConvertColor -----------------------------------------------------------------------

ConvertColor::ConvertColor() {
    to_ = addTypedProperty<std::string>(
        *this, "to", "BGR", "the colour form of the images sent",
        choices<std::string>({"BGR", "RGB", "GRAY"}).changeableWhileRunning());
    addImageInput(*this, "images to convert",
                  [this](const std::shared_ptr<Message<Image>>& msg) { convert(msg); });
    out_ = addImageOutput(*this);
}

void ConvertColor::convert(const std::shared_ptr<Message<Image>>& msg) {
    const Image& in = msg->payload();
    if (in.empty()) {
        out_->send(msg);
        return;
    }
    // Read once, so that a change of the property in the middle cannot mix two forms in one image.
    const std::string to = to_->get();
    const int channels = in.channels();
    // -1 means that no conversion is needed; the branches below replace it where one is.
    int code = -1;
    int outChannels = 3;
    if (channels == 1) {
        code = to == "GRAY" ? -1 : to == "RGB" ? cv::COLOR_GRAY2RGB : cv::COLOR_GRAY2BGR;
        outChannels = to == "GRAY" ? 1 : 3;
    } else if (channels == 3) {
        // Three channels are taken to be BGR, so "BGR" leaves the image as it is and "RGB" swaps
        // the first and third channels.
        code = to == "GRAY" ? cv::COLOR_BGR2GRAY : to == "RGB" ? cv::COLOR_BGR2RGB : -1;
        outChannels = to == "GRAY" ? 1 : 3;
    } else if (channels == 4) {
        // Four channels match none of the three forms, so there is a conversion for each choice
        // and alpha is dropped.
        code = to == "GRAY"  ? cv::COLOR_BGRA2GRAY
               : to == "RGB" ? cv::COLOR_BGRA2RGB
                             : cv::COLOR_BGRA2BGR;
        outChannels = to == "GRAY" ? 1 : 3;
    } else {
        throw std::invalid_argument("cannot convert an image of " + std::to_string(channels) +
                                    " channels: 1 (grey), 3 (BGR) or 4 (BGRA) can be");
    }
    if (code < 0) {  // already in that form
        out_->send(msg);
        return;
    }
    // outChannels must agree with the chosen code, or cvtColor would write to a buffer of its own
    // instead of this image.
    Image image = Image::allocate(in.width(), in.height(), outChannels, in.type());
    image.copyDetailsFrom(in);
    cv::Mat target = toMat(image);
    cv::cvtColor(toMat(in), target, code);
    out_->send(makeMessage(std::move(image)));
}

// --- Crop -------------------------------------------------------------------------------

Crop::Crop() {
    x_ = addTypedProperty(*this, "x", 0, "left edge in pixels", side(0));
    y_ = addTypedProperty(*this, "y", 0, "top edge in pixels", side(0));
    width_ = addTypedProperty(*this, "width", 320, "pixels", side(1));
    height_ = addTypedProperty(*this, "height", 240, "pixels", side(1));
    addImageInput(*this, "images to crop",
                  [this](const std::shared_ptr<Message<Image>>& msg) { crop(msg); });
    out_ = addImageOutput(*this);
}

// Copies a rectangle out of the image, and throws if it does not lie wholly inside instead of
// shrinking it.
void Crop::crop(const std::shared_ptr<Message<Image>>& msg) {
    const Image& in = msg->payload();
    const int x = x_->get(), y = y_->get(), width = width_->get(), height = height_->get();
    // Subtracting avoids the overflow that x + width could have. In a 640-pixel row a width of 320
    // allows x up to 320, while a width of 700 gives a limit of -60, which even x = 0 exceeds.
    if (x < 0 || y < 0 || width < 1 || height < 1 || x > in.width() - width ||
        y > in.height() - height) {
        throw std::invalid_argument("crop " + sizeText(width, height) + " at " + std::to_string(x) +
                                    "," + std::to_string(y) + " leaves the " +
                                    sizeText(in.width(), in.height()) + " image");
    }
    if (x == 0 && y == 0 && width == in.width() && height == in.height()) {
        out_->send(msg);
        return;
    }
    Image image = Image::allocate(width, height, in.channels(), in.type());
    image.copyDetailsFrom(in);
    // Bytes per pixel: with three channels of one byte it is 3, so x = 10 starts 30 bytes into the
    // row.
    const std::size_t pixel = static_cast<std::size_t>(in.channels()) * pixelTypeSize(in.type());
    // Copied row by row, because the rows of the source may be longer than those of the result and
    // the part wanted is then not contiguous.
    for (int row = 0; row < height; ++row) {
        std::memcpy(image.row(row), in.row(y + row) + static_cast<std::size_t>(x) * pixel,
                    image.rowBytes());
    }
    out_->send(makeMessage(std::move(image)));
}

// Gives the registry a factory for each node type under its name and passes ownership along; the
// image queue is registered through its own helper.
void registerCvNodes(NodeRegistry& registry) {
    registry.registerNode("cv.VideoSource", std::make_unique<DefaultNodeFactory<VideoSource>>());
    registry.registerNode("cv.VideoWriter", std::make_unique<DefaultNodeFactory<VideoWriter>>());
    registry.registerNode("cv.ImageSource", std::make_unique<DefaultNodeFactory<ImageSource>>());
    registry.registerNode("cv.ImageWriter", std::make_unique<DefaultNodeFactory<ImageWriter>>());
    registry.registerNode("cv.Resize", std::make_unique<DefaultNodeFactory<Resize>>());
    registry.registerNode("cv.ConvertColor", std::make_unique<DefaultNodeFactory<ConvertColor>>());
    registry.registerNode("cv.Crop", std::make_unique<DefaultNodeFactory<Crop>>());
    registerQueue<Image>(registry, "cv.ImageQueue");
}

}  // namespace nb::cv_nodes
