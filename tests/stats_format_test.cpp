// A snapshot as the hosts show it: the table for a terminal and the JSON line for tools.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "nb/stats.hpp"

namespace {

namespace pt = boost::property_tree;

// Each output listed in `from` becomes a joint carrying the port's full message count, not a share
// of it. The totals agree only because callers pass at most one output.
nb::PortStats port(nb::PortStats::Kind kind, const std::string& node, const std::string& name,
                   std::uint64_t messages, double rate, std::vector<std::string> from = {}) {
    nb::PortStats p;
    p.kind = kind;
    p.node = node;
    p.name = name;
    p.messageType = "test::Msg";
    p.messages = messages;
    p.rate = rate;
    for (const std::string& output : from) {
        nb::JointStats joint;
        joint.from = output;
        joint.messages = messages;
        p.joints.push_back(joint);
    }
    return p;
}

// Every message counts as timed. Setting the busy fields is what brings up the table's busy
// column; the loop case builds its inputs with port() directly and so has none.
nb::PortStats input(const std::string& node, const std::string& name, std::uint64_t messages,
                    double rate, const std::string& from, double busyUs) {
    nb::PortStats p = port(nb::PortStats::Input, node, name, messages, rate, {from});
    p.busySamples = messages;
    p.busyMeanUs = busyUs;
    return p;
}

// source -> queue -> sink, as a snapshot lists it: nodes and ports in key order.
nb::Stats throughAQueue(bool tracing) {
    nb::Stats stats;
    stats.latencyTracing = tracing;
    stats.nodes = {{"", "", {}},
                   {"queue", "nb.Queue", {{"dropped", 12}, {"level", 8}, {"received", 30}}},
                   {"sink", "", {}},
                   {"source", "", {}}};
    // The tests index into these vectors: ports[1] is queue.in, ports[2] is sink.poses, and
    // nodes[1] is the queue, after the root with its empty path.
    stats.ports = {port(nb::PortStats::Output, "queue", "out", 18, 10),
                   input("queue", "in", 30, 30, "source.frames", 49.2),
                   input("sink", "poses", 18, 10.04, "queue.out", 100400),
                   port(nb::PortStats::Output, "source", "frames", 30, 29.96)};
    if (tracing) {
        // The values are the count, then p50, p99 and maximum in microseconds.
        stats.ports[1].latency = {30, 40, 338, 338};
        stats.ports[2].latency = {18, 237300, 1240000, 1250000};
    }
    return stats;
}

// Compares whole tables as text, so column widths, row order and the absence of trailing blanks
// all matter. The snapshot lists queue before source, yet source.frames must come first because it
// feeds queue.in. The queue's dropped and level values appear on queue.in and not again on
// queue.out, while its received counter gets no column.
TEST(StatsTable, FollowsTheFlowWithEachNodesCountersOnItsFirstRow) {
    struct Case {
        const char* what;
        nb::Stats stats;
        const char* table;
    };
    nb::Stats loop;  // a feedback loop: no node comes first by the flow
    loop.nodes = {{"", "", {}}, {"a", "", {}}, {"b", "", {}}};
    loop.ports = {port(nb::PortStats::Output, "a", "out", 5, 0),
                  port(nb::PortStats::Input, "a", "in", 4, 0, {"b.out"}),
                  port(nb::PortStats::Output, "b", "out", 4, 0),
                  port(nb::PortStats::Input, "b", "in", 5, 0, {"a.out"})};
    // Times are shortened to three significant digits at most: 49.2 gives 49us, 100400 gives 100ms
    // and 1240000 gives 1.24s. Rates keep one decimal, so 29.96 shows as 30.0. The latency columns
    // appear only with tracing on. In the loop, rows fall back to key order, with a.in ahead of
    // a.out although the snapshot lists the output first.
    const Case cases[] = {
        {"tracing off", throughAQueue(false),
         "port           messages  rate/s   busy  dropped  level\n"
         "source.frames        30    30.0\n"
         "queue.in             30    30.0   49us       12      8\n"
         "queue.out            18    10.0\n"
         "sink.poses           18    10.0  100ms\n"},
        {"tracing on", throughAQueue(true),
         "port           messages  rate/s   busy    p50    p99    max  dropped  level\n"
         "source.frames        30    30.0\n"
         "queue.in             30    30.0   49us   40us  338us  338us       12      8\n"
         "queue.out            18    10.0\n"
         "sink.poses           18    10.0  100ms  237ms  1.24s  1.25s\n"},
        {"a loop", loop,
         "port   messages  rate/s\n"
         "a.in          4     0.0\n"
         "a.out         5     0.0\n"
         "b.in          5     0.0\n"
         "b.out         4     0.0\n"},
        {"no ports", nb::Stats(), "port  messages  rate/s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        nb::writeStatsTable(out, c.stats);
        EXPECT_EQ(out.str(), c.table);
    }
}

TEST(StatsJson, OneLineThatAJsonReaderGivesBackWhateverTheNames) {
    nb::Stats stats = throughAQueue(true);
    stats.timeUs = 1234567;
    // Names a JSON writer must escape, and a dot that a path-minded writer would nest.
    const std::string odd = "q\"u\\o\nte.é";
    // The queue is renamed in its node entry, its input port and the sink's joint, so escaping is
    // tried in each place a name is written.
    stats.nodes[1].path = odd;
    stats.nodes[1].counters.emplace_back("a.b", 7);
    stats.ports[1].node = odd;
    stats.ports[2].joints[0].from = odd + ".out";
    // The byte 0xFF cannot occur in UTF-8; the reader should get U+FFFD in its place, the bytes EF
    // BF BD checked below.
    stats.ports[0].name = "o\xffut";  // not UTF-8: JSON text must be

    std::ostringstream out;
    nb::writeStatsJson(out, stats);
    const std::string line = out.str();
    // Needed before the next check: on an empty string find returns npos, which equals size() - 1
    // after wrapping, and the check would pass.
    ASSERT_FALSE(line.empty());
    // The first newline must be the last character, so the one inside `odd` has to be written as
    // an escape.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // Numbers and booleans as such, for tools that read them.
    EXPECT_NE(line.find("\"timeUs\":1234567,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"latencyTracing\":true,"), std::string::npos) << line;

    pt::ptree back;
    std::istringstream in(line);
    pt::read_json(in, back);
    // A property tree stores scalars as text, so a quoted number would read back the same; the
    // searches in the raw line above tell the two apart.
    EXPECT_EQ(back.get<std::string>("timeUs"), "1234567");
    EXPECT_EQ(back.get<std::string>("latencyTracing"), "true");
    // These pointers refer into `back`, which must stay alive and unchanged while they are used.
    // Array elements have empty keys, so position identifies them.
    std::vector<const pt::ptree*> nodes;
    for (const auto& [key, node] : back.get_child("nodes"))
        nodes.push_back(&node);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[1]->get<std::string>("path"), odd);
    const pt::ptree& counters = nodes[1]->get_child("counters");
    // find takes "a.b" as one literal key, whereas get would split it at the dot and look for b
    // inside a.
    ASSERT_NE(counters.find("a.b"), counters.not_found());
    EXPECT_EQ(counters.find("a.b")->second.data(), "7");
    EXPECT_EQ(counters.find("dropped")->second.data(), "12");

    std::vector<const pt::ptree*> ports;
    for (const auto& [key, p] : back.get_child("ports"))
        ports.push_back(&p);
    ASSERT_EQ(ports.size(), 4u);
    const pt::ptree& queueIn = *ports[1];
    EXPECT_EQ(queueIn.get<std::string>("kind"), "input");
    EXPECT_EQ(queueIn.get<std::string>("node"), odd);
    EXPECT_EQ(queueIn.get<std::string>("path"), odd + ".in");
    // Exact equality holds only if the JSON keeps enough digits to restore the same double, unlike
    // the table, which rounds this value to 49us.
    EXPECT_EQ(queueIn.get<double>("busyMeanUs"), 49.2);
    // Here the dot is meant as a path: p99Us sits in a nested latency object.
    EXPECT_EQ(queueIn.get<double>("latency.p99Us"), 338);
    EXPECT_EQ(ports[2]->get_child("joints").front().second.get<std::string>("from"), odd + ".out");
    EXPECT_EQ(ports[3]->get<double>("rate"), 29.96);
    EXPECT_EQ(ports[0]->get<std::string>("name"), "o\xEF\xBF\xBDut");
    // An output has neither busy times nor joints.
    EXPECT_FALSE(ports[0]->get_child_optional("joints"));
    EXPECT_FALSE(ports[0]->get_child_optional("busyMeanUs"));
}

}  // namespace
