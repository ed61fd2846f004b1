#pragma once

// Figures of a running tree: how many messages each port carried and how fast, how long
// the receiving nodes took, and, while latency tracing is on, how old the messages were
// when they arrived. The counting is always on and costs a few increments per message;
// the snapshot reads it without stopping anything.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "nb/export.hpp"

namespace nb {

class NodeBase;

/// Figures of one joint, as seen by its input.
struct JointStats {
    /// Path of the output that delivers through the joint, from the snapshot's top node
    /// (the full path for an output outside that tree).
    std::string from;
    /// Messages the joint delivered (ends of stream not counted).
    std::uint64_t messages = 0;
    /// Deliveries timed for `busyMeanUs` and `busyMaxUs`.
    std::uint64_t busySamples = 0;
    /// Mean time spent inside the input's receive (the node's own code), in microseconds.
    double busyMeanUs = 0;
    /// Longest of the timed receives, in microseconds.
    double busyMaxUs = 0;
};

/// Age of the messages an input received while latency tracing was on: the time from
/// their origin (see `MessageBase::originUs`) to their arrival, in microseconds.
struct LatencyStats {
    std::uint64_t count = 0;  ///< messages measured
    double p50Us = 0;         ///< median age
    double p99Us = 0;         ///< 99th percentile
    double maxUs = 0;         ///< the oldest, exact
};

/// Figures of one input or output.
struct PortStats {
    /// Which kind of port.
    enum Kind { Output, Input };
    Kind kind = Output;
    /// Path of the port's node from the snapshot's top node ("" for the top node itself).
    std::string node;
    /// The port's name in its node.
    std::string name;
    /// The message type the port carries.
    std::string messageType;
    /// Messages sent (outputs) or delivered through joints (inputs), since the port was
    /// made; ends of stream are not counted.
    std::uint64_t messages = 0;
    /// Messages per second over `windowSeconds`, counted exactly: the difference of two
    /// snapshots' counts over the time between them. 0 until a second snapshot.
    double rate = 0;
    /// The time the rate covers: from the newest earlier snapshot at least the window
    /// given to `collectStats` old (or the oldest one, while none is that old) to now.
    double windowSeconds = 0;
    /// Wall-clock time (as `nb::timestamp_us()`) of the snapshot that first saw the
    /// current count, so the last message came at most that long before it; 0 when no
    /// snapshot has seen a message yet.
    long long lastMessageUs = 0;
    /// Inputs: the joints that deliver to the input, in no set order.
    std::vector<JointStats> joints;
    /// Inputs: time in the receiving node's code over all joints, in microseconds, from
    /// every 64th delivery of each joint (the first one included).
    std::uint64_t busySamples = 0;
    double busyMeanUs = 0;  ///< see `busySamples`
    double busyMaxUs = 0;   ///< see `busySamples`
    /// Inputs: the age of the messages received while latency tracing was on.
    LatencyStats latency;

    /// "node.name", or the name alone for a port of the top node.
    std::string path() const { return node.empty() ? name : node + "." + name; }
};

/// What a node counts of its own: the values of its read-only counter properties (a
/// queue's "received", "sent", "dropped" and "level", a bridge node's "rejected", ...).
struct NB_API NodeStats {
    /// Path from the snapshot's top node ("" for the top node itself).
    std::string path;
    /// The type name the registry made the node under, or empty.
    std::string typeName;
    /// Each read-only counter as (name, value), in name order.
    std::vector<std::pair<std::string, std::uint64_t>> counters;

    /// The counter `name`, or `fallback` when the node has none of that name.
    std::uint64_t counter(const std::string& name, std::uint64_t fallback = 0) const;
};

/// A snapshot of a whole tree.
struct NB_API Stats {
    /// Wall-clock time of the snapshot (as `nb::timestamp_us()`).
    long long timeUs = 0;
    /// Whether latency tracing was on at the top node.
    bool latencyTracing = false;
    /// Every node of the tree with what it counts, the top node first, then depth first in
    /// key order.
    std::vector<NodeStats> nodes;
    /// Every port of the tree, node by node in the order of `nodes`, outputs before inputs,
    /// each in key order.
    std::vector<PortStats> ports;

    /// The port "node.name" (see `PortStats::path`), or null.
    const PortStats* port(const std::string& path) const;
    /// The node at `path`, or null.
    const NodeStats* node(const std::string& path) const;
};

/// Takes a snapshot of the tree below `top`. Safe from any thread while the tree runs and
/// while nodes, ports and joints are added and removed through `NodeBase` (not through its
/// modifiable maps): each count is read once, all within one pass that holds the lock of
/// those changes. Each call also keeps what it saw, so that the next one can compute rates
/// over `window`; calls closer than a sixteenth of `window` to the last kept one keep
/// nothing new. Costs O(ports + joints) and one short allocation per port on its first
/// snapshot.
NB_API Stats collectStats(const NodeBase& top,
                          std::chrono::nanoseconds window = std::chrono::seconds(1));

/// Switches latency tracing on or off for every input below `top`, and for nodes and
/// inputs added below it later. While on, every delivery through a joint reads the clock
/// once, to take the message's age; a message without an origin yet gets that time as its
/// origin.
NB_API void setLatencyTracing(NodeBase& top, bool on);
/// Whether latency tracing is on at `node` (as `setLatencyTracing` left it on the node or
/// an ancestor when the node joined).
NB_API bool latencyTracing(const NodeBase& node);

/// Writes `stats` as a table for a terminal, each line ending in a newline: a heading, then
/// one row per port with its messages, rate per second and, for inputs, the mean time in
/// the receiving node; the age of the messages (p50, p99, max) while latency tracing is on;
/// and on the first row of each node its "dropped" and "level" counters. Nodes come in the
/// order the messages flow (a node after those that feed it, otherwise in the order of
/// `stats.nodes`), each with its inputs before its outputs; nodes without ports are left
/// out, and so is a column that no row fills. Times are in us, ms or s with three digits
/// at most. A table of a few short paths fits 80 columns.
NB_API void writeStatsTable(std::ostream& out, const Stats& stats);

/// Writes `stats` as one line of JSON (one JSON Lines record, ending in a newline) with the
/// members named as the fields of `Stats`: "timeUs", "latencyTracing", "nodes" (each with
/// "path", "typeName" and "counters", an object of name and value) and "ports" (each with
/// "kind" ("output" or "input"), "node", "name", "path", "messageType", "messages", "rate",
/// "windowSeconds", "lastMessageUs", and for inputs "busySamples", "busyMeanUs", "busyMaxUs",
/// "latency" and "joints"). Counts and times are JSON numbers, "latencyTracing" a boolean;
/// a name that is not UTF-8 shows each byte of a faulty sequence as U+FFFD. The line goes
/// to `out` in one write; a failed write leaves `out` failed.
NB_API void writeStatsJson(std::ostream& out, const Stats& stats);

}  // namespace nb
