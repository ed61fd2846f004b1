// The example pipeline's nodes, one at a time and together.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "pipeline_nodes.hpp"

namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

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

TEST(FrameSource, RunsAtItsRateWhileStartedAndRefusesBadSettings) {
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

    pipeline::FrameSource bad;
    bad.property("rate")->valueBase()->fromString("0");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bad.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": rate must be above 0, not 0\n");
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
    EXPECT_NE(lines.str().find("[pipeline] frames 0000"), std::string::npos);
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

}  // namespace
