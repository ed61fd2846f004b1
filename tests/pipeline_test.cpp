// The example pipeline's nodes, one at a time and together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nb/pipeline.hpp>
#include <nb/queue.hpp>

#include "pipeline_nodes.hpp"
#include "support.hpp"
#include "watchdog.hpp"

namespace {

using namespace std::chrono_literals;

using test::eventually;

nb::NodeRegistry& registry() {
    static nb::NodeRegistry* r = [] {
        auto* made = new nb::NodeRegistry;
        pipeline::registerPipelineNodes(*made);
        return made;
    }();
    return *r;
}

TEST(PipelineNodes, AreMadeByTypeName) {
    for (const char* type : {pipeline::kSourceType, pipeline::kRotatorType, pipeline::kReporterType,
                             pipeline::kPipelineType}) {
        EXPECT_NE(registry().createNodeInstance(type), nullptr) << type;
    }
}

// The same types as a node library loaded at run time: each one from that library, and the
// whole pipeline made from it runs.
TEST(PipelineNodes, AreANodeLibraryToo) {
    nb::NodeRegistry loaded;
    ASSERT_TRUE(nb::loadNodeLibrary(NB_PIPELINE_NODE_LIBRARY, loaded));
    std::string types;
    for (const auto& entry : loaded.factories())
        types += entry.first + (loaded.libraryOf(entry.first) == NB_PIPELINE_NODE_LIBRARY
                                    ? " from the library\n"
                                    : " from elsewhere\n");
    EXPECT_EQ(types,
              "pipeline.FrameQueue from the library\n"
              "pipeline.FrameSource from the library\npipeline.Pipeline from the library\n"
              "pipeline.Reporter from the library\npipeline.Rotator from the library\n");

    auto root = loaded.createNodeInstance(pipeline::kPipelineType);
    EXPECT_EQ(root->node("source")->typeName(), pipeline::kSourceType);
    root->property("sink_interval")->valueBase()->fromString("100");  // no lines in tests
    const nb::InputBase* poses = root->node("sink")->input("poses");
    ASSERT_TRUE(root->start());
    EXPECT_TRUE(eventually([&] { return poses->messageCount() >= 10; }));
    root->deinit();
}

TEST(FrameSource, SendsGradientFramesFromThePool) {
    pipeline::FrameSource source;
    nb::TypedInput<pipeline::Frame> input;
    nb::ScopedConnection c(nb::connect(source.output("frames"), &input));
    source.property("width")->valueBase()->fromString("8");
    source.property("height")->valueBase()->fromString("2");
    source.produce();
    source.produce();
    auto frame = input.latest();
    ASSERT_NE(frame, nullptr);
    const auto& f = frame->payload();
    EXPECT_EQ(f.index, 1u);
    EXPECT_GT(f.timestampUs, 0);
    ASSERT_NE(f.pixels, nullptr);
    ASSERT_GE(f.pixels->size(), 16u);
    // Row 1, column 3 of the second frame: (3 + 1 + 4) grey levels.
    EXPECT_EQ(static_cast<unsigned char>(f.pixels->data()[8 + 3]), 8u);
}

TEST(FrameSource, RunsAtItsRateWhileStarted) {
    pipeline::FrameSource source;
    nb::TypedInput<pipeline::Frame> input;
    nb::ScopedConnection c(nb::connect(source.output("frames"), &input));
    source.property("rate")->valueBase()->fromString("200");
    ASSERT_TRUE(source.start());
    EXPECT_TRUE(eventually([&] { return input.messageCount() >= 20; }));
    source.stop();
    const auto sent = source.framesSent();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.framesSent(), sent);  // the thread ended with stop
}

// Every setting is checked at start: a value outside its range is refused with one line
// naming the property, the value and the range; the edges of each range are accepted.
// Their descriptors refuse a setting out of range when it is set, and keep the value.
TEST(PipelineNodes, RefuseSettingsOutOfRange) {
    struct Case {
        const char* type;
        const char* property;
        const char* value;
        bool refused;
    };
    const Case cases[] = {
        {pipeline::kSourceType, "rate", "0", true},
        {pipeline::kSourceType, "rate", "-5", true},
        {pipeline::kSourceType, "rate", "0.001", true},
        {pipeline::kSourceType, "rate", "1e-300", true},
        {pipeline::kSourceType, "rate", "inf", true},
        {pipeline::kSourceType, "rate", "nan", true},
        {pipeline::kSourceType, "rate", "1000.5", true},
        {pipeline::kSourceType, "rate", "0.01", false},
        {pipeline::kSourceType, "rate", "1000", false},
        {pipeline::kSourceType, "width", "0", true},
        {pipeline::kSourceType, "width", "2147483647", true},
        {pipeline::kSourceType, "height", "-1", true},
        {pipeline::kSourceType, "height", "8193", true},
        {pipeline::kSourceType, "width", "8192", false},
        {pipeline::kSourceType, "height", "1", false},
        {pipeline::kReporterType, "interval", "0", true},
        {pipeline::kReporterType, "interval", "inf", true},
        {pipeline::kReporterType, "interval", "nan", true},
        {pipeline::kReporterType, "interval", "0.01", false},
        {pipeline::kReporterType, "interval", "3600", false},
        {pipeline::kReporterType, "delay", "-1", true},
        {pipeline::kReporterType, "delay", "1001", true},
        {pipeline::kReporterType, "delay", "nan", true},
        {pipeline::kReporterType, "delay", "1000", false},
        {pipeline::kPipelineType, "duration", "-1", true},
        {pipeline::kPipelineType, "duration", "inf", true},
        {pipeline::kPipelineType, "duration", "nan", true},
        {pipeline::kPipelineType, "duration", "1e300", true},
        {pipeline::kPipelineType, "duration", "0", false},
        {pipeline::kPipelineType, "duration", "1000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.property + " " + c.value);
        auto node = registry().createNodeInstance(c.type);
        nb::ValueBase* value = node->property(c.property)->valueBase();
        const std::string before = value->toString();
        if (!c.refused) {
            EXPECT_NO_THROW(value->fromString(c.value));
            continue;
        }
        const std::string name = c.property;
        const std::string allowed = name == "rate"       ? "0.01 to 1000"
                                    : name == "interval" ? "0.01 to 3600"
                                    : name == "delay"    ? "0 to 1000"
                                    : name == "duration" ? "0 to 1000000"
                                                         : "1 to 8192";
        try {
            value->fromString(c.value);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "property " + name + ": \"" + c.value +
                                                 "\" is not allowed (" + allowed + ")");
        }
        EXPECT_EQ(value->toString(), before);
    }
}

// A rate changed while it runs sets the pace from the next frame on, also during a wait
// that the old rate made long.
TEST(FrameSource, ARateChangedWhileRunningTakesEffectAtTheNextFrame) {
    pipeline::FrameSource source;
    source.property("rate")->valueBase()->fromString("0.01");  // a frame every 100 s
    ASSERT_TRUE(source.start());
    EXPECT_TRUE(eventually([&] { return source.framesSent() == 1; }));
    EXPECT_EQ(source.requestChange("rate", "500"), "");
    EXPECT_TRUE(eventually([&] { return source.framesSent() >= 10; }));
    EXPECT_EQ(source.requestChange("rate", "5000"),
              "property rate: \"5000\" is not allowed (0.01 to 1000)");
    source.stop();
}

// The pacing wait between two frames ends with stop, however low the rate.
TEST(FrameSource, StopsAtOnceBetweenSlowFrames) {
    pipeline::FrameSource source;
    source.property("rate")->valueBase()->fromString("0.01");  // a frame every 100 s
    ASSERT_TRUE(source.start());
    EXPECT_TRUE(eventually([&] { return source.framesSent() == 1; }));
    test::Watchdog watchdog("stop between two frames", std::chrono::seconds(30));
    source.stop();
    EXPECT_FALSE(source.sending());
}

// What the thread throws is reported in one line and ends the sending, never the process.
TEST(FrameSource, ReportsWhatItsThreadThrowsAndStopsSending) {
    struct Case {
        const char* what;
        std::function<void(pipeline::FrameSource&, std::atomic<bool>& throwInt)> breakIt;
        const char* line;
    };
    const Case cases[] = {
        {"a subscriber that throws what is no std::exception",
         [](pipeline::FrameSource&, std::atomic<bool>& throwInt) { throwInt = true; },
         "stopped sending: unknown exception\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Watchdog watchdog(c.what);
        pipeline::FrameSource source;
        std::atomic<bool> throwInt{false};
        nb::TypedInput<pipeline::Frame> input(
            [&](const std::shared_ptr<nb::Message<pipeline::Frame>>&) {
                if (throwInt)
                    throw 42;
            });
        nb::ScopedConnection connection(nb::connect(source.output("frames"), &input));
        source.property("rate")->valueBase()->fromString("500");
        ASSERT_TRUE(source.start());
        EXPECT_TRUE(eventually([&] { return source.framesSent() >= 3; }));
        testing::internal::CaptureStderr();
        c.breakIt(source, throwInt);
        EXPECT_TRUE(eventually([&] { return !source.sending(); }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        const auto sent = source.framesSent();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(source.framesSent(), sent);
        source.stop();
        EXPECT_EQ(source.state(), nb::NodeBase::Idle);
    }
}

TEST(Rotator, TurnsTheCubeByTheFrameRotation) {
    pipeline::Rotator rotator;
    nb::TypedOutput<pipeline::Frame> frames;
    nb::TypedInput<pipeline::Pose> poses;
    nb::ScopedConnection in(nb::connect(&frames, rotator.input("frames")));
    nb::ScopedConnection out(nb::connect(rotator.output("poses"), &poses));

    pipeline::Frame frame;
    frame.index = 7;
    frame.rotation = pipeline::Vec3(0.0, 0.0, M_PI / 2);  // a quarter turn about z
    frames.send(nb::makeMessage(frame));
    auto pose = poses.latest();
    ASSERT_NE(pose, nullptr);
    EXPECT_EQ(pose->payload().index, 7u);
    EXPECT_NEAR(pose->payload().angleDeg, 90.0, 1e-9);
    // Corner 1 is (0.5, -0.5, -0.5); a quarter turn about z takes it to (0.5, 0.5, -0.5).
    const auto& c = pose->payload().corners[1];
    EXPECT_NEAR(c(0, 0), 0.5, 1e-12);
    EXPECT_NEAR(c(1, 0), 0.5, 1e-12);
    EXPECT_NEAR(c(2, 0), -0.5, 1e-12);
}

TEST(Reporter, WritesOneLinePerIntervalWithPaddedFigures) {
    EXPECT_EQ(pipeline::Reporter::progressLine("cam", 42, 29.96f, 123, 90.0),
              "[cam] frames 000042  fps   30.0  latency 00123 us  angle  90.0 deg");

    std::ostringstream lines;
    pipeline::Reporter reporter(&lines);
    reporter.property("interval")->valueBase()->fromString("0.05");
    nb::TypedOutput<pipeline::Pose> poses;
    nb::ScopedConnection c(nb::connect(&poses, reporter.input("poses")));
    ASSERT_TRUE(reporter.start());
    for (int i = 0; i < 40; ++i) {
        pipeline::Pose pose;
        pose.timestampUs = nb::timestamp_us();
        poses.send(nb::makeMessage(pose));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(reporter.received(), 40u);
    EXPECT_GE(reporter.lines(), 1u);
    EXPECT_NE(lines.str().find("[reporter] frames 0000"), std::string::npos);
}

// Each line says which reporter wrote it: its label, else its name in the tree.
TEST(Reporter, PutsItsLabelOrElseItsNameInFrontOfEachLine) {
    struct Case {
        const char* name;
        const char* label;  // nullptr: the default
        const char* prefix;
    };
    for (const Case& c : {Case{"log", nullptr, "[log] frames "}, Case{"log", "", "[log] frames "},
                          Case{"log", "cam", "[cam] frames "}}) {
        SCOPED_TRACE(std::string(c.name) + " / " + (c.label ? c.label : "(default)"));
        std::ostringstream lines;
        nb::NodeBase root;
        root.addNode(c.name, std::make_unique<pipeline::Reporter>(&lines));
        nb::NodeBase* reporter = root.node(c.name);
        reporter->property("interval")->valueBase()->fromString("0.01");
        if (c.label != nullptr)
            reporter->property("label")->valueBase()->fromString(c.label);
        nb::TypedOutput<pipeline::Pose> poses;
        nb::ScopedConnection connection(nb::connect(&poses, reporter->input("poses")));
        ASSERT_TRUE(root.start());
        EXPECT_TRUE(eventually([&] {
            pipeline::Pose pose;
            pose.timestampUs = nb::timestamp_us();
            poses.send(nb::makeMessage(pose));
            return static_cast<pipeline::Reporter*>(reporter)->lines() > 0;
        }));
        root.deinit();
        EXPECT_EQ(lines.str().rfind(c.prefix, 0), 0u) << lines.str();
    }
}

TEST(Pipeline, FlowsFromSourceToSinkAndPublishesItsSettings) {
    auto root = registry().createNodeInstance(pipeline::kPipelineType);
    root->property("source_rate")->valueBase()->fromString("100");
    EXPECT_EQ(root->node("source")->property("rate")->valueBase()->toString(), "100");
    EXPECT_EQ(root->properties().count("sink_interval"), 1u);

    auto* sink = static_cast<pipeline::Reporter*>(root->node("sink"));
    root->property("sink_interval")->valueBase()->fromString("100");  // no lines in tests
    ASSERT_TRUE(root->start());
    EXPECT_TRUE(eventually([&] { return sink->received() >= 10; }));
    root->deinit();
    EXPECT_EQ(root->state(), nb::NodeBase::Uninitialized);
}

// A sink slower than the source: the queue in front of it drops the oldest frames, the
// source keeps its rate, and every frame is accounted for.
TEST(Pipeline, ASlowSinkLosesFramesNotTheSourceRate) {
    test::Watchdog watchdog("a slow sink");
    auto root = registry().createNodeInstance(pipeline::kPipelineType);
    root->property("source_rate")->valueBase()->fromString("200");
    root->property("sink_interval")->valueBase()->fromString("100");  // no lines in tests
    root->node("sink")->property("delay")->valueBase()->fromString("20");
    auto* source = static_cast<pipeline::FrameSource*>(root->node("source"));
    auto* queue = static_cast<nb::QueueBase*>(root->node("queue"));
    auto* sink = static_cast<pipeline::Reporter*>(root->node("sink"));
    ASSERT_TRUE(root->start());
    // 200 frames a second against 50 taken: far more frames made than the sink took.
    EXPECT_TRUE(eventually([&] { return source->framesSent() >= 100; }));
    EXPECT_GT(queue->dropped(), 0u);
    EXPECT_LT(sink->received(), source->framesSent() / 2);
    root->stop();
    // Stopped in name order: the queue before the source, which sends into a stopped queue
    // until it stops in turn; every frame it sent is counted once.
    EXPECT_EQ(queue->received(), source->framesSent());
    EXPECT_EQ(queue->received(), queue->sent() + queue->dropped());
    EXPECT_EQ(queue->sent(), sink->received());
    root->deinit();
}

// The example's description, passed as text rather than as its path, as a user may.
TEST(Pipeline, ItsDescriptionBuildsFromTheTextAsFromTheFile) {
    std::ifstream file(NB_PIPELINE_DESCRIPTION);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GT(text.size(), 255u);
    EXPECT_FALSE(nb::namesPipelineFile(text));
    auto fromText = nb::buildPipeline(text, registry());
    auto fromFile = nb::buildPipelineFromFile(NB_PIPELINE_DESCRIPTION, registry());
    EXPECT_EQ(nb::describePipeline(*fromText), nb::describePipeline(*fromFile));
    EXPECT_EQ(fromText->nodes().size(), 4u);
}

}  // namespace
