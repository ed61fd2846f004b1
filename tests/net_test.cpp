// The bridge over ZeroMQ: codecs and the frame check, the nodes' settings and lifecycle,
// and messages between processes over ipc and tcp loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include <gtest/gtest.h>
#include <nb/net.hpp>
#include <nb/plugin.hpp>
#include <nb/stats.hpp>
#include <nb/timing.hpp>

#include "frame_codec.hpp"
#include "net_message.hpp"
#include "support.hpp"
#include "watchdog.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = nb::net;

// Generous: sanitizer builds on a loaded machine are many times slower than usual.
constexpr auto kBound = 60s;

// Waits until `done` holds, polling; whether it did within `bound`.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Plain {
    std::int32_t a;
    float b;
    char c[3];
    bool operator==(const Plain& o) const {
        return a == o.a && b == o.b && std::memcmp(c, o.c, sizeof c) == 0;
    }
};

}  // namespace

NB_DECLARE_TYPE_NAME(Plain);
template <>
struct nb::TypeName<std::vector<float>> {
    static std::string name() { return "std::vector<float>"; }
};

namespace {

// The payload that `Codec<T>` makes of `value`.
template <typename T>
std::string encoded(const T& value, std::shared_ptr<const void> keepAlive = nullptr) {
    net::Encoder out(std::move(keepAlive));
    net::Codec<T>::encode(value, out);
    EXPECT_EQ(out.bytes().size(), out.size());
    return out.bytes();
}

// A whole frame: the head for `typeName`, then `payload` split into parts at `cuts`.
std::vector<std::string> frame(const std::string& typeName, const std::string& payload,
                               std::uint32_t version = 1, std::uint64_t announced = ~0ull,
                               std::vector<std::size_t> cuts = {}, std::uint64_t sequence = 0,
                               const std::string& topic = "") {
    const std::uint64_t size = announced == ~0ull ? payload.size() : announced;
    std::vector<std::string> parts{net::frameHead(topic, typeName, version, 7, sequence, size)};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        parts.back() += payload.substr(at, cut - at);
        parts.emplace_back();
        at = cut;
    }
    parts.back() += payload.substr(at);
    return parts;
}

// `parts` as a peer of the bridge's first layout sends them: format byte 1, and no origin
// time at the end of the head.
std::vector<std::string> firstLayout(std::vector<std::string> parts,
                                     const std::string& topic = "") {
    std::string& head = parts[0];
    const std::size_t nameSize = static_cast<unsigned char>(head[topic.size() + 5]);
    const std::size_t originAt = topic.size() + 6 + nameSize + 28;
    head[topic.size() + 4] = '\x01';
    head.erase(originAt, 8);
    return parts;
}

// A whole frame of `typeName` carrying what `out` encoded, its lent blocks as parts of
// their own.
std::vector<std::string> frameOf(const net::Encoder& out,
                                 const std::string& typeName = "pipeline::Frame") {
    std::vector<std::size_t> cuts;
    for (const auto& block : out.blocks()) {
        std::size_t at = block.offset;
        for (const auto& before : out.blocks()) {
            if (&before == &block)
                break;
            at += before.size;
        }
        cuts.push_back(at);
        cuts.push_back(at + block.size);
    }
    return frame(typeName, out.bytes(), 1, ~0ull, cuts);
}

template <typename T>
net::FrameFault check(const std::vector<std::string>& parts, std::shared_ptr<nb::MessageBase>* out,
                      std::string* detail = nullptr) {
    std::vector<net::Decoder::Piece> pieces;
    for (const auto& part : parts)
        pieces.push_back({part.data(), part.size()});
    net::FrameHeader header;
    std::shared_ptr<nb::MessageBase> message;
    std::string why;
    const net::FrameFault fault = net::checkFrame(
        pieces.data(), pieces.size(), nb::TypeName<T>::name(), net::Codec<T>::version,
        &net::detail::decodeMessage<T>, header, message, why);
    if (out != nullptr)
        *out = message;
    if (detail != nullptr)
        *detail = why;
    EXPECT_EQ(fault == net::FrameFault::None, message != nullptr) << why;
    return fault;
}

// Decodes a frame of `T` made of `parts`; the value, or a failure naming the fault.
template <typename T>
T roundTrip(const T& value) {
    std::shared_ptr<nb::MessageBase> message;
    const auto fault = check<T>(frame(nb::TypeName<T>::name(), encoded(value)), &message);
    EXPECT_EQ(fault, net::FrameFault::None) << net::toText(fault);
    if (message == nullptr)
        return T{};
    return static_cast<nb::Message<T>&>(*message).payload();
}

// --- codecs -----------------------------------------------------------------------------

TEST(NetCodec, BuiltInCodecsRoundTrip) {
    EXPECT_EQ(roundTrip(-123456), -123456);
    EXPECT_EQ(roundTrip(2.5e300), 2.5e300);
    EXPECT_EQ(roundTrip(true), true);
    EXPECT_EQ(roundTrip(false), false);
    EXPECT_EQ(roundTrip(Plain{7, 1.5f, {'x', 'y', 'z'}}), (Plain{7, 1.5f, {'x', 'y', 'z'}}));
    for (const std::string& text : {std::string(), std::string("hello"),
                                    std::string("with\0zero", 9), test::netMessage(3, 100000)}) {
        EXPECT_EQ(roundTrip(text), text) << text.size() << " bytes";
    }
    for (std::size_t n : {0, 1, 5000}) {
        std::vector<float> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = static_cast<float>(i) * 0.5f;
        EXPECT_EQ(roundTrip(values), values) << n << " elements";
    }
}

TEST(NetCodec, LendsLargeBlocksWithoutACopyAndCopiesSmallOnes) {
    auto message = nb::makeMessage(test::netMessage(1, 3 * net::Encoder::kLendThreshold));
    const std::string& big = message->payload();
    net::Encoder out(message);
    net::Codec<std::string>::encode(big, out);
    ASSERT_EQ(out.blocks().size(), 1u);
    EXPECT_EQ(out.blocks()[0].data, big.data());  // the message's own bytes
    EXPECT_EQ(out.blocks()[0].owner, message);    // kept alive by the message
    EXPECT_TRUE(out.copied().empty());
    EXPECT_EQ(out.bytes(), big);

    // Without an owner, or below the threshold, a lent block is copied.
    net::Encoder alone;
    net::Codec<std::string>::encode(big, alone);
    EXPECT_TRUE(alone.blocks().empty());
    EXPECT_EQ(alone.copied(), big);
    net::Encoder small(message);
    small.lend("abc", 3, message);
    EXPECT_TRUE(small.blocks().empty());

    // Copied bytes around lent ones keep their order.
    net::Encoder mixed(message);
    mixed.append("<", 1);
    mixed.lend(big.data(), big.size(), message);
    mixed.append(">", 1);
    ASSERT_EQ(mixed.blocks().size(), 1u);
    EXPECT_EQ(mixed.blocks()[0].offset, 1u);
    EXPECT_EQ(mixed.bytes(), "<" + big + ">");
    mixed.reset();
    EXPECT_EQ(mixed.size(), 0u);
    EXPECT_EQ(mixed.keepAlive(), nullptr);
}

TEST(NetCodec, DecoderReadsAcrossPiecesAndRefusesToReadPastTheEnd) {
    const std::string a = "ab", b = "", c = "cdef";
    const net::Decoder::Piece pieces[] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), 4}};
    net::Decoder in(pieces, 3);
    char got[5] = {};
    in.read(got, 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    EXPECT_EQ(in.remaining(), 3u);
    EXPECT_THROW(in.finish(), net::DecodeError);
    EXPECT_THROW(in.read(got, 4), net::DecodeError);
    EXPECT_EQ(in.remaining(), 3u);  // a refused read reads nothing
    in.read(got, 3);
    EXPECT_EQ(std::string(got, 3), "def");
    EXPECT_NO_THROW(in.finish());
}

// --- the frame check --------------------------------------------------------------------

struct FrameCase {
    const char* what;
    std::vector<std::string> parts;
    net::FrameFault fault;
};

// Frames for a subscriber of int, good and bad, each bad one with the fault it shows.
std::vector<FrameCase> intFrames() {
    using F = net::FrameFault;
    const std::string i32 = encoded(std::int32_t{42});
    const std::string name = nb::TypeName<int>::name();
    std::string cutShort = net::frameHead("", name, 1, 7, 0, 4);
    cutShort.resize(cutShort.size() - 3);
    std::string otherMagic = frame(name, i32)[0];
    otherMagic[1] ^= 0x20;
    std::string otherFormat = frame(name, i32)[0];
    otherFormat[4] = '\x03';
    std::string firstCutShort = firstLayout({net::frameHead("", name, 1, 7, 0, 4)})[0];
    firstCutShort.resize(firstCutShort.size() - 3);
    return {
        {"a good frame", frame(name, i32), F::None},
        {"a good frame in pieces", frame(name, i32, 1, ~0ull, {1, 1, 3}), F::None},
        {"a good frame of the first layout", firstLayout(frame(name, i32, 1, ~0ull, {2})), F::None},
        {"no parts", {}, F::Garbage},
        {"an empty part", {""}, F::Garbage},
        {"no zero byte", {"just some text"}, F::Garbage},
        {"a topic alone", {std::string("t\0", 2)}, F::Garbage},
        {"another magic", {otherMagic}, F::Garbage},
        {"another format", {otherFormat}, F::Garbage},
        {"a header cut short", {cutShort}, F::Garbage},
        {"a header of the first layout cut short", {firstCutShort}, F::Garbage},
        {"another type", frame("float", i32), F::OtherType},
        {"another version", frame(name, i32, 2), F::OtherVersion},
        {"fewer bytes than announced", frame(name, i32, 1, 6), F::Truncated},
        {"more bytes than announced", frame(name, i32 + "xy", 1, 4), F::Oversized},
        {"fewer bytes than the codec reads", frame(name, "ab"), F::Truncated},
        {"more bytes than the codec reads", frame(name, i32 + "xy"), F::Oversized},
    };
}

TEST(NetFrame, EveryKindOfFaultIsFoundAndNamed) {
    using F = net::FrameFault;
    const std::string name = nb::TypeName<int>::name();
    for (const FrameCase& c : intFrames()) {
        std::string detail;
        EXPECT_EQ(check<int>(c.parts, nullptr, &detail), c.fault) << c.what;
        EXPECT_EQ(detail.empty(), c.fault == F::None) << c.what << ": " << detail;
    }
    EXPECT_STREQ(net::toText(F::Truncated), "truncated payload");

    // What a codec refuses.
    EXPECT_EQ(check<bool>(frame("bool", std::string(1, '\2')), nullptr), F::BadPayload);
    EXPECT_EQ(check<std::vector<float>>(frame(nb::TypeName<std::vector<float>>::name(), "abcdef"),
                                        nullptr),
              F::BadPayload);
    // The head refuses what it cannot carry.
    EXPECT_THROW(net::frameHead(std::string("a\0b", 3), name, 1, 0, 0, 0), std::invalid_argument);
    EXPECT_THROW(net::frameHead("", std::string(300, 'x'), 1, 0, 0, 0), std::invalid_argument);
}

TEST(NetFrame, APeersBytesArePrintedEscapedAndCut) {
    struct Case {
        std::string bytes;
        std::string printed;
    };
    const std::string longName(net::kMaxPrintedBytes + 50, 'n');
    const std::vector<Case> cases = {
        {"", ""},
        {"pipeline::Frame", "pipeline::Frame"},
        {"float\nsub: rejected a frame", "float\\nsub: rejected a frame"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
        // A backslash of the peer's own cannot pass for an escape.
        {"back\\nslash", "back\\\\nslash"},
        {longName, std::string(net::kMaxPrintedBytes, 'n') + "... (178 bytes)"},
        // Cut by the bytes shown, not by what they become.
        {std::string(200, '\n'),
         [] {
             std::string out;
             for (std::size_t i = 0; i < net::kMaxPrintedBytes; ++i)
                 out += "\\n";
             return out + "... (200 bytes)";
         }()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(net::printable(c.bytes), c.printed) << c.printed;
}

// --- nodes: settings, registration, lifecycle -------------------------------------------

// Collects what reaches an input of `T`, from the subscriber's thread.
template <typename T>
struct Collector {
    std::mutex mutex;
    std::vector<T> values;
    std::function<void(const T&)> onValue;  // set before the first message
    nb::TypedInput<T> input{[this](const std::shared_ptr<nb::Message<T>>& msg) {
        if (onValue)
            onValue(msg->payload());
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(msg->payload());
    }};
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
};

template <typename Node>
void set(Node& node, const std::string& name, const std::string& value) {
    node.property(name)->valueBase()->fromString(value);
}

TEST(NetNodes, StartFailsWithALineNamingTheNodeAndTheEndpoint) {
    test::Watchdog watchdog("bad settings");
    test::TempDir dir;
    const std::string longPath = "ipc://" + dir.str() + "/" + std::string(200, 'x');
    struct Case {
        const char* property;
        std::string value;
        std::string error;  // expected in the line after the node's name
        bool connectOnly = false;
    };
    const std::string port = ": the port must be a number from 1 to 65535, not ";
    const std::vector<Case> cases = {
        {"endpoint", "", "no endpoint set"},
        {"endpoint", "nonsense", "nonsense"},
        {"endpoint", "tcp://127.0.0.1:notaport", "tcp://127.0.0.1:notaport"},
        {"endpoint", "udp://127.0.0.1:5555", "udp://127.0.0.1:5555"},
        {"endpoint", longPath, longPath},
        {"topic", std::string("a\0b", 3), "zero byte"},
        // Ports ZeroMQ would cut to 16 bits, or read up to the first non-digit.
        {"endpoint", "tcp://127.0.0.1:99999", "tcp://127.0.0.1:99999" + port + "\"99999\""},
        {"endpoint", "tcp://127.0.0.1:-1", "tcp://127.0.0.1:-1" + port + "\"-1\""},
        {"endpoint", "tcp://127.0.0.1:131073", "tcp://127.0.0.1:131073" + port + "\"131073\""},
        {"endpoint", "tcp://127.0.0.1:0", port + "\"0\""},
        {"endpoint", "tcp://127.0.0.1:5555x", port + "\"5555x\""},
        {"endpoint", "tcp://[::1]:70000", port + "\"70000\""},
        {"endpoint", "tcp://127.0.0.1:*", "a port of * is for binding only", true},
        {"endpoint", "tcp://127.0.0.1:0;127.0.0.1:99999", port + "\"99999\"", true},
    };
    for (bool bind : {true, false}) {
        for (const Case& c : cases) {
            if (c.connectOnly && bind)
                continue;
            net::Publisher<int> publisher;
            net::Subscriber<int> subscriber;
            publisher.setName("pub");
            subscriber.setName("sub");
            for (nb::NodeBase* node : {static_cast<nb::NodeBase*>(&publisher),
                                       static_cast<nb::NodeBase*>(&subscriber)}) {
                const std::string name = node == &publisher ? "pub" : "sub";
                set(*node, "bind", bind ? "true" : "false");
                if (std::string(c.property) != "endpoint")
                    set(*node, "endpoint", "ipc://" + dir.str() + "/ok");
                node->property(c.property)->valueBase()->fromString(c.value);
                testing::internal::CaptureStderr();
                EXPECT_FALSE(node->start()) << name << " " << c.property << "=" << c.value;
                const std::string err = testing::internal::GetCapturedStderr();
                EXPECT_EQ(err.rfind(name + ": ", 0), 0u) << err;
                EXPECT_NE(err.find(c.error), std::string::npos) << err;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
                EXPECT_EQ(node->state(), nb::NodeBase::Starting);
            }
        }
    }
}

// Numbers out of range are the descriptors' to refuse, when they are set, not at start.
TEST(NetNodes, NumbersOutOfRangeAreRefusedWhenSet) {
    const struct {
        const char* property;
        const char* value;
        const char* line;
    } cases[] = {
        {"hwm", "-1", "property sub.hwm: \"-1\" is not allowed (at least 0)"},
        {"linger", "-1", "property sub.linger: \"-1\" is not allowed (0 to 60000)"},
        {"linger", "60001", "property sub.linger: \"60001\" is not allowed (0 to 60000)"},
        {"max_size", "-2", "property sub.max_size: \"-2\" is not allowed (at least -1)"},
    };
    net::Subscriber<int> subscriber;
    subscriber.setName("sub");
    for (const auto& c : cases) {
        nb::ValueBase* value = subscriber.property(c.property)->valueBase();
        const std::string before = value->toString();
        try {
            value->fromString(c.value);
            ADD_FAILURE() << c.property << " took " << c.value;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.line);
        }
        EXPECT_EQ(value->toString(), before);
    }
}

TEST(NetNodes, RegisteredByNameWithTheirPortsAndReadOnlyCounters) {
    nb::NodeRegistry registry;
    net::registerPublisher<std::string>(registry, "test.StringPublisher");
    net::registerSubscriber<std::string>(registry, "test.StringSubscriber");
    auto publisher = registry.createNodeInstance("test.StringPublisher");
    auto subscriber = registry.createNodeInstance("test.StringSubscriber");
    EXPECT_EQ(publisher->input("in")->messageType(), "std::string");
    EXPECT_EQ(subscriber->output("out")->messageType(), "std::string");
    EXPECT_EQ(publisher->property("bind")->valueBase()->toString(), "true");
    EXPECT_EQ(subscriber->property("bind")->valueBase()->toString(), "false");
    for (nb::NodeBase* node : {publisher.get(), subscriber.get()}) {
        EXPECT_EQ(node->property("hwm")->valueBase()->toString(), "1000");
        EXPECT_EQ(node->property("linger")->valueBase()->toString(), "250");
        for (const char* counter : {"sent", "received", "dropped", "rejected"}) {
            EXPECT_EQ(node->property(counter)->valueBase()->toString(), "0");
            EXPECT_THROW(node->property(counter)->valueBase()->fromString("5"),
                         std::invalid_argument)
                << counter;
        }
    }
}

TEST(NetNodes, TheNodeLibraryRegistersTheBuiltInTypesAndVectors) {
    nb::NodeRegistry registry;
    ASSERT_TRUE(nb::loadNodeLibrary(NB_NET_NODE_LIBRARY, registry));
    const std::pair<const char*, const char*> types[] = {
        {"String", "std::string"},
        {"Double", "double"},
        {"FloatVector", "std::vector<float>"},
        {"DoubleVector", "std::vector<double>"},
        {"IntVector", "std::vector<int>"},
        {"Image", "nb::Image"},
    };
    for (const auto& [name, type] : types) {
        auto publisher = registry.createNodeInstance(std::string("net.") + name + "Publisher");
        auto subscriber = registry.createNodeInstance(std::string("net.") + name + "Subscriber");
        ASSERT_TRUE(publisher && subscriber) << name;
        EXPECT_EQ(publisher->input("in")->messageType(), type);
        EXPECT_EQ(subscriber->output("out")->messageType(), type);
    }
}

TEST(NetNodes, PublisherRefusesOtherTypesAndDropsWhileStopped) {
    net::Publisher<int> publisher;
    EXPECT_THROW(publisher.publish(nb::makeMessage(1.5)), std::invalid_argument);
    EXPECT_THROW(publisher.publish(nullptr), std::invalid_argument);
    EXPECT_EQ(publisher.received(), 0u);
    publisher.publish(nb::makeMessage(1));
    EXPECT_EQ(publisher.received(), 1u);
    EXPECT_EQ(publisher.dropped(), 1u);
    EXPECT_EQ(publisher.sent(), 0u);
}

// A codec that refuses some values, to see the publisher count what it cannot encode.
struct Picky {
    int value = 0;
};

}  // namespace

NB_DECLARE_TYPE_NAME(Picky);

template <>
struct nb::net::Codec<Picky> {
    static constexpr std::uint32_t version = 3;
    static void encode(const Picky& p, Encoder& out) {
        if (p.value < 0)
            throw std::invalid_argument("negative");
        out.write(p.value);
    }
    static Picky decode(Decoder& in) { return Picky{in.read<int>()}; }
};

namespace {

TEST(NetNodes, InProcessOverIpcWithAUserCodecAndTopics) {
    test::Watchdog watchdog("in-process publish");
    test::TempDir dir;
    net::Publisher<Picky> publisher;
    net::Subscriber<Picky> subscriber;
    net::Subscriber<Picky> otherTopic;
    Collector<Picky> got, other;
    nb::Connection joint(subscriber.output("out"), &got.input);
    nb::Connection otherJoint(otherTopic.output("out"), &other.input);
    const std::string endpoint = "ipc://" + dir / "picky";
    set(publisher, "endpoint", endpoint);
    set(publisher, "topic", "cam");
    set(subscriber, "endpoint", endpoint);
    set(subscriber, "topic", "cam");
    set(otherTopic, "endpoint", endpoint);
    set(otherTopic, "topic", "ca");  // a prefix of the topic is another topic
    ASSERT_TRUE(publisher.start());
    EXPECT_EQ(publisher.boundEndpoint(), endpoint);
    ASSERT_TRUE(subscriber.start());
    ASSERT_TRUE(otherTopic.start());
    // Until the subscription has arrived, messages are lost: send until one comes through.
    ASSERT_TRUE(waitUntil([&] {
        publisher.publish(nb::makeMessage(Picky{0}));
        return got.count() > 0;
    }));
    const std::uint64_t before = publisher.sent();
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 100; ++i)
        publisher.publish(nb::makeMessage(Picky{i % 10 == 0 ? -i : i}));
    // Messages of the wait above may still be on their way, and the publisher counts those
    // that went before the subscription: wait for the last one rather than for a count.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(got.mutex);
        return !got.values.empty() && got.values.back().value == 99;
    }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(publisher.rejected(), 10u);
    EXPECT_EQ(publisher.sent(), before + 90);
    // One line, however many were refused within the second.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot encode a Picky: negative"), std::string::npos) << err;
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        std::vector<int> values;
        for (std::size_t i = got.values.size() - 90; i < got.values.size(); ++i)
            values.push_back(got.values[i].value);
        std::vector<int> expected;
        for (int i = 1; i <= 100; ++i) {
            if (i % 10 != 0)
                expected.push_back(i);
        }
        EXPECT_EQ(values, expected);
    }
    EXPECT_EQ(subscriber.dropped(), 0u);
    EXPECT_EQ(subscriber.rejected(), 0u);
    EXPECT_EQ(other.count(), 0u);
    EXPECT_EQ(otherTopic.received(), 0u);
    publisher.stop();
    subscriber.stop();
    otherTopic.stop();
    EXPECT_EQ(publisher.boundEndpoint(), "");
}

TEST(NetNodes, StopsPromptlyWithoutAPeer) {
    test::Watchdog watchdog("stops without a peer");
    test::TempDir dir;
    // Nothing listens: both connect, queue what they can, and stop within the linger.
    net::Publisher<std::string> publisher;
    net::Subscriber<std::string> subscriber;
    set(publisher, "bind", "false");
    set(publisher, "endpoint", "ipc://" + dir / "nobody");
    set(subscriber, "endpoint", "tcp://127.0.0.1:1");
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(publisher.start());
        ASSERT_TRUE(subscriber.start());
        for (int i = 0; i < 100; ++i)
            publisher.publish(nb::makeMessage(test::netMessage(i, 20000)));
        // Within the linger (250 ms): the watchdog catches a stop that waits for a peer.
        publisher.stop();
        subscriber.stop();
    }
    // Destroyed while running: the destructors stop.
    auto running = std::make_unique<net::Subscriber<int>>();
    set(*running, "endpoint", "ipc://" + dir / "gone");
    ASSERT_TRUE(running->start());
    running.reset();
}

// A subscriber stopped and started again from inside its own output's subscriber: the run
// that delivered the message ends after it, and only the new run receives and counts.
TEST(NetNodes, ARestartFromInsideItsOwnOutputLeavesOneRunReceiving) {
    test::Watchdog watchdog("restart from inside the output");
    test::TempDir dir;
    net::Publisher<int> publisher;
    net::Subscriber<int> subscriber;
    Collector<int> got;
    nb::Connection joint(subscriber.output("out"), &got.input);
    const std::string endpoint = "ipc://" + dir / "restart";
    set(publisher, "endpoint", endpoint);
    set(subscriber, "endpoint", endpoint);
    // The lifecycle goes from one thread to the next: the test's start has returned before
    // the restart begins, and the restart has returned before the test goes on.
    std::atomic<bool> armed{false};
    std::atomic<bool> restarting{false};
    std::atomic<bool> restarted{false};
    got.onValue = [&](int value) {
        if (value == -1 && armed.load() && !restarting.exchange(true)) {
            subscriber.stop();
            EXPECT_TRUE(subscriber.start());
            restarted.store(true);
        }
    };
    ASSERT_TRUE(publisher.start());
    ASSERT_TRUE(subscriber.start());
    armed.store(true);
    ASSERT_TRUE(waitUntil([&] {
        publisher.publish(nb::makeMessage(-1));
        return restarted.load();
    }));
    // The new run's subscription arrives a little later: send until it is through.
    ASSERT_TRUE(waitUntil([&] {
        publisher.publish(nb::makeMessage(0));
        return subscriber.received() > 0;
    }));
    for (int i = 1; i <= 200; ++i)
        publisher.publish(nb::makeMessage(i));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(got.mutex);
        return !got.values.empty() && got.values.back() == 200;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second run would add more
    {
        std::lock_guard<std::mutex> lock(got.mutex);
        const auto first = std::find(got.values.begin(), got.values.end(), 1);
        ASSERT_NE(first, got.values.end());
        std::vector<int> after(first, got.values.end());
        std::vector<int> expected(200);
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(after, expected);  // each once, in order
    }
    EXPECT_EQ(subscriber.received(), subscriber.sent());
    publisher.stop();
    subscriber.stop();
}

// A subscriber decodes into memory of messages that are gone. Messages that receivers
// keep, on the subscriber's thread or on another that lets them go later, more of them
// than the subscriber keeps memory for, and messages that outlive the subscriber keep
// their payloads, in the order they came.
TEST(NetNodes, KeptMessagesKeepTheirPayloadsWhileLaterOnesTakeTheMemoryOfThoseGone) {
    test::Watchdog watchdog("kept messages");
    test::TempDir dir;
    using Text = nb::Message<std::string>;
    const auto text = [](int i) { return "m" + std::to_string(i) + std::string(i % 40, 'x'); };
    // A third kept for good: more than the subscriber keeps blocks for.
    constexpr int kCount = 12600;
    net::Publisher<std::string> publisher;
    auto subscriber = std::make_unique<net::Subscriber<std::string>>();
    std::mutex mutex;
    std::vector<std::shared_ptr<Text>> kept;    // every third message, for good
    std::vector<std::shared_ptr<Text>> handed;  // every third, let go on another thread
    std::vector<std::weak_ptr<Text>> watched;   // every message, through a weak pointer
    bool ended = false;  // the input keeps the last message it received: this one
    nb::TypedInput<std::string> input([&](const std::shared_ptr<Text>& msg) {
        std::lock_guard<std::mutex> lock(mutex);
        if (msg->payload() == "end")
            ended = true;
        if (msg->payload().rfind("m", 0) != 0)
            return;  // a warm-up message, or the end
        const int i = std::stoi(msg->payload().substr(1));
        watched.push_back(msg);
        if (i % 3 == 0)
            kept.push_back(msg);
        else if (i % 3 == 1)
            handed.push_back(msg);
    });
    nb::Connection joint(subscriber->output("out"), &input);
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        for (;;) {
            const bool last = done.load();  // one more pass after the last message
            std::vector<std::shared_ptr<Text>> going;
            {
                std::lock_guard<std::mutex> lock(mutex);
                going.swap(handed);
            }
            for (const auto& msg : going)
                EXPECT_EQ(msg->payload(), text(std::stoi(msg->payload().substr(1))));
            going.clear();
            if (last)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string endpoint = "ipc://" + dir / "kept";
    set(publisher, "endpoint", endpoint);
    set(publisher, "hwm", "0");
    set(*subscriber, "endpoint", endpoint);
    set(*subscriber, "hwm", "0");
    ASSERT_TRUE(publisher.start());
    ASSERT_TRUE(subscriber->start());
    ASSERT_TRUE(waitUntil([&] {
        publisher.publish(nb::makeMessage(std::string("warm")));
        return subscriber->sent() > 0;
    }));
    for (int i = 0; i < kCount; ++i)
        publisher.publish(nb::makeMessage(text(i)));
    publisher.publish(nb::makeMessage(std::string("end")));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }));
    done = true;
    dropper.join();
    EXPECT_EQ(subscriber->dropped(), 0u);
    subscriber.reset();  // the messages it decoded outlive it
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(kCount / 3));
    for (std::size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(kept[k]->payload(), text(static_cast<int>(3 * k)));
    // Exactly the kept ones are still there.
    ASSERT_EQ(watched.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(watched[i].expired(), i % 3 != 0) << i;
    kept.clear();
    for (const auto& w : watched)
        EXPECT_TRUE(w.expired());
}

// A tcp endpoint on the loopback whose port nothing holds now: the kernel's pick for a
// plain socket, closed again at once.
std::string freeTcpEndpoint() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    close(fd);
    return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(NetNodes, ABoundSocketStartedAgainRightAfterItsStopBindsItsPort) {
    test::Watchdog watchdog("restarts on one port");
    net::Publisher<int> publisher;
    net::Subscriber<int> subscriber;
    set(subscriber, "bind", "true");
    for (nb::NodeBase* node :
         {static_cast<nb::NodeBase*>(&publisher), static_cast<nb::NodeBase*>(&subscriber)}) {
        set(*node, "endpoint", freeTcpEndpoint());
        for (int round = 0; round < 200; ++round) {
            ASSERT_TRUE(node->start())
                << (node == &publisher ? "publisher" : "subscriber") << ", round " << round;
            node->stop();
        }
    }
}

// A start that fails half-way stops again the sibling that had started, which lets go of
// its port; the tree then stops, deinitialises and starts anew.
TEST(NetNodes, AFailedStartStopsTheSiblingsThatStartedAndCanBeUndone) {
    test::Watchdog watchdog("a failed start");
    const std::string endpoint = freeTcpEndpoint();
    nb::NodeBase root;
    auto a = std::make_unique<net::Publisher<int>>();
    auto b = std::make_unique<net::Publisher<int>>();
    net::Publisher<int>& first = *a;
    net::Publisher<int>& failing = *b;
    set(first, "endpoint", endpoint);
    set(failing, "endpoint", "nonsense");
    root.addNode("a", std::move(a));
    root.addNode("b", std::move(b));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(root.start());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to start node b"), std::string::npos) << err;
    EXPECT_EQ(first.state(), nb::NodeBase::Idle);
    EXPECT_EQ(first.boundEndpoint(), "");
    EXPECT_EQ(failing.state(), nb::NodeBase::Starting);
    EXPECT_EQ(root.state(), nb::NodeBase::Starting);
    net::Publisher<int> other;
    set(other, "endpoint", endpoint);
    EXPECT_TRUE(other.start()) << "the port is still held";
    other.stop();

    root.stop();
    EXPECT_EQ(root.state(), nb::NodeBase::Idle);
    EXPECT_EQ(failing.state(), nb::NodeBase::Idle);
    root.deinit();
    for (const nb::NodeBase* node :
         {static_cast<const nb::NodeBase*>(&root), static_cast<const nb::NodeBase*>(&first),
          static_cast<const nb::NodeBase*>(&failing)}) {
        EXPECT_EQ(node->state(), nb::NodeBase::Uninitialized);
    }
    set(failing, "endpoint", freeTcpEndpoint());
    ASSERT_TRUE(root.start());
    EXPECT_EQ(first.boundEndpoint(), endpoint);
    root.deinit();
}

// --- between processes ------------------------------------------------------------------

// A net_peer process with a pipe to its standard input and one from its standard output.
// It is killed and reaped when the test ends, whatever happened.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args,
                  const std::vector<std::string>& extraEnvironment = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
        std::vector<std::string> all = {NB_NET_PEER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = extraEnvironment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        close(in[0]);
        close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
        if (rc != 0)
            pid_ = -1;
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        kill();
        close(toPeer_);
        close(fromPeer_);
    }

    bool running() const { return pid_ > 0; }

    // The next line the peer writes, or "" when none comes within the bound.
    std::string line(std::chrono::milliseconds bound = kBound) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fd{fromPeer_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[4096];
            const ssize_t n = read(fromPeer_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void say(const std::string& text) {
        const std::string line = text + "\n";
        EXPECT_EQ(write(toPeer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The exit status ("exit N", "killed by S"), waiting at most the bound, then killing.
    std::string wait() {
        const auto deadline = Clock::now() + kBound;
        int status = 0;
        while (pid_ > 0) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                if (WIFEXITED(status))
                    return "exit " + std::to_string(WEXITSTATUS(status));
                return std::string("killed by ") + strsignal(WTERMSIG(status));
            }
            if (Clock::now() >= deadline) {
                kill();
                return "did not end within the bound";
            }
            std::this_thread::sleep_for(1ms);
        }
        return "not running";
    }

    // Ends the peer at once, without its clean-up.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
};

// The peer's endpoint line, "endpoint BOUND", as BOUND.
// (The publisher's own "bound to" line may come first.)
std::string endpointOf(Peer& peer) {
    for (std::string line = peer.line(); !line.empty(); line = peer.line()) {
        if (line.rfind("endpoint ", 0) == 0)
            return line.substr(9);
    }
    ADD_FAILURE() << "no endpoint line";
    return std::string();
}

// Counts and checks the numbered messages of a peer, ignoring its warm-up messages.
struct NumberedReceiver {
    explicit NumberedReceiver(std::size_t size) : size(size) {}
    const std::size_t size;
    std::atomic<long> warm{0};
    std::atomic<long> next{0};
    std::atomic<long> wrong{0};
    nb::TypedInput<std::string> input{[this](const std::shared_ptr<nb::Message<std::string>>& m) {
        const std::string& text = m->payload();
        if (text == "warm")
            ++warm;
        else if (text == test::netMessage(next, size))
            ++next;
        else
            ++wrong;
    }};
};

TEST(NetProcesses, ExactCountsAndContentsOverIpcAndTcp) {
    test::Watchdog watchdog("two processes");
    test::TempDir dir;
    struct Case {
        std::string endpoint;
        std::size_t size;
        long count;
    };
    const std::vector<Case> cases = {
        {"ipc://" + dir / "small", 64, 5000},
        {"ipc://" + dir / "large", 1 << 20, 40},
        {"tcp://127.0.0.1:*", 64, 5000},
        {"tcp://127.0.0.1:*", 100000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint + ", " + std::to_string(c.size) + " bytes");
        Peer peer({"publish", c.endpoint, std::to_string(c.size), std::to_string(c.count)});
        ASSERT_TRUE(peer.running());
        const std::string endpoint = endpointOf(peer);
        ASSERT_FALSE(endpoint.empty());
        if (c.endpoint.find('*') == std::string::npos) {
            EXPECT_EQ(endpoint, c.endpoint);
        }
        NumberedReceiver receiver(c.size);
        net::Subscriber<std::string> subscriber;
        nb::Connection joint(subscriber.output("out"), &receiver.input);
        set(subscriber, "endpoint", endpoint);
        set(subscriber, "hwm", "0");  // no limit: every message must arrive
        ASSERT_TRUE(subscriber.start());
        ASSERT_TRUE(waitUntil([&] { return receiver.warm > 0; })) << "no warm-up message";
        peer.say("go");
        EXPECT_EQ(peer.line().rfind("sent ", 0), 0u);
        ASSERT_TRUE(waitUntil([&] { return receiver.next + receiver.wrong >= c.count; }))
            << receiver.next << " of " << c.count;
        EXPECT_EQ(receiver.next, c.count);
        EXPECT_EQ(receiver.wrong, 0);
        EXPECT_EQ(subscriber.dropped(), 0u);
        EXPECT_EQ(subscriber.rejected(), 0u);
        // The subscriber counts a message once its output's send has returned.
        EXPECT_TRUE(waitUntil([&] {
            return subscriber.sent() == static_cast<std::uint64_t>(receiver.warm + c.count);
        })) << subscriber.sent()
            << " sent, " << receiver.warm << " warm-up messages";
        peer.say("quit");
        EXPECT_EQ(peer.wait(), "exit 0");
        subscriber.stop();
    }
}

TEST(NetProcesses, APublisherThatRestartsIsPickedUpAgain) {
    test::Watchdog watchdog("publisher restart");
    test::TempDir dir;
    const std::string endpoint = "ipc://" + dir / "restart";
    NumberedReceiver receiver(64);
    net::Subscriber<std::string> subscriber;
    nb::Connection joint(subscriber.output("out"), &receiver.input);
    set(subscriber, "endpoint", endpoint);
    set(subscriber, "hwm", "0");
    ASSERT_TRUE(subscriber.start());  // before any publisher: ZeroMQ connects when it can
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Peer peer({"publish", endpoint, "64", "100"});
        ASSERT_EQ(endpointOf(peer), endpoint);
        const long warm = receiver.warm;
        ASSERT_TRUE(waitUntil([&] { return receiver.warm > warm; })) << "not picked up";
        receiver.next = 0;
        peer.say("go");
        ASSERT_TRUE(waitUntil([&] { return receiver.next + receiver.wrong >= 100; }));
        EXPECT_EQ(receiver.next, 100);
        EXPECT_EQ(receiver.wrong, 0);
        // Gone without a goodbye: its socket is never closed.
        peer.kill();
    }
    EXPECT_EQ(subscriber.dropped(), 0u);  // a new run is no gap
    subscriber.stop();
}

TEST(NetProcesses, ASlowSubscriberWithASmallHwmDropsAndStaysFlat) {
    test::Watchdog watchdog("slow subscriber");
    test::TempDir dir;
    constexpr std::size_t kSize = 64 * 1024;
    constexpr int kCount = 20000;  // 1.3 GB offered to a subscriber that takes some 500/s
    net::Publisher<std::string> publisher;
    set(publisher, "endpoint", "ipc://" + dir / "slow");
    set(publisher, "hwm", "10");
    ASSERT_TRUE(publisher.start());
    // The sanitizer's quarantine would hold on to freed blocks and hide what matters:
    // whether received messages pile up.
    Peer peer({"subscribe", publisher.boundEndpoint(), "10", "2000"},
              {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1"});
    // Until the peer says the first message arrived, warm-up messages.
    std::string first;
    std::atomic<bool> answered{false};
    std::thread reader([&] {
        first = peer.line();
        answered = true;
    });
    const auto message = nb::makeMessage(test::netMessage(0, kSize));
    const bool arrived = waitUntil([&] {
        publisher.publish(message);
        return answered.load();
    });
    reader.join();
    ASSERT_TRUE(arrived);
    ASSERT_EQ(first, "first");
    const std::uint64_t warm = publisher.sent();
    for (int i = 0; i < kCount; ++i)
        publisher.publish(message);
    // The sender never waited for the slow subscriber: everything went to ZeroMQ.
    EXPECT_EQ(publisher.sent(), warm + kCount);
    EXPECT_EQ(publisher.dropped(), 0u);
    // What still waits on either side reaches the subscriber after the gap: once one has,
    // the subscriber has seen the loss.
    std::string status;
    ASSERT_TRUE(waitUntil([&] {
        peer.say("status");
        status = peer.line();
        return status.find(" dropped 0 ") == std::string::npos;
    })) << status;
    peer.say("quit");
    const std::string report = peer.line();
    EXPECT_EQ(peer.wait(), "exit 0");
    unsigned long long received = 0, sent = 0, dropped = 0, rejected = 0;
    long grownKb = 0;
    ASSERT_EQ(
        std::sscanf(report.c_str(), "received %llu sent %llu dropped %llu rejected %llu rss_kb %ld",
                    &received, &sent, &dropped, &rejected, &grownKb),
        5)
        << report;
    EXPECT_GT(dropped, 0u) << report;
    EXPECT_LE(received + dropped, warm + kCount) << report;
    EXPECT_EQ(rejected, 0u);
    // Ten messages may wait on each side, some 1.3 MB (2 MB measured); a subscriber without
    // the limit grows by 40 MB here, and an unbounded queue would hold far more.
#if !defined(__SANITIZE_THREAD__)
    // (The thread sanitizer's own memory grows with every address touched.)
    EXPECT_LT(grownKb, 16 * 1024) << report;
#endif
    publisher.stop();
}

// --- latency across the bridge ----------------------------------------------------------

// The receiving side of a traced bridge, sub -> q -> sink1 and sink2: each sink records the
// true age of every message it receives from the sender's stamp in the text.
struct TracedReceiver {
    explicit TracedReceiver(const std::string& endpoint) {
        auto subscriber = std::make_unique<net::Subscriber<std::string>>();
        set(*subscriber, "endpoint", endpoint);
        set(*subscriber, "hwm", "0");
        sub = subscriber.get();
        root.addNode("sub", std::move(subscriber));
        root.addNode("q", std::make_unique<nb::Queue<std::string>>());
        for (int s = 0; s < 2; ++s) {
            auto sink = std::make_unique<nb::NodeBase>();
            sink->addInput("in", std::make_unique<nb::TypedInput<std::string>>(
                                     [this, s](const std::shared_ptr<nb::Message<std::string>>& m) {
                                         const long long now = nb::timestamp_us();
                                         std::lock_guard<std::mutex> lock(mutex);
                                         ages[s].push_back(now - test::stampOf(m->payload()));
                                         if (m->payload().rfind("warm", 0) != 0)
                                             ++burst[s];
                                     }));
            root.addNode("sink" + std::to_string(s + 1), std::move(sink));
        }
        joints.emplace_back(nb::connect(root.node("sub"), "out", root.node("q"), "in"));
        joints.emplace_back(nb::connect(root.node("q"), "out", root.node("sink1"), "in"));
        joints.emplace_back(nb::connect(root.node("q"), "out", root.node("sink2"), "in"));
        nb::setLatencyTracing(root, true);
    }
    ~TracedReceiver() { root.stop(); }

    std::size_t received() {
        std::lock_guard<std::mutex> lock(mutex);
        return ages[0].size();
    }
    bool burstArrived(long count) {
        std::lock_guard<std::mutex> lock(mutex);
        return burst[0] == count && burst[1] == count;
    }

    // Declared before the tree, whose threads use them until it stops.
    std::mutex mutex;
    std::vector<long long> ages[2];
    long burst[2] = {0, 0};
    nb::NodeBase root;
    net::SubscriberBase* sub = nullptr;
    std::vector<nb::ScopedConnection> joints;
};

// Stamped by the sender, measured by the receiver: the ages at the far end of the bridge,
// behind a queue and a fan-out, count from the sender's stamp, whether the sender is
// another process (one machine, one wall clock) or this one.
TEST(NetLatency, AgesBehindTheBridgeAQueueAndAFanOutCountFromTheSendersStamp) {
    test::Watchdog watchdog("latency across the bridge");
    test::TempDir dir;
    constexpr long kCount = 200;
    for (const bool otherProcess : {true, false}) {
        SCOPED_TRACE(otherProcess ? "another process" : "this process");
        const std::string endpoint = "ipc://" + dir / (otherProcess ? "peer" : "here");
        std::unique_ptr<Peer> peer;
        net::Publisher<std::string> publisher;
        if (otherProcess) {
            peer = std::make_unique<Peer>(
                std::vector<std::string>{"stamp", endpoint, std::to_string(kCount)});
            ASSERT_TRUE(peer->running());
            ASSERT_EQ(endpointOf(*peer), endpoint);
        } else {
            set(publisher, "endpoint", endpoint);
            set(publisher, "hwm", "0");
            ASSERT_TRUE(publisher.start());
        }
        TracedReceiver receiver(endpoint);
        ASSERT_TRUE(receiver.root.start());
        // Stamped warm-up messages until the subscription is in place, then the burst.
        if (otherProcess) {
            ASSERT_TRUE(waitUntil([&] { return receiver.received() > 0; }));
            peer->say("go");
            EXPECT_EQ(peer->line().rfind("sent ", 0), 0u);
        } else {
            ASSERT_TRUE(waitUntil([&] {
                publisher.publish(test::stampedMessage("warm"));
                return receiver.received() > 0;
            }));
            test::sendStampedBurst(publisher, kCount);
        }
        ASSERT_TRUE(waitUntil([&] { return receiver.burstArrived(kCount); }));
        receiver.root.stop();
        EXPECT_EQ(receiver.sub->dropped(), 0u);

        const nb::Stats stats = nb::collectStats(receiver.root);
        for (int s = 0; s < 2; ++s) {
            const std::string sink = "sink" + std::to_string(s + 1) + ".in";
            const nb::PortStats* port = stats.port(sink);
            ASSERT_NE(port, nullptr) << sink;
            std::vector<long long> ages = receiver.ages[s];
            std::sort(ages.begin(), ages.end());
            EXPECT_EQ(port->latency.count, ages.size()) << sink;
            const double median = static_cast<double>(ages[(ages.size() + 1) / 2 - 1]);
            EXPECT_NEAR(port->latency.p50Us, median, std::max(2.0, median * 0.1)) << sink;
            // Held 1 to 4 ms after the stamp: measured from the last hop, far less.
            EXPECT_GE(port->latency.p50Us, 1000.0) << sink;
            EXPECT_LE(port->latency.maxUs, static_cast<double>(ages.back()) + 2.0) << sink;
        }
        // The receiving process's first traced hop, too, measures from the sender.
        EXPECT_GE(stats.port("q.in")->latency.p50Us, 1000.0);
        if (peer != nullptr) {
            peer->say("quit");
            EXPECT_EQ(peer->wait(), "exit 0");
        }
    }
}

TEST(NetFrame, MalformedFramesFromARawSocketAreCountedAndLoggedSparingly) {
    test::Watchdog watchdog("malformed frames");
    test::TempDir dir;
    const std::string endpoint = "ipc://" + dir / "raw";
    zmq::context_t context;
    zmq::socket_t raw(context, zmq::socket_type::pub);
    raw.set(zmq::sockopt::linger, 0);
    raw.bind(endpoint);
    const auto sendFrame = [&](const std::vector<std::string>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            raw.send(zmq::buffer(parts[i]),
                     i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    };
    net::Subscriber<int> subscriber;
    subscriber.setName("sub");
    Collector<int> got;
    nb::Connection joint(subscriber.output("out"), &got.input);
    set(subscriber, "endpoint", endpoint);
    ASSERT_TRUE(subscriber.start());
    std::uint64_t sequence = 0;
    const auto good = [&] {
        const std::uint64_t n = sequence++;
        return frame("int", encoded(std::int32_t(n)), 1, ~0ull, {}, n);
    };
    ASSERT_TRUE(waitUntil([&] {
        sendFrame(good());
        return got.count() > 0;
    }));

    std::vector<std::vector<std::string>> bad;
    for (const FrameCase& c : intFrames()) {
        if (c.fault != net::FrameFault::None && !c.parts.empty())
            bad.push_back(c.parts);
    }
    bad.push_back(std::vector<std::string>(100, "x"));  // more parts than any frame of ours
    std::string huge = frame("int", std::string(1 << 20, 'z'), 1)[0];  // 1 MiB for an int
    bad.push_back({huge});
    testing::internal::CaptureStderr();
    const auto began = Clock::now();
    for (int round = 0; round < 3; ++round) {
        for (const auto& parts : bad)
            sendFrame(parts);
    }
    const auto last = static_cast<int>(sequence);
    sendFrame(good());
    const bool through = waitUntil([&] {
        std::lock_guard<std::mutex> lock(got.mutex);
        return got.values.back() == last;
    });
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(through) << subscriber.rejected() << " rejected\n" << err;
    EXPECT_EQ(subscriber.rejected(), 3 * bad.size());
    // Counted once the output's send has returned, so it may trail the collector by one.
    EXPECT_TRUE(waitUntil([&] {
        return subscriber.received() == subscriber.sent() + 3 * bad.size();
    })) << subscriber.received()
        << " received, " << subscriber.sent() << " sent";
    EXPECT_EQ(subscriber.dropped(), 0u);
    const auto lines = std::count(err.begin(), err.end(), '\n');
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds.count() + 1) << err;
    EXPECT_EQ(err.rfind("sub: rejected a frame (", 0), 0u) << err;
    subscriber.stop();
}

// A subscriber of int fed by a raw ZeroMQ socket of the test's own, frame by frame.
struct RawFeed {
    explicit RawFeed(const std::string& endpoint) {
        raw.set(zmq::sockopt::linger, 0);
        raw.bind(endpoint);
        subscriber.setName("sub");
        set(subscriber, "endpoint", endpoint);
        started = subscriber.start();
        // Good frames until the subscription has arrived.
        started = started && waitUntil([&] {
                      good();
                      return got.count() > 0;
                  });
    }
    ~RawFeed() { subscriber.stop(); }

    void send(const std::vector<std::string>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            raw.send(zmq::buffer(parts[i]),
                     i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }
    // Sends a good frame of run 7 under the next sequence number, which is also its value.
    std::int32_t good() {
        const auto n = static_cast<std::int32_t>(sequence++);
        send(frame("int", encoded(n), 1, ~0ull, {}, std::uint64_t(n)));
        return n;
    }
    // Waits until `value` has reached the output.
    bool arrived(std::int32_t value) {
        return waitUntil([&] {
            std::lock_guard<std::mutex> lock(got.mutex);
            return !got.values.empty() && got.values.back() == value;
        });
    }

    zmq::context_t context;
    zmq::socket_t raw{context, zmq::socket_type::pub};
    net::Subscriber<int> subscriber;
    Collector<int> got;
    nb::Connection joint{subscriber.output("out"), &got.input};
    std::uint64_t sequence = 0;
    bool started = false;
};

TEST(NetFrame, APeersTypeNameCannotSplitTheReportLineOrForgeOne) {
    test::Watchdog watchdog("a type name with a line end");
    test::TempDir dir;
    RawFeed feed("ipc://" + dir / "raw");
    ASSERT_TRUE(feed.started);
    testing::internal::CaptureStderr();
    feed.send(frame("float\nsub: rejected nothing\x1b[2J", encoded(std::int32_t{1})));
    const bool through = feed.arrived(feed.good());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(through) << err;
    EXPECT_EQ(feed.subscriber.rejected(), 1u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("(another type: float\\nsub: rejected nothing\\x1b[2J, not int)"),
              std::string::npos)
        << err;
}

// A frame of a good run that the subscriber refuses counts as rejected, and not again as
// a gap in the run's sequence numbers; a gap before it still counts as dropped.
TEST(NetFrame, ARejectedFrameOfAGoodRunIsNotAlsoCountedAsDropped) {
    test::Watchdog watchdog("rejected frames of a good run");
    test::TempDir dir;
    RawFeed feed("ipc://" + dir / "raw");
    ASSERT_TRUE(feed.started);
    const std::uint64_t first = feed.sequence;
    const std::vector<std::vector<std::string>> refused = {
        frame("int", encoded(std::int32_t{1}), 2, ~0ull, {}, first),        // another version
        frame("float", encoded(std::int32_t{1}), 1, ~0ull, {}, first + 1),  // another type
        frame("int", "ab", 1, ~0ull, {}, first + 2),                        // cut short
        frame("int", encoded(std::int32_t{1}), 1, 9, {}, first + 4),        // after a gap
    };
    testing::internal::CaptureStderr();
    for (const auto& parts : refused)
        feed.send(parts);
    feed.sequence = first + 5;
    const bool through = feed.arrived(feed.good());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(through) << err;
    EXPECT_EQ(feed.subscriber.rejected(), refused.size());
    EXPECT_EQ(feed.subscriber.dropped(), 1u);  // first + 3, never sent
}

// A peer of the bridge's first layout still gets through, in its sequence.
TEST(NetFrame, FramesOfTheFirstLayoutArriveAndKeepTheirPlaceInTheRun) {
    test::Watchdog watchdog("frames of the first layout");
    test::TempDir dir;
    RawFeed feed("ipc://" + dir / "raw");
    ASSERT_TRUE(feed.started);
    const auto n = static_cast<std::int32_t>(feed.sequence++);
    feed.send(firstLayout(frame("int", encoded(n), 1, ~0ull, {}, std::uint64_t(n))));
    ASSERT_TRUE(feed.arrived(n));
    ASSERT_TRUE(feed.arrived(feed.good()));
    EXPECT_EQ(feed.subscriber.rejected(), 0u);
    EXPECT_EQ(feed.subscriber.dropped(), 0u);
}

TEST(NetFrame, APartAboveMaxSizeIsNeverHeldAndLaterFramesStillArrive) {
    test::Watchdog watchdog("max size");
    test::TempDir dir;
    const std::string endpoint = "ipc://" + dir / "big";
    zmq::context_t context;
    zmq::socket_t raw(context, zmq::socket_type::pub);
    raw.set(zmq::sockopt::linger, 0);
    raw.bind(endpoint);
    net::Subscriber<int> subscriber;
    ASSERT_NE(subscriber.property("max_size"), nullptr);
    EXPECT_EQ(subscriber.property("max_size")->valueBase()->toString(), std::to_string(256 << 20));
    Collector<int> got;
    nb::Connection joint(subscriber.output("out"), &got.input);
    set(subscriber, "endpoint", endpoint);
    set(subscriber, "max_size", "4096");
    ASSERT_TRUE(subscriber.start());
    std::int32_t next = 0;
    const auto sendGood = [&] {
        const auto parts = frame("int", encoded(next), 1, ~0ull, {}, std::uint64_t(next));
        ++next;
        raw.send(zmq::buffer(parts[0]), zmq::send_flags::none);
    };
    ASSERT_TRUE(waitUntil([&] {
        sendGood();
        return got.count() > 0;
    }));
    // A frame of ours in every other way, but one part of 64 KiB for an int.
    const std::string big = frame("int", std::string(65536, 'z'), 1)[0];
    raw.send(zmq::buffer(big), zmq::send_flags::none);
    const std::int32_t after = next;
    ASSERT_TRUE(waitUntil([&] {
        sendGood();
        std::lock_guard<std::mutex> lock(got.mutex);
        return got.values.back() >= after;
    }));
    // ZeroMQ dropped the connection instead of handing the part over. The last good
    // frames may still be on their way through the output: the counts agree once they are.
    EXPECT_TRUE(waitUntil([&] { return subscriber.received() == subscriber.sent(); }))
        << subscriber.received() << " received, " << subscriber.sent() << " sent";
    EXPECT_EQ(subscriber.rejected(), 0u);
    subscriber.stop();
}

// --- the example's frames --------------------------------------------------------------

// A frame of `width` x `height` in a pool block, its pixels a pattern of its index.
pipeline::Frame patternFrame(std::uint64_t index, int width, int height) {
    pipeline::Frame frame;
    frame.index = index;
    frame.timestampUs = 1000 + static_cast<long long>(index);
    frame.width = width;
    frame.height = height;
    frame.rotation(0, 0) = 0.5;
    frame.rotation(2, 0) = -double(index);
    const std::size_t bytes = static_cast<std::size_t>(width) * height;
    frame.pixels =
        std::make_shared<nb::MemoryPool<>::Handle>(nb::globalMemoryPool().acquire(bytes));
    for (std::size_t i = 0; i < bytes; ++i)
        frame.pixels->data()[i] = static_cast<char>((i + index * 7) % 251);
    return frame;
}

bool samePixels(const pipeline::Frame& a, const pipeline::Frame& b) {
    const std::size_t bytes = static_cast<std::size_t>(a.width) * a.height;
    return a.pixels && b.pixels && b.pixels->size() >= bytes &&
           std::memcmp(a.pixels->data(), b.pixels->data(), bytes) == 0;
}

// The head's origin time becomes the decoded message's, unless the payload carries a time
// stamp of its own; a frame of the first layout has none.
TEST(NetFrame, TheOriginTimeInTheHeadIsTheDecodedMessagesUnlessThePayloadHasItsOwn) {
    const std::string text = encoded(std::string("hello"));
    pipeline::Frame stamped = patternFrame(3, 4, 2);
    stamped.timestampUs = 555;
    pipeline::Frame unstamped = stamped;
    unstamped.timestampUs = 0;
    const auto frameHeadOf = [](const std::string& type, const std::string& payload,
                                long long origin) {
        return std::vector<std::string>{net::frameHead("", type, 1, 7, 0, payload.size(), origin) +
                                        payload};
    };
    struct Case {
        const char* what;
        bool isFrame;
        std::vector<std::string> parts;
        long long headOrigin;  // as the header reads it
        long long originUs;    // as the decoded message answers
    };
    const long long at = 1767225600000000;
    const std::vector<Case> cases = {
        {"a string", false, frameHeadOf("std::string", text, at), at, at},
        {"before 1970", false, frameHeadOf("std::string", text, -5), -5, -5},
        {"an unknown origin", false, frameHeadOf("std::string", text, 0), 0, 0},
        {"the first layout", false, firstLayout(frameHeadOf("std::string", text, at)), 0, 0},
        {"a stamped frame", true, frameHeadOf("pipeline::Frame", encoded(stamped), at), at, 555},
        {"a frame without a stamp", true, frameHeadOf("pipeline::Frame", encoded(unstamped), at),
         at, at},
    };
    for (const Case& c : cases) {
        std::vector<net::Decoder::Piece> pieces;
        for (const auto& part : c.parts)
            pieces.push_back({part.data(), part.size()});
        net::FrameHeader header;
        std::shared_ptr<nb::MessageBase> message;
        std::string why;
        const auto fault =
            c.isFrame
                ? net::checkFrame(pieces.data(), pieces.size(), "pipeline::Frame", 1,
                                  &net::detail::decodeMessage<pipeline::Frame>, header, message,
                                  why)
                : net::checkFrame(pieces.data(), pieces.size(), "std::string", 1,
                                  &net::detail::decodeMessage<std::string>, header, message, why);
        ASSERT_EQ(fault, net::FrameFault::None) << c.what << ": " << why;
        EXPECT_EQ(header.originUs, c.headOrigin) << c.what;
        EXPECT_EQ(message->originUs(), c.originUs) << c.what;
    }
}

TEST(NetFrames, AFrameLendsItsPixelsAndDecodesIntoAPoolBlock) {
    using Codec = net::Codec<pipeline::Frame>;
    const auto message = nb::makeMessage(patternFrame(5, 128, 96));
    const pipeline::Frame& original = message->payload();
    net::Encoder out(message);
    Codec::encode(original, out);
    ASSERT_EQ(out.blocks().size(), 1u);
    EXPECT_EQ(out.blocks()[0].data, original.pixels->data());  // no copy of the pixels
    EXPECT_EQ(out.blocks()[0].owner, original.pixels);         // the block's own handle

    std::shared_ptr<nb::MessageBase> decoded;
    ASSERT_EQ(check<pipeline::Frame>(frameOf(out), &decoded), net::FrameFault::None);
    const auto& back = static_cast<nb::Message<pipeline::Frame>&>(*decoded).payload();
    EXPECT_EQ(back.index, 5u);
    EXPECT_EQ(back.timestampUs, 1005);
    EXPECT_EQ(back.width, 128);
    EXPECT_EQ(back.height, 96);
    EXPECT_EQ(back.rotation(0, 0), 0.5);
    EXPECT_EQ(back.rotation(2, 0), -5.0);
    EXPECT_NE(back.pixels->data(), original.pixels->data());
    EXPECT_TRUE(samePixels(original, back));

    // What the codec refuses: on the way out a frame without its pixels, on the way in
    // pixels that do not fill the size, and sizes out of range.
    pipeline::Frame empty = original;
    empty.pixels.reset();
    net::Encoder none;
    EXPECT_THROW(Codec::encode(empty, none), std::invalid_argument);
    const std::string good = out.bytes();
    const std::string name = nb::TypeName<pipeline::Frame>::name();
    std::string wide = good;
    const std::int32_t tooWide = pipeline::kMaxSide + 1;
    std::memcpy(&wide[16], &tooWide, 4);
    std::string flat = good;
    const std::int32_t zero = 0;
    std::memcpy(&flat[20], &zero, 4);
    for (const auto& [what, payload] : std::vector<std::pair<std::string, std::string>>{
             {"a pixel short", good.substr(0, good.size() - 1)},
             {"a pixel more", good + "x"},
             {"too wide", wide},
             {"no height", flat},
             {"no pixels", good.substr(0, 48)}}) {
        EXPECT_EQ(check<pipeline::Frame>(frame(name, payload), nullptr),
                  net::FrameFault::BadPayload)
            << what;
    }
}

TEST(NetFrames, LentPixelsStayAliveUntilSentWhileThePoolHandsOutBlocks) {
    test::Watchdog watchdog("frames in process");
    test::TempDir dir;
    net::Publisher<pipeline::Frame> publisher;
    net::Subscriber<pipeline::Frame> subscriber;
    std::atomic<int> wrong{0}, counted{0};
    Collector<pipeline::Frame> got;
    got.onValue = [&](const pipeline::Frame& frame) {
        if (!samePixels(patternFrame(frame.index, frame.width, frame.height), frame))
            ++wrong;
        if (frame.index > 0)  // not a warm-up frame
            ++counted;
    };
    nb::Connection joint(subscriber.output("out"), &got.input);
    for (auto* node :
         {static_cast<nb::NodeBase*>(&publisher), static_cast<nb::NodeBase*>(&subscriber)}) {
        set(*node, "endpoint", "ipc://" + dir / "frames");
        set(*node, "hwm", "0");
    }
    ASSERT_TRUE(publisher.start());
    ASSERT_TRUE(subscriber.start());
    ASSERT_TRUE(waitUntil([&] {
        publisher.publish(nb::makeMessage(patternFrame(0, 160, 120)));
        return got.count() > 0;
    }));
    // Each frame lets go of its message at once: a block given back to the pool before
    // ZeroMQ had sent it would carry the next frame's pattern.
    for (std::uint64_t i = 1; i <= 200; ++i)
        publisher.publish(nb::makeMessage(patternFrame(i, 160, 120)));
    ASSERT_TRUE(waitUntil([&] { return counted == 200; })) << counted;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(subscriber.rejected(), 0u);
    publisher.stop();
    subscriber.stop();
}

// --- images ----------------------------------------------------------------------------

// An image whose every byte, row padding included, is a pattern of its frame index.
nb::Image patternImage(std::uint64_t index, int width, int height, int channels, nb::PixelType type,
                       std::size_t stride = 0, std::string source = "cam0") {
    nb::Image image = nb::Image::allocate(width, height, channels, type, stride);
    for (std::size_t i = 0; i < image.byteSize(); ++i)
        image.data()[i] = static_cast<char>((3 * i + index * 7) % 251);
    image.timestampUs = 1'700'000'000'000'000LL + static_cast<long long>(index);
    image.frameIndex = index;
    image.source = std::move(source);
    return image;
}

bool sameImage(const nb::Image& a, const nb::Image& b) {
    return a.width() == b.width() && a.height() == b.height() && a.channels() == b.channels() &&
           a.type() == b.type() && a.stride() == b.stride() && a.timestampUs == b.timestampUs &&
           a.frameIndex == b.frameIndex && a.source == b.source && !a.empty() && !b.empty() &&
           std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

// Whether `data` is the start of a block of the process's pool that is handed out.
bool inLockedPoolBlock(const char* data) {
    for (const auto& block : nb::globalMemoryPool().snapshot()) {
        if (block.data == data)
            return block.locked;
    }
    return false;
}

constexpr std::size_t kImageFields = 44;  // the payload's bytes before the source's name

TEST(NetImages, RoundTripIsBitIdenticalAndThePixelsAreLent) {
    using nb::PixelType;
    struct Case {
        int width, height, channels;
        PixelType type;
        std::size_t stride;
        std::string source;
    };
    const Case cases[] = {
        {64, 48, 3, PixelType::U8, 0, "clip.avi"},
        {50, 40, 3, PixelType::U16, 320, ""},  // rows padded by 20 bytes
        {33, 17, 4, PixelType::F32, 0, std::string("a\0b", 3)},
        {1, 70, 1, PixelType::U8, 8192 / 70 + 1, "tall"},
        {5, 3, 1, PixelType::U8, 0, "small"},  // below the threshold: copied
    };
    for (const Case& c : cases) {
        const auto message = nb::makeMessage(
            patternImage(9, c.width, c.height, c.channels, c.type, c.stride, c.source));
        const nb::Image& original = message->payload();
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                                 std::to_string(c.channels) + " " + nb::pixelTypeName(c.type);
        net::Encoder out(message);
        net::Codec<nb::Image>::encode(original, out);
        EXPECT_EQ(out.size(), kImageFields + c.source.size() + original.byteSize()) << what;
        if (original.byteSize() >= net::Encoder::kLendThreshold) {
            ASSERT_EQ(out.blocks().size(), 1u) << what;
            EXPECT_EQ(out.blocks()[0].data, original.data()) << what;  // no copy
            EXPECT_EQ(out.blocks()[0].size, original.byteSize()) << what;
            EXPECT_EQ(out.blocks()[0].owner, original.block()) << what;
        } else {
            EXPECT_TRUE(out.blocks().empty()) << what;
        }

        std::shared_ptr<nb::MessageBase> decoded;
        ASSERT_EQ(check<nb::Image>(frameOf(out, "nb::Image"), &decoded), net::FrameFault::None)
            << what;
        const nb::Image& back = static_cast<nb::Message<nb::Image>&>(*decoded).payload();
        EXPECT_TRUE(sameImage(original, back)) << what;
        EXPECT_NE(back.data(), original.data()) << what;
        EXPECT_TRUE(inLockedPoolBlock(back.data())) << what;
    }

    // An empty image has nothing to send: the publisher counts it as rejected.
    net::Encoder none;
    EXPECT_THROW(net::Codec<nb::Image>::encode(nb::Image(), none), std::invalid_argument);
}

TEST(NetImages, HostilePayloadsAreRejectedBeforeAnythingIsAllocatedForThem) {
    using F = net::FrameFault;
    const nb::Image image = patternImage(1, 64, 48, 3, nb::PixelType::U8, 0, "cam");
    net::Encoder out;
    net::Codec<nb::Image>::encode(image, out);
    const std::string good = out.bytes();
    ASSERT_EQ(good.size(), kImageFields + 3 + 64 * 48 * 3);
    const auto with = [](std::string payload, std::size_t offset, auto value) {
        std::memcpy(&payload[offset], &value, sizeof value);
        return payload;
    };
    // Offsets of width, height, channels, pixel type, stride and the name's length.
    constexpr std::size_t W = 0, H = 4, C = 8, T = 12, S = 16, N = 40;
    struct Case {
        const char* what;
        std::string payload;
        F fault;
    };
    const Case cases[] = {
        {"a pixel byte short", good.substr(0, good.size() - 1), F::BadPayload},
        {"a byte more", good + "x", F::BadPayload},
        {"no pixels", good.substr(0, kImageFields + 3), F::BadPayload},
        {"fields cut short", good.substr(0, 20), F::Truncated},
        {"no width", with(good, W, std::int32_t{0}), F::BadPayload},
        {"negative height", with(good, H, std::int32_t{-48}), F::BadPayload},
        {"too wide", with(good, W, std::int32_t{nb::Image::kMaxSide + 1}), F::BadPayload},
        {"no channels", with(good, C, std::int32_t{0}), F::BadPayload},
        {"five channels", with(good, C, std::int32_t{5}), F::BadPayload},
        {"unknown pixel type", with(good, T, std::uint32_t{3}), F::BadPayload},
        {"rows shorter than the width", with(good, S, std::uint64_t{64 * 3 - 1}), F::BadPayload},
        // 65536 x 65536 x 4 floats, 1 MiB a row: 16 GiB announced in a few kilobytes.
        {"huge geometry",
         with(with(good, W,
                   std::array<std::int32_t, 4>{nb::Image::kMaxSide, nb::Image::kMaxSide, 4, 2}),
              S, std::uint64_t{nb::Image::kMaxSide} * 16),
         F::BadPayload},
        // 2^56 bytes between 256 rows: the product wraps to 0 in 64 bits, as many bytes of
        // pixels as follow the name here.
        {"a stride whose total wraps",
         with(with(good, H, std::int32_t{256}), S, std::uint64_t{1} << 56)
             .substr(0, kImageFields + 3),
         F::BadPayload},
        {"a name longer than the payload", with(good, N, std::uint32_t{0xffffffffu}), F::Truncated},
        {"a name that swallows the pixels",
         with(good, N, static_cast<std::uint32_t>(good.size() - kImageFields)), F::BadPayload},
    };
    const auto blocks = [] {
        std::vector<std::pair<const char*, std::size_t>> all;
        for (const auto& block : nb::globalMemoryPool().snapshot())
            all.emplace_back(block.data, block.size);
        return all;
    };
    const auto before = blocks();
    for (const Case& c : cases) {
        std::string detail;
        EXPECT_EQ(check<nb::Image>(frame("nb::Image", c.payload), nullptr, &detail), c.fault)
            << c.what << ": " << detail;
        EXPECT_EQ(blocks(), before) << c.what;  // no block was taken for it
    }
}

TEST(NetImages, ImagesCrossProcessesBitIdenticalWhileTheirMessagesGoAtOnce) {
    test::Watchdog watchdog("images in process");
    test::TempDir dir;
    net::Publisher<nb::Image> publisher;
    net::Subscriber<nb::Image> subscriber;
    std::atomic<int> wrong{0}, counted{0};
    Collector<nb::Image> got;
    got.onValue = [&](const nb::Image& image) {
        if (!sameImage(patternImage(image.frameIndex, 160, 120, 3, nb::PixelType::U16, 1000),
                       image))
            ++wrong;
        if (image.frameIndex > 0)  // not a warm-up image
            ++counted;
    };
    nb::Connection joint(subscriber.output("out"), &got.input);
    for (auto* node :
         {static_cast<nb::NodeBase*>(&publisher), static_cast<nb::NodeBase*>(&subscriber)}) {
        set(*node, "endpoint", "ipc://" + dir / "images");
        set(*node, "hwm", "0");
    }
    ASSERT_TRUE(publisher.start());
    ASSERT_TRUE(subscriber.start());
    ASSERT_TRUE(waitUntil([&] {
        publisher.publish(nb::makeMessage(patternImage(0, 160, 120, 3, nb::PixelType::U16, 1000)));
        return got.count() > 0;
    }));
    // A block given back to the pool before ZeroMQ had sent it would carry the next
    // image's pattern.
    for (std::uint64_t i = 1; i <= 100; ++i)
        publisher.publish(nb::makeMessage(patternImage(i, 160, 120, 3, nb::PixelType::U16, 1000)));
    ASSERT_TRUE(waitUntil([&] { return counted == 100; })) << counted;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(subscriber.rejected(), 0u);
    EXPECT_EQ(publisher.rejected(), 0u);
    publisher.stop();
    subscriber.stop();
}

}  // namespace
