// The two forms a host shows a snapshot in: a table for people, a JSON line for tools.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "../app/json_file.hpp"
#include "nb/stats.hpp"

namespace nb {

namespace {

// printf's formats read the C locale's decimal point whatever the global locale is.
std::string format(const char* pattern, double value) {
    // A result longer than 63 characters is cut by snprintf, not written past the array.
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// A time given in microseconds, with three digits at most below 1000 s: "0.4us", "35us",
// "1.25ms", "12.5ms", "812ms", "1.23s", "61.5s", "3600s".
std::string duration(double us) {
    // The limits lie where rounding would add a digit, not at 10, 100 or 1000: 9.96 printed with
    // "%.1f" would read "10.0us", so from 9.95 on it takes the next form and reads "10us".
    if (us < 9.95)
        return format("%.1fus", us);
    // At 999.5 rounding would give "1000us"; the value moves on as 0.9995 ms and reads "1.00ms".
    // The step from milliseconds to seconds works the same way.
    if (us < 999.5)
        return format("%.0fus", us);
    const double ms = us / 1e3;
    if (ms < 9.995)
        return format("%.2fms", ms);
    if (ms < 99.95)
        return format("%.1fms", ms);
    if (ms < 999.5)
        return format("%.0fms", ms);
    const double s = ms / 1e3;
    if (s < 9.995)
        return format("%.2fs", s);
    if (s < 99.95)
        return format("%.1fs", s);
    return format("%.0fs", s);
}

// The indices of `stats.nodes` in the order messages flow: a node once every node that
// feeds it through a joint has come, the first in snapshot order among those that may come
// next; in a cycle, the first node left in snapshot order breaks it.
std::vector<std::size_t> flowOrder(const Stats& stats) {
    // Places nodes by counting the joints they still wait for. With nodes A, B, C and joints C to
    // A and A to B, the counts start as 1, 1, 0: C is placed first, which frees A, which frees B.
    const std::size_t n = stats.nodes.size();
    // emplace keeps the first entry, so if two nodes had the same path, joints would count for the
    // earlier one.
    std::unordered_map<std::string, std::size_t> nodeIndex;
    for (std::size_t i = 0; i < n; ++i)
        nodeIndex.emplace(stats.nodes[i].path, i);
    std::unordered_map<std::string, std::size_t> outputNode;
    std::vector<std::vector<std::size_t>> feeds(n);
    // Counts joints, not feeding nodes: two joints between the same pair add two here and list the
    // target twice in `feeds`, so the count still comes down to zero.
    std::vector<std::size_t> waitingFor(n, 0);
    for (const PortStats& port : stats.ports) {
        if (port.kind != PortStats::Output)
            continue;
        const auto node = nodeIndex.find(port.node);
        if (node != nodeIndex.end())
            outputNode.emplace(port.path(), node->second);
    }
    // A second pass, because a joint may name an output that stands later in `stats.ports` than
    // the input it feeds.
    for (const PortStats& port : stats.ports) {
        if (port.kind != PortStats::Input)
            continue;
        const auto to = nodeIndex.find(port.node);
        if (to == nodeIndex.end())
            continue;
        for (const JointStats& joint : port.joints) {
            const auto from = outputNode.find(joint.from);
            // A joint from an output the snapshot does not hold orders nothing, and a node that
            // feeds itself would wait for itself.
            if (from == outputNode.end() || from->second == to->second)
                continue;
            feeds[from->second].push_back(to->second);
            ++waitingFor[to->second];
        }
    }
    // std::greater turns the queue into one that gives the smallest index first, which keeps
    // snapshot order among the nodes that are ready.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i) {
        if (waitingFor[i] == 0)
            ready.push(i);
    }
    std::vector<char> placed(n, 0);
    std::vector<std::size_t> order;
    order.reserve(n);
    std::size_t nextUnplaced = 0;
    while (order.size() < n) {
        std::size_t i = 0;
        if (!ready.empty()) {
            i = ready.top();
            ready.pop();
            if (placed[i] != 0)
                continue;
        } else {
            // Nothing is ready although nodes are left, so they wait on a cycle. The loop finds
            // one because fewer than n are placed, and the cursor only moves forward, so the
            // search costs n steps over the whole run.
            while (placed[nextUnplaced] != 0)
                ++nextUnplaced;
            i = nextUnplaced;
        }
        placed[i] = 1;
        order.push_back(i);
        for (const std::size_t next : feeds[i]) {
            // A node placed early to break a cycle is skipped here; counting it down further could
            // queue it a second time.
            if (placed[next] == 0 && --waitingFor[next] == 0)
                ready.push(next);
        }
    }
    return order;
}

// One column of the table. Cells are kept by row, so the columns must receive the same number of
// them for index r to mean the same port throughout.
struct Column {
    // Not explicit, since the array in writeStatsTable is filled from brace lists such as {"port",
    // true}.
    Column(const char* heading, bool left = false) : heading(heading), left(left) {}

    const char* heading;
    bool left;
    std::vector<std::string> cells;
    bool used = false;  // some row has a cell

    // An empty cell is stored too, to keep the rows aligned; it just does not mark the column as
    // used.
    void add(std::string cell) {
        used = used || !cell.empty();
        cells.push_back(std::move(cell));
    }
};

std::string text(std::uint64_t value) {
    return std::to_string(value);
}

}  // namespace

// Collects the cells of all rows first, then decides which columns show and how wide they are, and
// only then builds the text. One row stands for one port, with the nodes in the order of
// flowOrder.
void writeStatsTable(std::ostream& out, const Stats& stats) {
    // The ports of each node, inputs first.
    std::unordered_map<std::string, std::vector<const PortStats*>> portsOf;
    for (const PortStats& port : stats.ports) {
        if (port.kind == PortStats::Input)
            portsOf[port.node].push_back(&port);
    }
    for (const PortStats& port : stats.ports) {
        if (port.kind == PortStats::Output)
            portsOf[port.node].push_back(&port);
    }

    // The order must match the headings in the array below, as these values index it; Count, being
    // last, is the number of columns.
    enum { Port, Messages, Rate, Busy, P50, P99, Max, Dropped, Level, Count };
    Column columns[Count] = {{"port", true}, {"messages"}, {"rate/s"},  {"busy"}, {"p50"},
                             {"p99"},        {"max"},      {"dropped"}, {"level"}};
    for (const std::size_t index : flowOrder(stats)) {
        const NodeStats& node = stats.nodes[index];
        const auto ports = portsOf.find(node.path);
        // A node without ports gets no row, and so its counters do not appear in the table either.
        if (ports == portsOf.end())
            continue;
        // Dropped and level belong to the node, so they go on the first of its rows and stay blank
        // on the others.
        bool first = true;
        for (const PortStats* port : ports->second) {
            const bool input = port->kind == PortStats::Input;
            columns[Port].add(port->path());
            columns[Messages].add(text(port->messages));
            columns[Rate].add(format("%.1f", port->rate));
            // Without a timed delivery there is no mean, and a blank cell says so where "0.0us"
            // would look like a measurement.
            columns[Busy].add(input && port->busySamples != 0 ? duration(port->busyMeanUs) : "");
            const bool aged = input && port->latency.count != 0;
            columns[P50].add(aged ? duration(port->latency.p50Us) : "");
            columns[P99].add(aged ? duration(port->latency.p99Us) : "");
            columns[Max].add(aged ? duration(port->latency.maxUs) : "");
            for (const int counter : {Dropped, Level}) {
                std::string cell;
                for (const auto& [name, value] : node.counters) {
                    // Counters are matched by the column's heading, so a counter under another
                    // name is left out here; the JSON form lists them all.
                    if (first && name == columns[counter].heading)
                        cell = text(value);
                }
                columns[counter].add(std::move(cell));
            }
            first = false;
        }
    }
    // The age columns stay while tracing is on, so that an empty one says none arrived.
    for (const int age : {P50, P99, Max})
        columns[age].used = columns[age].used || stats.latencyTracing;
    // These three stay even when there are no rows, so an empty snapshot still prints its heading
    // line.
    columns[Port].used = true;
    columns[Messages].used = true;
    columns[Rate].used = true;

    std::vector<std::size_t> widths(Count, 0);
    for (int c = 0; c < Count; ++c) {
        // Starting from the heading's length and taking the longest cell keeps the width at or
        // above both; the padding below relies on it.
        widths[c] = std::string(columns[c].heading).size();
        for (const std::string& cell : columns[c].cells)
            widths[c] = std::max(widths[c], cell.size());
    }
    const std::size_t rows = columns[Port].cells.size();
    std::string table;
    // Appends one line to the table; `cellOf` gives the text for a column number, so the heading
    // and the rows share the same layout.
    const auto line = [&](const std::function<const std::string&(int)>& cellOf) {
        std::string row;
        for (int c = 0; c < Count; ++c) {
            if (!columns[c].used)
                continue;
            const std::string& cell = cellOf(c);
            // An unsigned subtraction: it would wrap to a huge length if a cell were longer than
            // its column's width.
            const std::string pad(widths[c] - cell.size(), ' ');
            if (!row.empty())
                row += "  ";
            row += columns[c].left ? cell + pad : pad + cell;
        }
        // Drops the blanks that pad the last cells. For a row of blanks alone npos + 1 is 0, which
        // erases the whole row.
        row.erase(row.find_last_not_of(' ') + 1);
        table += row + '\n';
    };
    std::vector<std::string> headings;
    for (const Column& column : columns)
        headings.emplace_back(column.heading);
    // The return type must be spelled out: without it the lambda would return a copy, and the
    // reference that std::function passes on would dangle.
    line([&](int c) -> const std::string& { return headings[c]; });
    for (std::size_t r = 0; r < rows; ++r)
        line([&](int c) -> const std::string& { return columns[c].cells[r]; });
    out << table;
}

namespace {

// RapidJSON's writer, which escapes what JSON needs; a name that is not UTF-8 (the C++ API
// takes any bytes) has each byte of its faulty sequence written as U+FFFD, since JSON text
// must be UTF-8.
class JsonLine {
public:
    JsonLine() : writer_(buffer_) {}

    void key(const char* name) { writer_.Key(name); }
    void text(const std::string& value) {
        // Valid text, the usual case, goes to the writer without being copied first.
        if (detail::invalidUtf8(value) == std::string::npos) {
            writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
            return;
        }
        std::string mended;
        std::string rest = value;
        // Drops one faulty byte per turn and searches again from the byte after it. For the bytes
        // 'a', 0xFF, 'b' the fault is at 1: "a" and U+FFFD are kept, and "b" is left as the rest.
        for (std::size_t bad; (bad = detail::invalidUtf8(rest)) != std::string::npos;) {
            mended += rest.substr(0, bad) + "\xEF\xBF\xBD";
            rest.erase(0, bad + 1);
        }
        mended += rest;
        writer_.String(mended.data(), static_cast<rapidjson::SizeType>(mended.size()));
    }
    // The overloads are picked by the argument's exact type. An int would fit the three equally
    // well and not compile, so cast it first.
    void number(std::uint64_t value) { writer_.Uint64(value); }
    void number(long long value) { writer_.Int64(value); }
    // Only finite values reach here; JSON has no others.
    void number(double value) { writer_.Double(std::isfinite(value) ? value : 0.0); }
    void boolean(bool value) { writer_.Bool(value); }
    void beginObject() { writer_.StartObject(); }
    void endObject() { writer_.EndObject(); }
    void beginArray() { writer_.StartArray(); }
    void endArray() { writer_.EndArray(); }
    const char* str() const { return buffer_.GetString(); }
    std::size_t size() const { return buffer_.GetSize(); }

private:
    // Declared before writer_, which is built on it: members are constructed in this order and
    // destroyed in the reverse one.
    rapidjson::StringBuffer buffer_;
    rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

}  // namespace

// Writes the snapshot as one object on one line, with nodes and ports in snapshot order rather
// than in the flow order of the table. RapidJSON tracks the nesting, so each begin call needs its
// end call and a key comes before each value in an object.
void writeStatsJson(std::ostream& out, const Stats& stats) {
    JsonLine json;
    json.beginObject();
    json.key("timeUs");
    json.number(stats.timeUs);
    json.key("latencyTracing");
    json.boolean(stats.latencyTracing);
    json.key("nodes");
    json.beginArray();
    for (const NodeStats& node : stats.nodes) {
        json.beginObject();
        json.key("path");
        json.text(node.path);
        json.key("typeName");
        json.text(node.typeName);
        json.key("counters");
        json.beginObject();
        for (const auto& [name, value] : node.counters) {
            json.text(name);  // a key is written as a string
            json.number(value);
        }
        json.endObject();
        json.endObject();
    }
    json.endArray();

    json.key("ports");
    json.beginArray();
    for (const PortStats& port : stats.ports) {
        const bool input = port.kind == PortStats::Input;
        json.beginObject();
        json.key("kind");
        json.text(input ? "input" : "output");
        json.key("node");
        json.text(port.node);
        json.key("name");
        json.text(port.name);
        json.key("path");
        json.text(port.path());
        json.key("messageType");
        json.text(port.messageType);
        json.key("messages");
        json.number(port.messages);
        json.key("rate");
        json.number(port.rate);
        json.key("windowSeconds");
        json.number(port.windowSeconds);
        json.key("lastMessageUs");
        json.number(port.lastMessageUs);
        // An output has none of these keys, so a reader has to look at "kind" before asking for
        // them. An input has them even when nothing was measured, with a count of 0.
        if (input) {
            json.key("busySamples");
            json.number(port.busySamples);
            json.key("busyMeanUs");
            json.number(port.busyMeanUs);
            json.key("busyMaxUs");
            json.number(port.busyMaxUs);
            json.key("latency");
            json.beginObject();
            json.key("count");
            json.number(port.latency.count);
            json.key("p50Us");
            json.number(port.latency.p50Us);
            json.key("p99Us");
            json.number(port.latency.p99Us);
            json.key("maxUs");
            json.number(port.latency.maxUs);
            json.endObject();
            json.key("joints");
            json.beginArray();
            for (const JointStats& joint : port.joints) {
                json.beginObject();
                json.key("from");
                json.text(joint.from);
                json.key("messages");
                json.number(joint.messages);
                json.key("busySamples");
                json.number(joint.busySamples);
                json.key("busyMeanUs");
                json.number(joint.busyMeanUs);
                json.key("busyMaxUs");
                json.number(joint.busyMaxUs);
                json.endObject();
            }
            json.endArray();
        }
        json.endObject();
    }
    json.endArray();
    json.endObject();

    // The newline is added before the single write, so the line reaches the stream in one piece.
    std::string line(json.str(), json.size());
    line += '\n';
    out << line;
}

}  // namespace nb
