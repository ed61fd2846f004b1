// The image message, its cv::Mat views, and the image nodes of libnubelo_cv_nodes.so, on
// images the tests write with OpenCV.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <nb/image_cv.hpp>
#include <nb/nb.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using namespace std::chrono_literals;
using ImageMessage = nb::Message<nb::Image>;

using test::eventually;

// Loads the node library once, on the first call, and shares the registry between the tests. It is
// deliberately left undeleted, so nothing made from it can outlive it. A failed load is reported
// as a test failure, and the registry is returned all the same.
nb::NodeRegistry& registry() {
    static nb::NodeRegistry* loaded = [] {
        auto* r = new nb::NodeRegistry;
        if (!nb::loadNodeLibrary(NB_CV_NODE_LIBRARY, *r))
            ADD_FAILURE() << "cannot load " << NB_CV_NODE_LIBRARY;
        return r;
    }();
    return *loaded;
}

// Creates a node and applies the settings in the given order as text, through fromString. A value
// the property refuses throws from here, before the node is started, so start-up refusals can only
// be tested with values that pass this step.
std::unique_ptr<nb::NodeBase> makeNode(
    const std::string& type,
    const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    auto node = registry().createNodeInstance(type);
    for (const auto& [name, value] : settings)
        node->property(name)->valueBase()->fromString(value);
    return node;
}

// Keeps every image it receives, in order.
class Sink {
public:
    // The callback runs on whichever thread sends, which for the sources is not the test's thread,
    // so the list is guarded by mutex_.
    Sink()
        : input_([this](const std::shared_ptr<ImageMessage>& msg) {
              std::lock_guard<std::mutex> lock(mutex_);
              got_.push_back(msg);
          }) {}
    nb::InputBase* input() { return &input_; }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }
    // Returns a copy of the list, not of the images: the messages are shared, so the pixels stay
    // alive for as long as either list holds them.
    std::vector<std::shared_ptr<ImageMessage>> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ImageMessage>> got_;
    // Declared last, so the mutex and the list exist before an image can arrive and are destroyed
    // only after the input is gone.
    nb::TypedInput<nb::Image> input_;
};

// Whether two images hold the same type, size and bytes.
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    // Goes row by row because the two may have different strides: an image can have padding after
    // each row, and a crop of a cv::Mat is a view into wider rows. Only cols * elemSize() bytes
    // count, so padding is left out of the comparison.
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
            return false;
    }
    return true;
}

// Noise, the same for the same arguments, different for another seed.
cv::Mat pattern(int rows, int cols, int type, int seed) {
    cv::Mat mat(rows, cols, type);
    // cv::RNG replaces a state of 0 with a fixed value of its own, so the seed is shifted by one
    // to let seed 0 give an ordinary state.
    cv::RNG rng(static_cast<std::uint64_t>(seed) + 1);
    // The upper bound is exclusive for integers: 256 covers all 8-bit values and 65536 all 16-bit
    // ones. Float images get values from 0 up to 256.
    rng.fill(mat, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    return mat;
}

// Copies the pixels, so a temporary cv::Mat may be passed. The index and the source "test" are set
// so that a test can check whether a node carries them over to its result.
nb::Image imageOf(const cv::Mat& mat, std::uint64_t index = 0) {
    nb::Image image = nb::copyToImage(mat);
    image.frameIndex = index;
    image.source = "test";
    return image;
}

// Whether the pool still holds `data` as a locked block.
bool lockedInPool(const char* data) {
    // Looks the address up in a snapshot of the pool. The answer is false both for a block that is
    // listed but unlocked and for an address the pool does not list.
    for (const auto& block : nb::globalMemoryPool().snapshot()) {
        if (block.data == data)
            return block.locked;
    }
    return false;
}

// Sends standard error to a file while it lives, which the test may read at any time: the
// nodes' threads write their lines there.
class StderrFile {
public:
    StderrFile() : path_(dir_ / "stderr") {
        // Text still buffered belongs to the old target, so it is flushed before descriptor 2 is
        // redirected.
        std::fflush(stderr);
        // Keeps a second descriptor to the real standard error, which the destructor puts back.
        saved_ = ::dup(2);
        // Once dup2 has made descriptor 2 refer to the file, this descriptor is no longer needed
        // and is closed.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // With two owners of saved_, standard error would be restored and the descriptor closed twice.
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;
    ~StderrFile() {
        // Flushed while descriptor 2 still leads to the file, so late text does not end up on the
        // real standard error.
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    /// Everything written so far.
    std::string text() const { return test::readFile(path_); }

private:
    // Must stay declared before path_, which is built from it in the constructor. It also removes
    // the directory only after the destructor body has restored standard error.
    test::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

// Starts `node` and returns what it wrote when it refused ("" when it starts).
std::string refusalOf(nb::NodeBase& node) {
    // Installed before start() so that the refusal is caught. The text is read before err is
    // destroyed, since its directory and the file in it go with it.
    StderrFile err;
    if (!node.start())
        return err.text();
    // A node that starts against expectation is stopped again, and the empty result then fails the
    // caller's match on the refusal line.
    node.stop();
    return {};
}

// --- the message -------------------------------------------------------------------------

TEST(Image, AllocateHoldsTheGeometryInALockedPoolBlock) {
    // Five pixels of three 16-bit channels make 5 * 3 * 2 = 30 bytes a row. The requested stride
    // of 40 leaves 10 bytes of padding, and three rows take 3 * 40 = 120 bytes, with row 2 at
    // offset 80.
    nb::Image image = nb::Image::allocate(5, 3, 3, nb::PixelType::U16, 40);
    EXPECT_EQ(std::make_tuple(image.width(), image.height(), image.channels(), image.stride(),
                              image.rowBytes(), image.byteSize()),
              std::make_tuple(5, 3, 3, std::size_t{40}, std::size_t{30}, std::size_t{120}));
    EXPECT_EQ(image.type(), nb::PixelType::U16);
    EXPECT_EQ(image.row(2), image.data() + 80);
    const char* data = image.data();
    EXPECT_TRUE(lockedInPool(data));
    EXPECT_GE(image.block()->size(), image.byteSize());

    // Copies share the block; copy() does not, and keeps the bytes and the details.
    std::memset(image.data(), 7, image.byteSize());
    image.frameIndex = 9;
    image.source = "cam";
    nb::Image shared = image;
    nb::Image own = image.copy();
    EXPECT_EQ(shared.data(), data);
    EXPECT_NE(own.data(), data);
    // The copy is packed: its stride is the 30 bytes of a row, not the original's 40. The pixels
    // must therefore be compared row by row, as the two buffers are laid out differently.
    EXPECT_EQ(std::make_tuple(own.stride(), own.frameIndex, own.source),
              std::make_tuple(std::size_t{30}, std::uint64_t{9}, std::string("cam")));
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(own.row(y), image.row(y), 30), 0);
    // The two holders are dropped one after the other, to show that the block stays locked until
    // the last image sharing it is gone.
    image = nb::Image();
    EXPECT_TRUE(lockedInPool(data));  // the copy still holds it
    shared = nb::Image();
    EXPECT_FALSE(lockedInPool(data));
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(image.data(), nullptr);

    // A block handed out again holds its last image's bytes; the padding after each row,
    // which nobody writes but which travels with the rows, is cleared.
    nb::Image again = nb::Image::allocate(5, 3, 3, nb::PixelType::U16, 40);
    // The same geometry is asked for right after the block came free, so the pool is expected to
    // hand out the same one. Without that the padding check below would prove nothing.
    EXPECT_EQ(again.data(), data);
    // The memset above put 7 into all 120 bytes, so zeros in bytes 30 to 39 of each row can only
    // come from the new allocation.
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::string(again.row(y) + 30, 10), std::string(10, '\0')) << "row " << y;
}

// Each row breaks one rule. A zero stride is passed where the stride is not the point. A row of 4
// F32 pixels with 3 channels needs 48 bytes, so a stride of 11 is too short. In the square of side
// by side pixels neither side exceeds the limit, which leaves the total size as the reason. Two
// rows of SIZE_MAX / 2 bytes come to nearly the whole range of size_t.
TEST(Image, AllocateRefusesABadGeometry) {
    const int side = nb::Image::kMaxSide;
    const struct {
        int width, height, channels;
        std::size_t stride;
    } cases[] = {
        {0, 4, 1, 0},        {4, 0, 1, 0},       {-1, 4, 1, 0},
        {side + 1, 1, 1, 0}, {4, 4, 0, 0},       {4, 4, 5, 0},
        {4, 4, 3, 11},       {side, side, 1, 0}, {1, 2, 1, SIZE_MAX / 2},
        {side, 8193, 4, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::thrownType([&] {
                      (void)nb::Image::allocate(c.width, c.height, c.channels, nb::PixelType::F32,
                                                c.stride);
                  }),
                  "std::invalid_argument")
            << c.width << "x" << c.height << "x" << c.channels << " stride " << c.stride;
    }
}

TEST(ImageCv, MatsViewThePixelsWithoutACopy) {
    nb::Image image = nb::Image::allocate(6, 4, 3, nb::PixelType::U8, 32);
    cv::Mat view = nb::toMat(image);
    EXPECT_EQ(view.data, reinterpret_cast<uchar*>(image.data()));
    // The stride of 32 must reach the cv::Mat as its step. With the 18 bytes of a packed row, each
    // row after the first would be read from the wrong place.
    EXPECT_EQ(std::make_tuple(view.rows, view.cols, view.type(), view.step[0]),
              std::make_tuple(4, 6, CV_8UC3, std::size_t{32}));
    view.setTo(cv::Scalar(1, 2, 3));
    // Byte 17 is the third channel of the last pixel (5 * 3 + 2), so the value 3 from the Scalar
    // shows that the view wrote up to the end of the last row.
    EXPECT_EQ(static_cast<int>(image.row(3)[17]), 3);
    const nb::Image& constImage = image;
    EXPECT_EQ(nb::toMat(constImage).data, view.data);

    // OpenCV writes its output straight into an image made for it.
    nb::Image grey = nb::makeImage(cv::Size(6, 4), CV_16UC1);
    EXPECT_EQ(std::make_tuple(grey.width(), grey.height(), grey.type()),
              std::make_tuple(6, 4, nb::PixelType::U16));
    cv::Mat target = nb::toMat(grey);
    // convertTo keeps a target that already has the right size and type, and would otherwise
    // allocate a new buffer. The pointer check below tells the two apart, and the factor 2 turns
    // 500 into the 1000 read back.
    cv::Mat(4, 6, CV_16UC1, cv::Scalar(500)).convertTo(target, CV_16U, 2);
    EXPECT_EQ(target.data, reinterpret_cast<uchar*>(grey.data()));
    EXPECT_EQ(*reinterpret_cast<const std::uint16_t*>(grey.row(3)), 1000);

    const cv::Mat source = pattern(5, 7, CV_32FC2, 1);
    EXPECT_TRUE(sameMat(nb::toMat(nb::copyToImage(source)), source));
    // A 64-bit float cv::Mat has no matching pixel type, so it must be refused rather than
    // converted silently.
    EXPECT_EQ(test::thrownType([] { (void)nb::makeImage(4, 4, CV_64FC1); }),
              "std::invalid_argument");
    EXPECT_TRUE(nb::toMat(nb::Image()).empty());
}

// --- image files in --------------------------------------------------------------------

TEST(ImageSource, SendsEveryImageOfADirectoryInNameOrderAsDecoded) {
    test::Watchdog watchdog("image source");
    test::TempDir dir;
    // Written out of name order, of several channels and depths; not-images are passed over.
    const std::vector<std::pair<std::string, cv::Mat>> files = {
        {"c.png", pattern(20, 30, CV_8UC3, 3)},
        {"a.png", pattern(9, 11, CV_8UC1, 1)},
        {"b10.png", pattern(4, 5, CV_16UC3, 2)},
        {"b2.png", pattern(6, 5, CV_8UC4, 4)},
    };
    for (const auto& [name, mat] : files)
        ASSERT_TRUE(cv::imwrite(dir / name, mat));
    test::writeFile(dir / "notes.txt", "not an image");
    // Has an image's extension but is a directory, so the extension alone must not be enough to be
    // picked.
    std::filesystem::create_directory(dir / "sub.png");
    // Names are compared character by character, not as numbers: "b10" comes before "b2" because
    // '1' sorts before '2'.
    const std::vector<std::string> order = {"a.png", "b10.png", "b2.png", "c.png"};

    auto source = makeNode("cv.ImageSource", {{"path", dir.str()}, {"rate", "1000"}});
    Sink sink;
    // Connected before the start, so that the first image already finds the sink.
    nb::ScopedConnection c(nb::connect(source->output("out"), sink.input()));
    ASSERT_TRUE(source->start());
    // Waiting for at least four and comparing the exact count after the pause and the stop would
    // reveal a fifth image as well as a missing one.
    ASSERT_TRUE(eventually([&] { return sink.count() >= order.size(); }));
    // Without loop it has nothing more to send: after its thread ends, the count stays.
    std::this_thread::sleep_for(20ms);
    source->stop();
    const auto got = sink.got();
    ASSERT_EQ(got.size(), order.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const nb::Image& image = got[i]->payload();
        EXPECT_EQ(image.source, dir / order[i]);
        EXPECT_EQ(image.frameIndex, i);
        EXPECT_GT(image.timestampUs, 0);
        // The reference is read with IMREAD_UNCHANGED, because imread's default would turn the
        // grey, four-channel and 16-bit files into 8-bit BGR and hide a source that does the same.
        EXPECT_TRUE(sameMat(nb::toMat(image), cv::imread(dir / order[i], cv::IMREAD_UNCHANGED)))
            << order[i];
    }
}

TEST(ImageSource, LoopsOverTheImagesAGlobNames) {
    test::Watchdog watchdog("looping image source");
    test::TempDir dir;
    // The third character of each name serves as the seed, so the files differ in content. The
    // glob used below leaves out g_0.png by its prefix and f_3.jpg by its extension.
    for (const char* name : {"f_2.png", "f_1.png", "g_0.png", "f_3.jpg"})
        ASSERT_TRUE(cv::imwrite(dir / name, pattern(3, 4, CV_8UC3, name[2])));
    auto source =
        makeNode("cv.ImageSource", {{"path", dir / "f_*.png"}, {"rate", "1000"}, {"loop", "true"}});
    Sink sink;
    nb::ScopedConnection c(nb::connect(source->output("out"), sink.input()));
    ASSERT_TRUE(source->start());
    // Two files match, so five images mean that the source has begun its third pass: f_1, f_2,
    // f_1, f_2, f_1.
    ASSERT_TRUE(eventually([&] { return sink.count() >= 5; }));
    source->stop();
    const auto got = sink.got();
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Even positions hold f_1 and odd ones f_2. The frame index keeps counting across the
        // passes and does not restart with the list.
        EXPECT_EQ(got[i]->payload().source, dir / (i % 2 == 0 ? "f_1.png" : "f_2.png")) << i;
        EXPECT_EQ(got[i]->payload().frameIndex, i);
    }
}

TEST(ImageSource, SkipsAFileItCannotDecodeAndStopsWhenNoneDecodes) {
    test::Watchdog watchdog("image source on bad files");
    test::TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "a.png", pattern(3, 4, CV_8UC3, 1)));
    test::writeFile(dir / "b.png", "text, not a PNG");
    test::writeFile(dir / "c.png", "");
    auto source =
        makeNode("cv.ImageSource", {{"path", dir.str()}, {"rate", "1000"}, {"loop", "true"}});
    Sink sink;
    nb::ScopedConnection c(nb::connect(source->output("out"), sink.input()));
    {
        StderrFile err;
        ASSERT_TRUE(source->start());
        // Only a.png decodes, so a second image means that the source has been past both bad files
        // once and their lines are in the file.
        ASSERT_TRUE(eventually([&] { return sink.count() >= 2; }));
        source->stop();
        EXPECT_THAT(err.text(), testing::HasSubstr("cannot read image " + (dir / "b.png") +
                                                   ": not an image OpenCV decodes\n"));
        EXPECT_THAT(err.text(), testing::HasSubstr("cannot read image " + (dir / "c.png")));
    }
    for (const auto& msg : sink.got())
        EXPECT_EQ(msg->payload().source, dir / "a.png");

    // A loop over files none of which decodes ends instead of spinning.
    std::filesystem::remove(dir / "a.png");
    // A fresh capture, made after the first one has ended with its scope, so the line waited for
    // below must come from this second run.
    StderrFile err;
    ASSERT_TRUE(source->start());
    // The source writes this line on its own thread, so the file is read again on each poll until
    // the line shows up.
    EXPECT_TRUE(eventually([&] {
        return err.text().find("stopped sending: no image could be read") != std::string::npos;
    }));
    source->stop();
    EXPECT_EQ(sink.count(), sink.got().size());
}

TEST(ImageSource, RefusesAPathWithoutImagesAndABadRate) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "empty");
    const struct {
        std::string path, rate, line;
    } cases[] = {
        {dir / "missing", "30",
         "path " + (dir / "missing") + " names no image: no file or directory"},
        {dir / "empty", "30", "holds no image file"},
        {dir / "*.png", "30", "no file matches " + (dir / "*.png")},
        {"", "30", "path must name a directory of images or a glob, not \"\""},
    };
    // A refusal shows as start() returning false and a line on standard error that names the path,
    // so each case looks for its own part of that line.
    for (const auto& c : cases) {
        auto source = makeNode("cv.ImageSource", {{"path", c.path}, {"rate", c.rate}});
        EXPECT_THAT(refusalOf(*source), testing::HasSubstr(c.line)) << c.path << " " << c.rate;
    }
}

// --- image files out -------------------------------------------------------------------

// Sends images to a node's input "in" from the test's own thread.
class Feeder {
public:
    explicit Feeder(nb::NodeBase& node) : c_(nb::connect(&out_, node.input("in"))) {}
    // Takes the image by value and moves it into a new message, so a caller's named image keeps
    // sharing the pixel block unless it is moved in.
    void send(nb::Image image) { out_.send(nb::makeMessage(std::move(image))); }
    // Sends an existing message as it is, so that a test can compare pointers and see whether a
    // node passed on the very same message.
    void send(const std::shared_ptr<ImageMessage>& msg) { out_.send(msg); }

private:
    nb::TypedOutput<nb::Image> out_;
    // Declared after out_, so the connection is cut before the output it refers to is destroyed.
    nb::ScopedConnection c_;
};

TEST(ImageWriter, WritesNumberedFilesThatReadBackAsSent) {
    test::TempDir dir;
    const std::vector<cv::Mat> mats = {pattern(7, 9, CV_8UC3, 1), pattern(5, 3, CV_16UC1, 2),
                                       pattern(8, 8, CV_8UC4, 3)};
    // %06d becomes the file number padded with zeros to six digits and %% a plain percent sign, so
    // the first file is f_000000_100%.png.
    auto writer = makeNode("cv.ImageWriter", {{"path", dir / "f_%06d_100%%.png"}});
    ASSERT_TRUE(writer->start());
    Feeder feeder(*writer);
    // The images carry frame indexes 40 to 42 while the files are expected to be numbered 0 to 2:
    // the number counts the files of this run, not the frames.
    for (std::size_t i = 0; i < mats.size(); ++i)
        feeder.send(imageOf(mats[i], 40 + i));
    writer->stop();
    EXPECT_THAT(dir.entries(), testing::ElementsAre("f_000000_100%.png", "f_000001_100%.png",
                                                    "f_000002_100%.png"));
    for (std::size_t i = 0; i < mats.size(); ++i) {
        const std::string file = dir / ("f_00000" + std::to_string(i) + "_100%.png");
        EXPECT_TRUE(sameMat(cv::imread(file, cv::IMREAD_UNCHANGED), mats[i])) << file;
    }

    // A new start numbers from 0 again; JPEG takes the quality, and a name without a number
    // keeps the latest image.
    const cv::Mat photo = pattern(64, 64, CV_8UC3, 5);
    std::vector<std::uintmax_t> sizes;
    for (const char* quality : {"10", "95"}) {
        auto jpeg =
            makeNode("cv.ImageWriter",
                     {{"path", dir / (std::string("q") + quality + ".jpg")}, {"quality", quality}});
        ASSERT_TRUE(jpeg->start());
        // Both images go to the same name, so the second replaces the first. The temporary Feeder
        // disconnects at the end of each statement.
        Feeder(*jpeg).send(imageOf(photo));
        Feeder(*jpeg).send(imageOf(photo));
        // Read back with the writer still running, so the file has to be complete when send()
        // returns.
        const cv::Mat back = cv::imread(dir / (std::string("q") + quality + ".jpg"));
        EXPECT_EQ(std::make_tuple(back.rows, back.cols, back.type()),
                  std::make_tuple(64, 64, CV_8UC3));
        sizes.push_back(std::filesystem::file_size(dir / (std::string("q") + quality + ".jpg")));
    }
    // Both files hold the same noise, so the size differs only through the quality setting, and 10
    // must give the smaller file.
    EXPECT_LT(sizes[0], sizes[1]);
}

TEST(ImageWriter, NamesAFileItCannotWriteAndGoesOn) {
    test::TempDir dir;
    // A directory where the first file should go: no permission bit helps a root user here.
    std::filesystem::create_directory(dir / "f_0.png");
    auto writer = makeNode("cv.ImageWriter", {{"path", dir / "f_%d.png"}});
    ASSERT_TRUE(writer->start());
    Feeder feeder(*writer);
    StderrFile err;
    feeder.send(imageOf(pattern(4, 4, CV_8UC3, 1)));
    feeder.send(imageOf(pattern(4, 4, CV_8UC3, 2)));
    // The whole text is compared, so any further line would fail. The second image lands in
    // f_1.png, which shows that a failed write still uses up its number.
    EXPECT_EQ(err.text(), "cannot write " + (dir / "f_0.png") + ": Is a directory\n");
    EXPECT_TRUE(sameMat(cv::imread(dir / "f_1.png"), pattern(4, 4, CV_8UC3, 2)));
    // A run of failures is one line; the first failure after a success is a line again.
    std::filesystem::create_directory(dir / "f_2.png");
    std::filesystem::create_directory(dir / "f_3.png");
    std::filesystem::create_directory(dir / "f_5.png");
    // These four go to f_2 to f_5. f_2 fails with a line, f_3 fails silently as part of the same
    // run, f_4 is written, and f_5 fails with a line again because a success came between.
    for (int i = 0; i < 4; ++i)
        feeder.send(imageOf(pattern(4, 4, CV_8UC3, 3 + i)));
    EXPECT_EQ(err.text(), "cannot write " + (dir / "f_0.png") + ": Is a directory\ncannot write " +
                              (dir / "f_2.png") + ": Is a directory\ncannot write " +
                              (dir / "f_5.png") + ": Is a directory\n");
    // f_4.png is the third image of the loop (i = 2), hence seed 3 + 2 = 5.
    EXPECT_TRUE(sameMat(cv::imread(dir / "f_4.png"), pattern(4, 4, CV_8UC3, 5)));
}

TEST(ImageWriter, RefusesAPatternItCannotExpand) {
    test::TempDir dir;
    // Covers a conversion other than %d, a width without the leading zero, two numbers in one
    // name, a width beyond the limit, a missing or unknown extension and a missing directory.
    const struct {
        std::string path, quality, line;
    } cases[] = {
        {"", "95", "path \"\" must end in an extension OpenCV writes"},
        {dir / "f_%s.png", "95", "is no file pattern: only %d, %0Nd (N up to 100) and %%"},
        {dir / "f_%6d.png", "95", "is no file pattern"},
        {dir / "f_%d_%d.png", "95", "more than one frame number"},
        {dir / "f_%0999999999999d.png", "95", "is no file pattern"},
        {dir / "f_%d", "95", "must end in an extension OpenCV writes"},
        {dir / "f_%d.xyz", "95", "must end in an extension OpenCV writes"},
        {dir / "missing/f_%d.png", "95", "no directory " + (dir / "missing")},
    };
    for (const auto& c : cases) {
        auto writer = makeNode("cv.ImageWriter", {{"path", c.path}, {"quality", c.quality}});
        EXPECT_THAT(refusalOf(*writer), testing::HasSubstr(c.line)) << c.path;
    }
    // A refused start must leave nothing behind, not even an empty file or the missing directory.
    EXPECT_TRUE(dir.entries().empty());
}

// --- transforms --------------------------------------------------------------------------

TEST(Transforms, MatchOpenCVAndPassOnWhatTheyWouldNotChange) {
    const cv::Mat colour = pattern(48, 64, CV_8UC3, 1);
    Sink sink;
    // Runs one message through a newly made node and returns the newest image in the shared sink,
    // or nullptr while the sink is still empty. The result is read straight after the send, so the
    // node has to work on the sending thread.
    const auto run = [&](const std::string& type,
                         const std::vector<std::pair<std::string, std::string>>& settings,
                         const std::shared_ptr<ImageMessage>& msg) {
        auto node = makeNode(type, settings);
        EXPECT_TRUE(node->start()) << type;
        nb::ScopedConnection c(nb::connect(node->output("out"), sink.input()));
        Feeder(*node).send(msg);
        const auto got = sink.got();
        return got.empty() ? nullptr : got.back();
    };
    const auto colourMsg = nb::makeMessage(imageOf(colour, 7));

    cv::Mat scaled(24, 40, CV_8UC3);
    // The expected result is made by OpenCV itself with linear interpolation, so the node must
    // match that method byte for byte.
    cv::resize(colour, scaled, scaled.size(), 0, 0, cv::INTER_LINEAR);
    auto out = run("cv.Resize", {{"width", "40"}, {"height", "24"}}, colourMsg);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(sameMat(nb::toMat(out->payload()), scaled));
    // Index 7 and source "test" were set on the input, so the resized image must have taken them
    // over although its pixels are new.
    EXPECT_EQ(std::make_tuple(out->payload().frameIndex, out->payload().source),
              std::make_tuple(std::uint64_t{7}, std::string("test")));
    EXPECT_TRUE(lockedInPool(out->payload().data()));

    const struct {
        int type;
        std::string to;
        int code;  // -1: passed on as it is
    } conversions[] = {
        {CV_8UC3, "GRAY", cv::COLOR_BGR2GRAY},
        {CV_8UC3, "RGB", cv::COLOR_BGR2RGB},
        {CV_8UC3, "BGR", -1},
        {CV_8UC1, "BGR", cv::COLOR_GRAY2BGR},
        {CV_8UC1, "RGB", cv::COLOR_GRAY2RGB},
        {CV_8UC1, "GRAY", -1},
        {CV_8UC4, "BGR", cv::COLOR_BGRA2BGR},
        {CV_8UC4, "GRAY", cv::COLOR_BGRA2GRAY},
        {CV_16UC4, "RGB", cv::COLOR_BGRA2RGB},
        {CV_32FC3, "GRAY", cv::COLOR_BGR2GRAY},
    };
    // The expected pixels come from cvtColor with the code in the table. The table also shows how
    // the channel count is read: one channel as grey, three as BGR and four as BGRA, at several
    // depths.
    for (const auto& c : conversions) {
        const cv::Mat in = pattern(6, 10, c.type, 2);
        const auto msg = nb::makeMessage(imageOf(in));
        out = run("cv.ConvertColor", {{"to", c.to}}, msg);
        ASSERT_NE(out, nullptr);
        if (c.code < 0) {
            // Compares message pointers, not pixels: an image already in the wanted form must be
            // passed on without a copy.
            EXPECT_EQ(out, msg) << c.to;
            continue;
        }
        cv::Mat expected;
        cv::cvtColor(in, expected, c.code);
        EXPECT_TRUE(sameMat(nb::toMat(out->payload()), expected)) << c.to << " " << c.type;
    }

    out = run("cv.Crop", {{"x", "10"}, {"y", "5"}, {"width", "20"}, {"height", "30"}}, colourMsg);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(sameMat(nb::toMat(out->payload()), colour(cv::Rect(10, 5, 20, 30))));
    // 20 pixels of 3 bytes make 60. The source's rows are 64 * 3 = 192 bytes long, so a stride of
    // 60 shows that the crop was copied into packed rows and is no view into the whole image.
    EXPECT_EQ(out->payload().stride(), 60u);

    // A target equal to the image's own size changes nothing, so the same message must come out.
    // The crop leaves x and y unset, so this also relies on their defaults being 0.
    EXPECT_EQ(run("cv.Resize", {{"width", "64"}, {"height", "48"}}, colourMsg), colourMsg);
    EXPECT_EQ(run("cv.Crop", {{"width", "64"}, {"height", "48"}}, colourMsg), colourMsg);
}

TEST(Transforms, RefuseImagesTheyCannotTake) {
    Sink sink;
    const auto colourMsg = nb::makeMessage(imageOf(pattern(48, 64, CV_8UC3, 1)));
    const auto twoChannels = nb::makeMessage(imageOf(pattern(4, 4, CV_8UC2, 1)));
    // The first crop ends at column 50 + 20 = 70 of 64, the second at row 40 + 9 = 49 of 48, just
    // one row too far. The two-channel image is neither grey, BGR nor BGRA.
    const struct {
        std::string type;
        std::vector<std::pair<std::string, std::string>> settings;
        std::shared_ptr<ImageMessage> msg;
        std::string line;
    } cases[] = {
        {"cv.Crop",
         {{"x", "50"}, {"width", "20"}, {"height", "10"}},
         colourMsg,
         "crop 20x10 at 50,0 leaves the 64x48 image"},
        {"cv.Crop",
         {{"y", "40"}, {"width", "64"}, {"height", "9"}},
         colourMsg,
         "crop 64x9 at 0,40 leaves the 64x48 image"},
        {"cv.ConvertColor", {{"to", "GRAY"}}, twoChannels, "cannot convert an image of 2 channels"},
    };
    for (const auto& c : cases) {
        auto node = makeNode(c.type, c.settings);
        ASSERT_TRUE(node->start());
        nb::ScopedConnection connection(nb::connect(node->output("out"), sink.input()));
        // The node refuses by throwing while it handles the image. The sending output catches that
        // and prints it, so the reason is found on standard output and not in a return value.
        test::CoutCapture out;
        Feeder(*node).send(c.msg);
        EXPECT_THAT(out.text(), testing::HasSubstr("Exception occured: " + c.line)) << c.line;
    }
    // Checked once for all cases: none of the refused images may have reached the output.
    EXPECT_EQ(sink.count(), 0u);
}

// The numbers and choices are the descriptors' to refuse, when they are set: the value
// stays, and the line names the property, the value and what is allowed.
TEST(CvNodes, RefuseASettingOutsideTheirDescriptors) {
    // The same property is refused in two ways: -0.5 and 0.001 lie between the lowest and the
    // highest value but in a gap, so the line spells out the special values, while 5000 and inf
    // leave the range altogether and get the short form.
    const struct {
        std::string type, property, value, line;
    } cases[] = {
        {"cv.Resize", "width", "0", "property width: \"0\" is not allowed (1 to 16384)"},
        {"cv.Resize", "height", "100000",
         "property height: \"100000\" is not allowed (1 to 16384)"},
        {"cv.Crop", "x", "-1", "property x: \"-1\" is not allowed (0 to 16384)"},
        {"cv.Crop", "height", "1.5",
         "property height: \"1.5\" is not allowed (an integer, 1 to 16384)"},
        {"cv.ConvertColor", "to", "gray",
         "property to: \"gray\" is not allowed (one of BGR, RGB, GRAY)"},
        {"cv.ImageSource", "rate", "nan", "property rate: \"nan\" is not allowed (0.01 to 1000)"},
        {"cv.ImageWriter", "quality", "101", "property quality: \"101\" is not allowed (0 to 100)"},
        {"cv.VideoSource", "rate", "5000", "property rate: \"5000\" is not allowed (-1 to 1000)"},
        {"cv.VideoSource", "rate", "-0.5",
         "property rate: \"-0.5\" is not allowed (0 (the video's own), -1 (as fast as taken) or "
         "0.01 to 1000)"},
        {"cv.VideoWriter", "fps", "0.001",
         "property fps: \"0.001\" is not allowed (0 (the rate the frames came at) or 0.01 to "
         "1000)"},
        {"cv.VideoWriter", "fps", "inf", "property fps: \"inf\" is not allowed (0 to 1000)"},
    };
    for (const auto& c : cases) {
        auto node = makeNode(c.type);
        nb::ValueBase* value = node->property(c.property)->valueBase();
        const std::string before = value->toString();
        try {
            value->fromString(c.value);
            // Reached only when fromString returned normally, meaning that the value was accepted.
            ADD_FAILURE() << c.type << " took " << c.property << " = " << c.value;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.line) << c.type;
        }
        // A refused value must leave the old one in place, not a default or a half-parsed number.
        EXPECT_EQ(value->toString(), before) << c.type;
    }
}

// --- video ------------------------------------------------------------------------------

// Writes `frames` distinct frames of `size` as MJPG at `fps` with OpenCV itself.
void writeClip(const std::string& path, int frames, cv::Size size = {160, 120}, double fps = 25) {
    // MJPG compresses each frame by itself, so a frame can be decoded without its neighbours. The
    // tests that start in the middle of a clip or cut it short profit from that.
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    // An ASSERT in a helper leaves only the helper. The calling test goes on and fails later on
    // the missing clip.
    ASSERT_TRUE(writer.isOpened()) << path;
    for (int i = 0; i < frames; ++i) {
        // The colour changes from frame to frame and the number is drawn on top, so a skipped,
        // repeated or swapped frame shows up in a byte comparison.
        cv::Mat frame(size, CV_8UC3, cv::Scalar(i * 5 % 256, 255 - i * 3 % 256, 40));
        cv::putText(frame, std::to_string(i), {10, size.height / 2}, cv::FONT_HERSHEY_SIMPLEX, 1,
                    cv::Scalar(255, 255, 255), 2);
        writer.write(frame);
    }
}

// Every frame a bare cv::VideoCapture reads from `path`.
std::vector<cv::Mat> readClip(const std::string& path) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    // Each frame is cloned because the capture may reuse its buffer for the next read, and a plain
    // cv::Mat copy shares the buffer instead of the pixels.
    for (cv::Mat frame; capture.read(frame);)
        frames.push_back(frame.clone());
    return frames;
}

// What ffprobe counts and reads in the video stream of `path`: "WIDTH,HEIGHT,RATE,FRAMES".
std::string probe(const std::string& path) {
    // -count_frames makes ffprobe decode the stream and count, instead of trusting the number in
    // the file's header. The path stands in single quotes for the shell, so it must not contain
    // one itself.
    const std::string command =
        "ffprobe -v error -select_streams v:0 -count_frames "
        "-show_entries stream=width,height,r_frame_rate,nb_read_frames "
        "-of csv=p=0 '" +
        path + "'";
    // The output keeps ffprobe's line end, which is why the expected strings end in a newline.
    // When the command cannot be run the result is empty and matches none of them.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Runs a source until `sink` has `count` images, then stops it.
void runSource(nb::NodeBase& source, Sink& sink, std::size_t count) {
    // Connected before the start so that no early frame is missed. A count of 0 is met at once, so
    // for it the source is started and stopped again straight away.
    nb::ScopedConnection c(nb::connect(source.output("out"), sink.input()));
    ASSERT_TRUE(source.start());
    EXPECT_TRUE(eventually([&] { return sink.count() >= count; })) << sink.count();
    source.stop();
}

TEST(VideoSource, SendsTheFramesABareCaptureReadsFromStart) {
    test::Watchdog watchdog("video source");
    test::TempDir dir;
    writeClip(dir / "clip.avi", 30);
    const std::vector<cv::Mat> bare = readClip(dir / "clip.avi");
    ASSERT_EQ(bare.size(), 30u);
    // At 25 frames a second 0.4s is frame 10, which leaves 20 of the 30. Starting at 25 with loop
    // gives frames 25 to 29 over and over, so a loop returns to the start setting and not to frame
    // 0. Starting at 30 is the very end and sends nothing; its period of 1 only keeps the modulo
    // defined.
    const struct {
        std::string start;
        bool loop;
        std::size_t count, first, period;  // frame i is bare[first + i % period]
    } cases[] = {
        {"0", false, 30, 0, 30}, {"12", false, 18, 12, 18}, {"0.4s", false, 20, 10, 20},
        {"25", true, 12, 25, 5}, {"30", false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        auto source = makeNode("cv.VideoSource", {{"path", dir / "clip.avi"},
                                                  {"rate", "-1"},
                                                  {"start", c.start},
                                                  {"loop", c.loop ? "true" : "false"}});
        Sink sink;
        runSource(*source, sink, c.count);
        const auto got = sink.got();
        // A looping source may send more than the count before it is stopped, so the exact number
        // is checked only for a single pass.
        if (!c.loop) {
            EXPECT_EQ(got.size(), c.count) << c.start;
        }
        for (std::size_t i = 0; i < got.size(); ++i) {
            const nb::Image& image = got[i]->payload();
            EXPECT_TRUE(sameMat(nb::toMat(image), bare[c.first + i % c.period]))
                << c.start << " frame " << i;
            // The frame index counts the images sent, from 0, even when the start setting skips
            // part of the file.
            EXPECT_EQ(std::make_tuple(image.frameIndex, image.source),
                      std::make_tuple(std::uint64_t{i}, dir / "clip.avi"));
        }
    }
}

TEST(VideoSource, EndsATruncatedVideoAtTheDamage) {
    test::Watchdog watchdog("truncated video");
    test::TempDir dir;
    writeClip(dir / "clip.avi", 30);
    const std::string whole = test::readFile(dir / "clip.avi");
    // Half of the bytes are cut off. What a bare capture still reads from the rest is the
    // reference, so the test does not depend on where exactly the damage falls.
    test::writeFile(dir / "cut.avi", whole.substr(0, whole.size() / 2));
    const std::vector<cv::Mat> bare = readClip(dir / "cut.avi");
    // The cut must leave some frames and lose some, or the comparison below would say nothing
    // about a damaged file.
    ASSERT_GT(bare.size(), 0u);
    ASSERT_LT(bare.size(), 30u);
    auto source = makeNode("cv.VideoSource", {{"path", dir / "cut.avi"}, {"rate", "-1"}});
    Sink sink;
    runSource(*source, sink, bare.size());
    const auto got = sink.got();
    ASSERT_EQ(got.size(), bare.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(sameMat(nb::toMat(got[i]->payload()), bare[i])) << i;
}

TEST(VideoSource, RefusesWhatItCannotOpenAndABadSetting) {
    test::TempDir dir;
    writeClip(dir / "clip.avi", 2);
    test::writeFile(dir / "text.avi", "not a video at all");
    // A path that is just a number, such as 97, is taken as a camera, so this case needs a machine
    // without /dev/video97. The lines are matched at their end, which leaves room for other text
    // on standard error before them.
    const struct {
        std::string path, rate, start, line;
    } cases[] = {
        {dir / "missing.avi", "0", "0",
         "cannot open " + (dir / "missing.avi") + ": No such file or directory\n"},
        {dir / "text.avi", "0", "0",
         "cannot open " + (dir / "text.avi") + ": FFmpeg does not decode it as a video\n"},
        {"97", "0", "0", "cannot open camera 97 (/dev/video97): No such file or directory\n"},
        {"", "0", "0", "path must name a video file, a URL or a camera, not \"\"\n"},
        {dir / "clip.avi", "0", "-3",
         "start must be a frame number (0, 120) or seconds (2.5s), not -3\n"},
        {dir / "clip.avi", "0", "2.5x", "not 2.5x\n"},
        {dir / "clip.avi", "0", "s", "not s\n"},
    };
    for (const auto& c : cases) {
        auto source =
            makeNode("cv.VideoSource", {{"path", c.path}, {"rate", c.rate}, {"start", c.start}});
        EXPECT_THAT(refusalOf(*source), testing::EndsWith(c.line)) << c.path;
    }
}

TEST(VideoWriter, LeavesAVideoThatOpenCVAndFfprobeReadAsWritten) {
    test::Watchdog watchdog("video writer");
    test::TempDir dir;
    const struct {
        std::string fps;
        int channels;
        std::string probe;
    } cases[] = {
        {"25", 3, "160,120,25/1,40\n"},
        {"0", 1, "160,120,25/1,40\n"},  // the frames' time stamps are 40 ms apart
        {"12.5", 4, "160,120,25/2,40\n"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / ("out" + c.fps + ".avi");
        auto writer = makeNode("cv.VideoWriter", {{"path", path}, {"fps", c.fps}});
        ASSERT_TRUE(writer->start());
        Feeder feeder(*writer);
        for (int i = 0; i < 40; ++i) {
            nb::Image image = imageOf(pattern(120, 160, CV_MAKETYPE(CV_8U, c.channels), i), i);
            // The time stamps are 40000 microseconds apart, which is 25 frames a second. That
            // decides the rate only when fps is 0; the other two cases must keep their own
            // setting, and 12.5 appears as the fraction 25/2.
            image.timestampUs = 1000000 + i * 40000;
            feeder.send(image);
        }
        writer->stop();
        EXPECT_EQ(probe(path), c.probe) << c.fps;
        cv::VideoCapture back(path);
        // This count comes from the file's header, while readClip below decodes the frames. Both
        // must give 40, so the header has to be completed when the writer stops.
        EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_COUNT), 40);
        EXPECT_EQ(back.get(cv::CAP_PROP_FPS), c.fps == "12.5" ? 12.5 : 25);
        EXPECT_EQ(readClip(path).size(), 40u);
    }

    // A stop after fewer frames than tell the rate still leaves them all.
    auto writer = makeNode("cv.VideoWriter", {{"path", dir / "short.avi"}});
    ASSERT_TRUE(writer->start());
    for (int i = 0; i < 3; ++i) {
        nb::Image image = imageOf(pattern(48, 64, CV_8UC3, i), i);
        // Steps of 100000 microseconds mean 10 frames a second, the rate expected from ffprobe
        // below even though only three frames arrived before the stop.
        image.timestampUs = 1000000 + i * 100000;
        Feeder(*writer).send(image);
    }
    writer->stop();
    EXPECT_EQ(probe(dir / "short.avi"), "64,48,10/1,3\n");
}

TEST(VideoWriter, RefusesABadSettingAndAFileItCannotOpen) {
    test::TempDir dir;
    const struct {
        std::string path, fourcc, fps, line;
    } cases[] = {
        {"", "MJPG", "0", "path \"\" must be a file name with an extension, such as clip.avi\n"},
        {dir / "clip", "MJPG", "0", "must be a file name with an extension, such as clip.avi\n"},
        {dir / "no/clip.avi", "MJPG", "0", "no directory " + (dir / "no") + "\n"},
        {dir / "clip.avi", "MJPEG", "0",
         "fourcc must be four characters such as MJPG, not MJPEG\n"},
    };
    for (const auto& c : cases) {
        auto writer =
            makeNode("cv.VideoWriter", {{"path", c.path}, {"fourcc", c.fourcc}, {"fps", c.fps}});
        EXPECT_THAT(refusalOf(*writer), testing::EndsWith(c.line)) << c.path << c.fourcc;
    }

    // A directory where the file should go.
    std::filesystem::create_directory(dir / "d.avi");
    auto writer = makeNode("cv.VideoWriter", {{"path", dir / "d.avi"}, {"fps", "25"}});
    // The start succeeds although the file cannot be opened: the writer opens it only once images
    // arrive, since their size is not known before.
    ASSERT_TRUE(writer->start());
    {
        StderrFile err;
        Feeder feeder(*writer);
        feeder.send(imageOf(pattern(48, 64, CV_8UC3, 1)));
        feeder.send(imageOf(pattern(48, 64, CV_8UC3, 2)));
        EXPECT_THAT(err.text(),
                    testing::EndsWith("cannot write " + (dir / "d.avi") +
                                      ": no backend of OpenCV writes it with FourCC MJPG\n"));
    }
    writer->stop();

    // Images the video cannot take are refused one by one.
    auto sized = makeNode("cv.VideoWriter", {{"path", dir / "sized.avi"}, {"fps", "25"}});
    ASSERT_TRUE(sized->start());
    test::CoutCapture out;
    Feeder feeder(*sized);
    // The first image fixes the video at 64x48 in colour. The next four are refused in turn for
    // their size, depth, channel count and emptiness. The grey one is refused only because this
    // video began in colour, as the test above writes a grey video.
    feeder.send(imageOf(pattern(48, 64, CV_8UC3, 1)));
    feeder.send(imageOf(pattern(40, 64, CV_8UC3, 2)));
    feeder.send(imageOf(pattern(48, 64, CV_16UC3, 3)));
    feeder.send(imageOf(pattern(48, 64, CV_8UC1, 4)));
    feeder.send(nb::Image());
    sized->stop();
    EXPECT_THAT(out.text(), testing::HasSubstr("image 64x40 differs from the video's 64x48"));
    EXPECT_THAT(out.text(), testing::HasSubstr("a video takes images of 8-bit channels, not U16"));
    EXPECT_THAT(out.text(),
                testing::HasSubstr("image of 1 channels: the video takes 3 (BGR) or 4"));
    EXPECT_THAT(out.text(), testing::HasSubstr("a video takes no empty image"));
    // One frame in the file: none of the four refused images was written, and none of them spoiled
    // the video already begun.
    EXPECT_EQ(probe(dir / "sized.avi"), "64,48,25/1,1\n");
}

TEST(VideoChain, DecodesScalesAndWritesEveryFrame) {
    test::Watchdog watchdog("video chain");
    test::TempDir dir;
    writeClip(dir / "clip.avi", 24);
    auto source = makeNode("cv.VideoSource", {{"path", dir / "clip.avi"}, {"rate", "-1"}});
    // The crop has the clip's full size, so it changes nothing and should pass its input on. The
    // block check at the end depends on that.
    auto crop = makeNode("cv.Crop", {{"width", "160"}, {"height", "120"}});
    auto resize = makeNode("cv.Resize", {{"width", "80"}, {"height", "60"}});
    auto writer = makeNode("cv.VideoWriter", {{"path", dir / "small.avi"}, {"fps", "25"}});
    // Declared before the connections, so the connections are cut first when the test ends.
    Sink decoded, cropped, written;
    std::vector<nb::ScopedConnection> c;
    c.emplace_back(nb::connect(source->output("out"), decoded.input()));
    c.emplace_back(nb::connect(source->output("out"), crop->input("in")));
    c.emplace_back(nb::connect(crop->output("out"), cropped.input()));
    c.emplace_back(nb::connect(crop->output("out"), resize->input("in")));
    c.emplace_back(nb::connect(resize->output("out"), writer->input("in")));
    c.emplace_back(nb::connect(resize->output("out"), written.input()));
    // Started from the end of the chain back to the source, so each node is already running when
    // the first frame reaches it.
    for (auto* node : {writer.get(), resize.get(), crop.get(), source.get()})
        ASSERT_TRUE(node->start());
    ASSERT_TRUE(eventually([&] { return written.count() >= 24; }));
    source->stop();
    writer->stop();
    EXPECT_EQ(probe(dir / "small.avi"), "80,60,25/1,24\n");
    // The decoder wrote into pool blocks, which the crop of the whole frame passed on.
    const auto frames = decoded.got();
    const auto kept = cropped.got();
    ASSERT_EQ(frames.size(), 24u);
    ASSERT_EQ(kept.size(), 24u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The sink still holds each message, so each decoded frame must still have a locked pool
        // block of its own.
        EXPECT_TRUE(lockedInPool(frames[i]->payload().data()));
        // Equal addresses show that the crop handed on the decoder's block without copying it.
        EXPECT_EQ(kept[i]->payload().data(), frames[i]->payload().data());
    }
}

TEST(CvSources, EndTheirStreamAtTheEndUnlessTheyLoopAndCarryTheirRate) {
    test::Watchdog watchdog("source ends");
    test::TempDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"})
        ASSERT_TRUE(cv::imwrite(dir / name, pattern(3, 4, CV_8UC3, name[0])));
    writeClip(dir / "clip.avi", 6, {160, 120}, 20);
    struct Case {
        const char* type;
        std::vector<std::pair<std::string, std::string>> settings;
        bool loop;
        std::size_t count;  // what one pass sends
        double rate;        // what every image carries
    };
    const Case cases[] = {
        {"cv.ImageSource", {{"path", dir.str()}, {"rate", "500"}}, false, 3, 500},
        {"cv.ImageSource", {{"path", dir.str()}, {"rate", "500"}, {"loop", "true"}}, true, 3, 500},
        // Sent as fast as taken, the frames still carry the file's rate.
        {"cv.VideoSource", {{"path", dir / "clip.avi"}, {"rate", "-1"}}, false, 6, 20},
        {"cv.VideoSource",
         {{"path", dir / "clip.avi"}, {"rate", "-1"}, {"loop", "true"}},
         true,
         6,
         20},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.type) + (test.loop ? " looping" : ""));
        auto source = makeNode(test.type, test.settings);
        Sink sink;
        nb::ScopedConnection c(nb::connect(source->output("out"), sink.input()));
        ASSERT_TRUE(source->start());
        if (test.loop) {
            // Three times the count of one pass means that the source has gone back to the
            // beginning at least twice without ending its stream.
            ASSERT_TRUE(eventually([&] { return sink.count() >= 3 * test.count; }));
            EXPECT_FALSE(sink.input()->ended());
            EXPECT_FALSE(source->streamFinished());
        } else {
            // Waits for the end itself instead of for a number of images, so the exact count below
            // is final.
            ASSERT_TRUE(eventually([&] { return sink.input()->ended(); }));
            EXPECT_TRUE(source->streamFinished());
            EXPECT_EQ(sink.count(), test.count);
        }
        source->stop();
        // The rates are compared as exact doubles, which works because 500 and 20 have exact
        // binary values.
        for (const auto& msg : sink.got())
            EXPECT_EQ(msg->payload().rate, test.rate);
    }
}

TEST(VideoWriter, ClosesTheFileAtTheEndOfTheStreamAtTheRateTheFramesCarry) {
    test::Watchdog watchdog("writer end");
    test::TempDir dir;
    writeClip(dir / "clip.avi", 12, {160, 120}, 20);
    auto source = makeNode("cv.VideoSource", {{"path", dir / "clip.avi"}, {"rate", "-1"}});
    auto writer = makeNode("cv.VideoWriter", {{"path", dir / "out.avi"}});
    nb::ScopedConnection c(nb::connect(source->output("out"), writer->input("in")));
    ASSERT_TRUE(writer->start());
    ASSERT_TRUE(source->start());
    // Waits for the writer and not the source: the source is done as soon as it has sent its last
    // frame, while only the writer can tell that the file is closed.
    ASSERT_TRUE(eventually([&] { return writer->streamFinished(); }));
    // Complete before anything stops.
    EXPECT_EQ(probe(dir / "out.avi"), "160,120,20/1,12\n");
    source->stop();
    writer->stop();
    // Probed a second time because stop() comes after the file is already closed, and must neither
    // reopen nor shorten it.
    EXPECT_EQ(probe(dir / "out.avi"), "160,120,20/1,12\n");
}

// --- a chain -----------------------------------------------------------------------------

TEST(CvChain, KeepsTheDecodedBlockThroughNodesThatChangeNothing) {
    test::Watchdog watchdog("image chain");
    test::TempDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"})
        ASSERT_TRUE(cv::imwrite(dir / name, pattern(48, 64, CV_8UC3, name[0])));
    auto source = makeNode("cv.ImageSource", {{"path", dir.str()}, {"rate", "1000"}});
    // This node and the two after it are set to what the images already are: 64x48 and BGR. Each
    // of them should therefore pass its input on untouched.
    auto resize = makeNode("cv.Resize", {{"width", "64"}, {"height", "48"}});
    auto convert = makeNode("cv.ConvertColor", {{"to", "BGR"}});
    auto crop = makeNode("cv.Crop", {{"width", "64"}, {"height", "48"}});
    auto writer = makeNode("cv.ImageWriter", {{"path", dir / "out/%03d.png"}});
    // Made before the start further down, since the writer refuses a directory that does not
    // exist.
    std::filesystem::create_directory(dir / "out");
    Sink atSource, atEnd;
    std::vector<nb::ScopedConnection> c;
    c.emplace_back(nb::connect(source->output("out"), atSource.input()));
    c.emplace_back(nb::connect(source->output("out"), resize->input("in")));
    c.emplace_back(nb::connect(resize->output("out"), convert->input("in")));
    c.emplace_back(nb::connect(convert->output("out"), crop->input("in")));
    c.emplace_back(nb::connect(crop->output("out"), atEnd.input()));
    c.emplace_back(nb::connect(crop->output("out"), writer->input("in")));
    for (auto* node : {writer.get(), crop.get(), convert.get(), resize.get(), source.get()})
        ASSERT_TRUE(node->start());
    ASSERT_TRUE(eventually([&] { return atEnd.count() >= 3; }));
    source->stop();
    const auto first = atSource.got();
    const auto last = atEnd.got();
    ASSERT_EQ(last.size(), 3u);
    // The same address at both ends shows that one decoded block travelled through all three nodes
    // without a copy.
    for (std::size_t i = 0; i < last.size(); ++i)
        EXPECT_EQ(last[i]->payload().data(), first[i]->payload().data()) << i;
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        // The letter gives the file number: 'a' becomes 000, 'b' 001 and 'c' 002, matching %03d
        // and the name order in which the source sends.
        const std::string written = dir / ("out/00" + std::to_string(name[0] - 'a') + ".png");
        EXPECT_TRUE(sameMat(cv::imread(written, cv::IMREAD_UNCHANGED),
                            cv::imread(dir / name, cv::IMREAD_UNCHANGED)))
            << written;
    }
}

// --- nubelo-launch on a file ------------------------------------------------------------

#ifdef NB_LAUNCH_PROGRAM
// Runs nubelo-launch with `description` in `dir`, sends SIGINT once `interruptWhen` holds
// (when given), and returns its exit status: -1 when it did not end in time (it is
// killed then), 60 s in all and 10 s after the SIGINT.
int launch(const std::string& dir, const std::string& description,
           const std::function<bool()>& interruptWhen = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child ends through _exit on failure, so it neither runs the test program's exit
        // handlers nor flushes buffers copied by fork. 126 means that the directory could not be
        // entered, 127 that the program could not be run.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::setenv("NUBELO_PLUGIN_PATH", "", 1);
        // Created in dir, since the child has already changed into it. The tests print this file
        // when the exit status is not what they expect.
        const int err = ::open("launch.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::execl(NB_LAUNCH_PROGRAM, NB_LAUNCH_PROGRAM, "-q", description.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + 60s;
    bool interrupted = false;
    for (;;) {
        int status = 0;
        // WNOHANG lets the loop go on to look at the interrupt condition and the deadline. A
        // program ended by a signal has no exit status and also gives -1.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (interruptWhen && !interrupted && interruptWhen()) {
            ::kill(pid, SIGINT);
            // Keeps the signal to a single one, although the condition usually stays true on later
            // rounds.
            interrupted = true;
            // The shorter limit wins: a SIGINT after 20 s moves the deadline to 30 s, while one
            // after 55 s leaves it at 60 s.
            deadline = std::min(deadline, Clock::now() + 10s);
        }
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // The killed child has been waited for just before, so no zombie process is left
            // behind.
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

TEST(Launch, EndsAFilePipelineByItselfWithEveryFrameAtTheFilesRate) {
    const char* descriptions[] = {
        "in=cv.VideoSource path=clip.avi rate=-1 ! cv.Resize width=320 height=240 ! "
        "out=cv.VideoWriter path=small.avi",
        "in=cv.VideoSource path=clip.avi rate=-1 ! q=cv.ImageQueue capacity=2 ! "
        "cv.Resize width=320 height=240 ! out=cv.VideoWriter path=small.avi",
        "in=cv.VideoSource path=clip.avi rate=-1 ! q=cv.ImageQueue capacity=2 "
        "policy=drop-newest ! out=cv.VideoWriter path=small.avi",
    };
    test::TempDir dir;
    writeClip(dir / "clip.avi", 40, {320, 240}, 20);
    for (const char* description : descriptions) {
        SCOPED_TRACE(description);
        // Removes the previous description's result, so a run that writes nothing cannot pass on
        // an old file.
        std::filesystem::remove(dir / "small.avi");
        EXPECT_EQ(launch(dir.str(), description), 0) << test::readFile(dir / "launch.err");
        // A queue with this policy may discard frames when it is full, so the number of frames
        // depends on timing and only the size and the rate are checked.
        if (std::string(description).find("drop-newest") == std::string::npos) {
            EXPECT_EQ(probe(dir / "small.avi"), "320,240,20/1,40\n");
        } else {
            // What the queue let in, written at the file's rate.
            EXPECT_THAT(probe(dir / "small.avi"), ::testing::StartsWith("320,240,20/1,"));
        }
    }
}

TEST(Launch, CtrlCStopsAFilePipelineAtOnceAndLeavesAPlayableFile) {
    test::TempDir dir;
    // 250 frames at 25 a second last ten seconds, which leaves ample time for the interrupt to
    // arrive in the middle of the run.
    writeClip(dir / "clip.avi", 250, {160, 120}, 25);
    const std::string small = dir / "small.avi";
    // At the file's own pace the run would take ten seconds.
    const int status = launch(dir.str(),
                              "in=cv.VideoSource path=clip.avi ! q=cv.ImageQueue ! "
                              "out=cv.VideoWriter path=small.avi",
                              // Made at the first frame; written in large chunks.
                              [&] { return std::filesystem::exists(small); });
    EXPECT_EQ(status, 0) << test::readFile(dir / "launch.err");
    const std::string probed = probe(small);
    int width = 0, height = 0, num = 0, den = 0, frames = 0;
    // The frame count is not known in advance, so the probe's line is split into its five numbers.
    // Any other form, such as an empty answer, stops the test here.
    ASSERT_EQ(std::sscanf(probed.c_str(), "%d,%d,%d/%d,%d", &width, &height, &num, &den, &frames),
              5)
        << probed;
    EXPECT_EQ(width, 160);
    EXPECT_EQ(num, 25);
    EXPECT_EQ(den, 1);
    EXPECT_GT(frames, 0);
    // Fewer than 250 frames shows that the interrupt cut the run short instead of letting the clip
    // play to its end.
    EXPECT_LT(frames, 250);
    // Two readers must agree on the count: ffprobe's own and OpenCV's, which decodes each frame
    // from the interrupted file.
    EXPECT_EQ(readClip(small).size(), static_cast<std::size_t>(frames));
}
#endif

}  // namespace
