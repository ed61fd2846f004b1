// The two forms a host shows a snapshot in: a table for people, a JSON line for tools.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <locale>
#include <ostream>
#include <queue>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "nb/stats.hpp"

namespace nb {

namespace {

namespace pt = boost::property_tree;

// printf's formats read the C locale's decimal point whatever the global locale is.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// A time given in microseconds, with three digits at most below 1000 s: "0.4us", "35us",
// "1.25ms", "12.5ms", "812ms", "1.23s", "61.5s", "3600s".
std::string duration(double us) {
    if (us < 9.95)
        return format("%.1fus", us);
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
    const std::size_t n = stats.nodes.size();
    std::unordered_map<std::string, std::size_t> nodeIndex;
    for (std::size_t i = 0; i < n; ++i)
        nodeIndex.emplace(stats.nodes[i].path, i);
    std::unordered_map<std::string, std::size_t> outputNode;
    std::vector<std::vector<std::size_t>> feeds(n);
    std::vector<std::size_t> waitingFor(n, 0);
    for (const PortStats& port : stats.ports) {
        if (port.kind != PortStats::Output)
            continue;
        const auto node = nodeIndex.find(port.node);
        if (node != nodeIndex.end())
            outputNode.emplace(port.path(), node->second);
    }
    for (const PortStats& port : stats.ports) {
        if (port.kind != PortStats::Input)
            continue;
        const auto to = nodeIndex.find(port.node);
        if (to == nodeIndex.end())
            continue;
        for (const JointStats& joint : port.joints) {
            const auto from = outputNode.find(joint.from);
            if (from == outputNode.end() || from->second == to->second)
                continue;
            feeds[from->second].push_back(to->second);
            ++waitingFor[to->second];
        }
    }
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
            while (placed[nextUnplaced] != 0)
                ++nextUnplaced;
            i = nextUnplaced;
        }
        placed[i] = 1;
        order.push_back(i);
        for (const std::size_t next : feeds[i]) {
            if (placed[next] == 0 && --waitingFor[next] == 0)
                ready.push(next);
        }
    }
    return order;
}

struct Column {
    Column(const char* heading, bool left = false) : heading(heading), left(left) {}

    const char* heading;
    bool left;
    std::vector<std::string> cells;
    bool used = false;  // some row has a cell

    void add(std::string cell) {
        used = used || !cell.empty();
        cells.push_back(std::move(cell));
    }
};

std::string text(std::uint64_t value) {
    return std::to_string(value);
}

// A double in decimal, as short as its value allows, whatever the global locale.
std::string text(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(12);
    out << value;
    return out.str();
}

}  // namespace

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

    enum { Port, Messages, Rate, Busy, P50, P99, Max, Dropped, Level, Count };
    Column columns[Count] = {{"port", true}, {"messages"}, {"rate/s"},  {"busy"}, {"p50"},
                             {"p99"},        {"max"},      {"dropped"}, {"level"}};
    for (const std::size_t index : flowOrder(stats)) {
        const NodeStats& node = stats.nodes[index];
        const auto ports = portsOf.find(node.path);
        if (ports == portsOf.end())
            continue;
        bool first = true;
        for (const PortStats* port : ports->second) {
            const bool input = port->kind == PortStats::Input;
            columns[Port].add(port->path());
            columns[Messages].add(text(port->messages));
            columns[Rate].add(format("%.1f", port->rate));
            columns[Busy].add(input && port->busySamples != 0 ? duration(port->busyMeanUs) : "");
            const bool aged = input && port->latency.count != 0;
            columns[P50].add(aged ? duration(port->latency.p50Us) : "");
            columns[P99].add(aged ? duration(port->latency.p99Us) : "");
            columns[Max].add(aged ? duration(port->latency.maxUs) : "");
            for (const int counter : {Dropped, Level}) {
                std::string cell;
                for (const auto& [name, value] : node.counters) {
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
    columns[Port].used = true;
    columns[Messages].used = true;
    columns[Rate].used = true;

    std::vector<std::size_t> widths(Count, 0);
    for (int c = 0; c < Count; ++c) {
        widths[c] = std::string(columns[c].heading).size();
        for (const std::string& cell : columns[c].cells)
            widths[c] = std::max(widths[c], cell.size());
    }
    const std::size_t rows = columns[Port].cells.size();
    std::string table;
    const auto line = [&](const std::function<const std::string&(int)>& cellOf) {
        std::string row;
        for (int c = 0; c < Count; ++c) {
            if (!columns[c].used)
                continue;
            const std::string& cell = cellOf(c);
            const std::string pad(widths[c] - cell.size(), ' ');
            if (!row.empty())
                row += "  ";
            row += columns[c].left ? cell + pad : pad + cell;
        }
        row.erase(row.find_last_not_of(' ') + 1);
        table += row + '\n';
    };
    std::vector<std::string> headings;
    for (const Column& column : columns)
        headings.emplace_back(column.heading);
    line([&](int c) -> const std::string& { return headings[c]; });
    for (std::size_t r = 0; r < rows; ++r)
        line([&](int c) -> const std::string& { return columns[c].cells[r]; });
    out << table;
}

void writeStatsJson(std::ostream& out, const Stats& stats) {
    // Appended rather than put(): a name with a dot ("a.b") must not become nested objects.
    const auto put = [](pt::ptree& tree, const std::string& key, std::string value) {
        tree.push_back(pt::ptree::value_type(key, pt::ptree(std::move(value))));
    };
    const auto child = [](pt::ptree& tree, const std::string& key, pt::ptree value) {
        if (!value.empty())  // the writer would show an empty one as ""
            tree.push_back(pt::ptree::value_type(key, std::move(value)));
    };

    pt::ptree root;
    put(root, "timeUs", std::to_string(stats.timeUs));
    put(root, "latencyTracing", stats.latencyTracing ? "true" : "false");

    pt::ptree nodes;
    for (const NodeStats& node : stats.nodes) {
        pt::ptree entry;
        put(entry, "path", node.path);
        put(entry, "typeName", node.typeName);
        pt::ptree counters;
        for (const auto& [name, value] : node.counters)
            put(counters, name, text(value));
        child(entry, "counters", std::move(counters));
        nodes.push_back(pt::ptree::value_type("", std::move(entry)));
    }
    child(root, "nodes", std::move(nodes));

    pt::ptree ports;
    for (const PortStats& port : stats.ports) {
        const bool input = port.kind == PortStats::Input;
        pt::ptree entry;
        put(entry, "kind", input ? "input" : "output");
        put(entry, "node", port.node);
        put(entry, "name", port.name);
        put(entry, "path", port.path());
        put(entry, "messageType", port.messageType);
        put(entry, "messages", text(port.messages));
        put(entry, "rate", text(port.rate));
        put(entry, "windowSeconds", text(port.windowSeconds));
        put(entry, "lastMessageUs", std::to_string(port.lastMessageUs));
        if (input) {
            put(entry, "busySamples", text(port.busySamples));
            put(entry, "busyMeanUs", text(port.busyMeanUs));
            put(entry, "busyMaxUs", text(port.busyMaxUs));
            pt::ptree latency;
            put(latency, "count", text(port.latency.count));
            put(latency, "p50Us", text(port.latency.p50Us));
            put(latency, "p99Us", text(port.latency.p99Us));
            put(latency, "maxUs", text(port.latency.maxUs));
            child(entry, "latency", std::move(latency));
            pt::ptree joints;
            for (const JointStats& joint : port.joints) {
                pt::ptree j;
                put(j, "from", joint.from);
                put(j, "messages", text(joint.messages));
                put(j, "busySamples", text(joint.busySamples));
                put(j, "busyMeanUs", text(joint.busyMeanUs));
                put(j, "busyMaxUs", text(joint.busyMaxUs));
                joints.push_back(pt::ptree::value_type("", std::move(j)));
            }
            child(entry, "joints", std::move(joints));
        }
        ports.push_back(pt::ptree::value_type("", std::move(entry)));
    }
    child(root, "ports", std::move(ports));

    std::ostringstream line;
    pt::write_json(line, root, false);
    out << line.str();
}

}  // namespace nb
