#include "pipeline_nodes.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace pipeline {

namespace {

constexpr double kPi = 3.14159265358979323846;

template <typename Port>
Port* addPort(nb::NodeBase& node, const std::string& name, std::unique_ptr<Port> port,
              void (nb::NodeBase::*add)(const std::string&, std::unique_ptr<Port>&&)) {
    auto* raw = port.get();
    (node.*add)(name, std::move(port));
    return raw;
}

// One line on standard error, named by the node's path: a start callback's refusal comes
// before the library's own line.
void report(const nb::NodeBase& node, const std::string& what) {
    const std::string path = node.objectPath();
    std::cerr << (path.empty() ? what : path + ": " + what) << std::endl;
}

// A period of `rate` frames a second; the descriptor keeps the rate from kMinRate to
// kMaxRate, so the period lies between a millisecond and a hundred seconds.
std::chrono::steady_clock::duration periodOf(double rate) {
    rate = std::min(std::max(rate, kMinRate), kMaxRate);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
}

class FunctionFactory final : public nb::NodeFactory {
public:
    explicit FunctionFactory(std::function<std::unique_ptr<nb::NodeBase>()> make)
        : make_(std::move(make)) {}
    std::unique_ptr<nb::NodeBase> createInstance() const override { return make_(); }

private:
    std::function<std::unique_ptr<nb::NodeBase>()> make_;
};

}  // namespace

// --- FrameSource ------------------------------------------------------------------------

FrameSource::FrameSource() {
    rate_ = nb::addTypedProperty(*this, "rate", 30.0, "frames per second",
                                 nb::range(kMinRate, kMaxRate).changeableWhileRunning());
    width_ = nb::addTypedProperty(*this, "width", 320, "frame width in pixels",
                                  nb::range(1, kMaxSide).changeableWhileRunning());
    height_ = nb::addTypedProperty(*this, "height", 240, "frame height in pixels",
                                   nb::range(1, kMaxSide).changeableWhileRunning());
    rate_->value().onValueChanged([this] {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            rateChanged_ = true;
        }
        wake_.notify_all();
    });
    auto out = std::make_unique<nb::TypedOutput<Frame>>();
    out_ = out.get();
    addOutput("frames", std::move(out));
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

FrameSource::~FrameSource() {
    end();
    // The base's teardown stops the node again; by then this part is gone.
    setStopCallback({});
}

bool FrameSource::begin() {
    sent_ = 0;
    running_ = true;
    sending_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void FrameSource::loop() {
    using Clock = std::chrono::steady_clock;
    waitForTreeStart();  // the first frames must find the nodes after this one running
    try {
        auto next = Clock::now();
        std::unique_lock<std::mutex> lock(wakeMutex_);
        while (running_) {
            lock.unlock();
            const auto made = next;
            produce();
            lock.lock();
            // A change of the rate ends the wait, so that the next frame follows the new
            // rate instead of the period the old one set (a hundred seconds at the least).
            do {
                rateChanged_ = false;
                next = made + periodOf(rate_->get());
                // A slow consumer must not make the source race to catch up.
                if (next < Clock::now())
                    next = Clock::now();
                wake_.wait_until(lock, next, [this] { return !running_ || rateChanged_; });
            } while (running_ && rateChanged_);
        }
    } catch (const std::exception& e) {
        report(*this, std::string("stopped sending: ") + e.what());
    } catch (...) {
        report(*this, "stopped sending: unknown exception");
    }
    sending_ = false;
}

void FrameSource::end() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FrameSource::produce() {
    Frame frame;
    frame.index = sent_.load();
    // Each setting read once, so that a change while running falls between two frames;
    // clamped against the node's own set(), which no descriptor checks.
    frame.width = std::min(std::max(width_->get(), 1), kMaxSide);
    frame.height = std::min(std::max(height_->get(), 1), kMaxSide);
    const double rate = std::min(std::max(rate_->get(), kMinRate), kMaxRate);
    const std::size_t bytes =
        static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height);
    frame.pixels =
        std::make_shared<nb::MemoryPool<>::Handle>(nb::globalMemoryPool().acquire(bytes));
    // A gradient that moves by four grey levels a frame.
    char* pixels = frame.pixels->data();
    const unsigned shift = static_cast<unsigned>(frame.index * 4);
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            pixels[static_cast<std::size_t>(y) * frame.width + x] =
                static_cast<char>((static_cast<unsigned>(x + y) + shift) & 0xffu);
        }
    }
    // One turn every four seconds about a tilted axis.
    const double angle =
        std::fmod(static_cast<double>(frame.index) * 2 * kPi / (4 * rate), 2 * kPi);
    const double norm = std::sqrt(0.2 * 0.2 + 0.3 * 0.3 + 1.0);
    frame.rotation = Vec3(0.2 / norm * angle, 0.3 / norm * angle, 1.0 / norm * angle);
    frame.timestampUs = nb::timestamp_us();
    out_->send(nb::makeMessage(std::move(frame)));
    ++sent_;
}

// --- Rotator ----------------------------------------------------------------------------

Rotator::Rotator() {
    addPort(*this, "frames",
            std::make_unique<nb::TypedInput<Frame>>(
                [this](const std::shared_ptr<nb::Message<Frame>>& msg) { rotate(msg->payload()); },
                "frames whose rotation is applied"),
            &nb::NodeBase::addInput);
    auto out = std::make_unique<nb::TypedOutput<Pose>>();
    out_ = out.get();
    addOutput("poses", std::move(out));
}

void Rotator::rotate(const Frame& frame) {
    const auto matrix = nb::math::rodrigues(frame.rotation);
    Pose pose;
    pose.index = frame.index;
    pose.timestampUs = frame.timestampUs;
    for (int corner = 0; corner < 8; ++corner) {
        const double p[3] = {corner & 1 ? 0.5 : -0.5, corner & 2 ? 0.5 : -0.5,
                             corner & 4 ? 0.5 : -0.5};
        Vec3 rotated;
        for (int i = 0; i < 3; ++i) {
            rotated(i, 0) = matrix(i, 0) * p[0] + matrix(i, 1) * p[1] + matrix(i, 2) * p[2];
        }
        pose.corners[static_cast<std::size_t>(corner)] = rotated;
    }
    const auto back = nb::math::rodrigues(matrix);
    pose.angleDeg =
        std::sqrt(back(0, 0) * back(0, 0) + back(1, 0) * back(1, 0) + back(2, 0) * back(2, 0)) *
        180.0 / kPi;
    if (frame.pixels && frame.width > 0) {
        // The first row's mean, to show that the buffer travelled with the message.
        unsigned long sum = 0;
        const auto* row = reinterpret_cast<const unsigned char*>(frame.pixels->data());
        for (int x = 0; x < frame.width; ++x)
            sum += row[x];
        pose.meanPixel = static_cast<unsigned>(sum / static_cast<unsigned long>(frame.width));
    }
    out_->send(nb::makeMessage(std::move(pose)));
}

// --- Reporter ---------------------------------------------------------------------------

Reporter::Reporter(std::ostream* out) : out_(out != nullptr ? out : &std::cout) {
    interval_ = nb::addTypedProperty(*this, "interval", 1.0,
                                     "seconds between progress lines; read at start",
                                     nb::range(kMinInterval, kMaxInterval));
    label_ = nb::addTypedProperty<std::string>(
        *this, "label", "", "put in front of each line; empty: the node's name",
        nb::Descriptor<std::string>().changeableWhileRunning());
    delay_ = nb::addTypedProperty(*this, "delay", 0.0, "milliseconds spent on each pose",
                                  nb::range(0.0, kMaxDelay).changeableWhileRunning());
    addPort(*this, "poses",
            std::make_unique<nb::TypedInput<Pose>>(
                [this](const std::shared_ptr<nb::Message<Pose>>& msg) { receive(msg->payload()); },
                "poses to measure"),
            &nb::NodeBase::addInput);
    setStartCallback([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        intervalUs_ = static_cast<long long>(
            std::min(std::max(interval_->get(), kMinInterval), kMaxInterval) * 1e6);
        received_ = lines_ = latencyCount_ = 0;
        latencySumUs_ = 0;
        lastLineUs_ = nb::timestamp_us();
        fps_.reset();
        return true;
    });
}

std::uint64_t Reporter::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::uint64_t Reporter::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string Reporter::progressLine(const std::string& label, std::uint64_t frames, float fps,
                                   long long latencyUs, double angleDeg) {
    std::ostringstream line;
    line << "[" << label << "] frames " << nb::numToStr(static_cast<int>(frames), 6) << "  fps "
         << std::fixed << std::setprecision(1) << std::setw(6) << fps << "  latency "
         << nb::numToStr(static_cast<int>(latencyUs), 5) << " us  angle " << std::setw(5)
         << angleDeg << " deg";
    return line.str();
}

void Reporter::receive(const Pose& pose) {
    // After the latency is taken, so that it shows how late each pose arrived.
    struct Delay {
        double ms;
        ~Delay() {
            if (ms > 0)
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        }
    } delay{std::min(std::max(delay_->get(), 0.0), kMaxDelay)};
    const long long now = nb::timestamp_us();
    const float fps = fps_.trigger();
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    latencySumUs_ += now - pose.timestampUs;
    ++latencyCount_;
    if (now - lastLineUs_ < intervalUs_)
        return;
    const long long latency = latencySumUs_ / static_cast<long long>(latencyCount_);
    // The name is read at each line: a node may be renamed or moved while it runs.
    std::string label = label_->get();
    if (label.empty())
        label = name().empty() ? "reporter" : name();
    *out_ << progressLine(label, received_, fps, latency, pose.angleDeg) << std::endl;
    ++lines_;
    lastLineUs_ = now;
    latencySumUs_ = 0;
    latencyCount_ = 0;
}

// --- Pipeline ---------------------------------------------------------------------------

Pipeline::Pipeline(nb::NodeRegistry& registry) {
    duration_ = nb::addTypedProperty(*this, "duration", 3.0, "seconds to run; 0 runs until Ctrl-C",
                                     nb::range(0.0, kMaxDuration));
    addNode("source", registry.createNodeInstance(kSourceType));
    addNode("queue", registry.createNodeInstance(kQueueType));
    addNode("rotate", registry.createNodeInstance(kRotatorType));
    addNode("sink", registry.createNodeInstance(kReporterType));
    // A live picture drops the oldest frame rather than fall behind.
    nodes().at("queue")->properties().at("policy")->valueBase()->fromString("drop-oldest");
    connections_.emplace_back(nb::connect(this, "source.frames", this, "queue.in"));
    connections_.emplace_back(nb::connect(this, "queue.out", this, "rotate.frames"));
    connections_.emplace_back(nb::connect(this, "rotate.poses", this, "sink.poses"));
    // The config file holds the root's properties, and reads them back by their whole key
    // from the top level: so the published names carry no dot ("source_rate"). On the
    // command line the children's own options ("--source.rate") reach the same values.
    publishChildProperties("source", "source_", {"rate", "width", "height"});
    publishChildProperties("sink", "sink_", {"interval", "label"});
}

void registerPipelineNodes(nb::NodeRegistry& registry) {
    registry.registerNode(kSourceType, std::make_unique<nb::DefaultNodeFactory<FrameSource>>());
    registry.registerNode(kRotatorType, std::make_unique<nb::DefaultNodeFactory<Rotator>>());
    registry.registerNode(kReporterType, std::make_unique<nb::DefaultNodeFactory<Reporter>>());
    nb::registerQueue<Frame>(registry, kQueueType);
    registry.registerNode(kPipelineType, std::make_unique<FunctionFactory>([&registry] {
                              return std::make_unique<Pipeline>(registry);
                          }));
}

}  // namespace pipeline
