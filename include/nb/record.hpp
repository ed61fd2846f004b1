#pragma once

/// @file
/// Recordings: what a pipeline's streams carried, kept in an SQLite file, and played back.
/// Part of `libnubelo_record.so` (CMake target `nubelo::record`, pkg-config
/// `nubelo_record`), which links SQLite; the core library does not. This header includes
/// no SQLite header. `docs/recording.md` gives the file's tables, for any SQLite client.
///
/// A message type is recordable once its codec (`nb::net::Codec<T>`, the bridge's) is
/// registered here under a short name, which names the recorder's input for the type:
///
/// ```cpp
/// NB_NODE_LIBRARY(registry) {
///     nb::record::registerType<app::Reading>("reading");  // input "reading" of a recorder
/// }
/// ```
///
/// The built-in types are registered by this library itself: "string", "bool", "int",
/// "int64", "uint64", "float", "double", "float_vector", "double_vector", "int_vector" and
/// "image" (`nb::Image`).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "nb/export.hpp"
#include "nb/net.hpp"
#include "nb/node.hpp"
#include "nb/node_registry.hpp"
#include "nb/queue.hpp"
#include "nb/typed.hpp"

namespace nb::record {

/// The layout of the tables that this build writes and reads (the `format` column).
inline constexpr int kFormat = 1;

/// What the recorder and the player need of one message type.
struct StreamType {
    std::string typeName;   ///< the message type name, as ports give it ("pipeline::Frame")
    std::string shortName;  ///< the recorder's input for it ("frame"): no '.', not empty
    const std::type_info* messageClass = nullptr;  ///< `typeid(nb::Message<T>)`
    std::uint32_t codecVersion = 0;                ///< `nb::net::Codec<T>::version`
    net::EncodeFunction encode = nullptr;          ///< the codec's encode step
    net::DecodeFunction decode = nullptr;          ///< the codec's decode step
};

/// Registers `type`, which must fill in every field. A type name or short name that is
/// taken already changes nothing and returns false. Safe from any thread.
NB_API bool registerStreamType(const StreamType& type);

/// The type registered under the message type name `typeName`, or null.
NB_API const StreamType* findStreamType(const std::string& typeName);

/// Every registered type, built-in ones first, then in the order registered.
NB_API std::vector<StreamType> streamTypes();

/// Registers `nb::Message<T>` with `nb::net::Codec<T>` under `shortName`; see
/// `registerStreamType`.
template <typename T>
bool registerType(const std::string& shortName) {
    return registerStreamType(StreamType{TypeName<T>::name(), shortName, &typeid(Message<T>),
                                         net::Codec<T>::version, &net::detail::encodeMessage<T>,
                                         &net::detail::decodeMessage<T>});
}

/// Decodes one message of `type` from the `size` bytes at `data`, as the player does with
/// every row: null, with `detail` saying why, for bytes the codec refuses, too few or too
/// many. Never throws for any bytes.
NB_API std::shared_ptr<MessageBase> decodeRow(const StreamType& type, const void* data,
                                              std::size_t size, std::string& detail);

/// What a file that is not a recording (or that cannot be read) makes the readers throw:
/// one line, naming the file.
class NB_API RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~RecordingError() override;
};

/// One stream of a recording, as `readRecordingInfo` finds it.
struct StreamInfo {
    std::int64_t id = 0;             ///< its row id in the streams table
    std::string name;                ///< the recorder's input it came through
    std::string typeName;            ///< the message type name
    std::uint32_t codecVersion = 0;  ///< the codec's version when recorded
    std::string node;                ///< the outputs that fed it, as paths ("src.frames")
    std::uint64_t messages = 0;      ///< messages in the file
    std::uint64_t bytes = 0;         ///< the codec's bytes of those messages
    std::int64_t firstNs = 0;        ///< time stamp of the first message (0 without any)
    std::int64_t lastNs = 0;         ///< time stamp of the last message (0 without any)
};

/// A recording's summary.
struct RecordingInfo {
    std::string path;                 ///< the file, as given
    int format = 0;                   ///< the tables' layout
    std::string host;                 ///< the host that recorded it
    std::int64_t startNs = 0;         ///< when recording began, ns since the Unix epoch
    std::int64_t endNs = 0;           ///< the last committed message's time stamp (or `startNs`)
    std::int64_t part = 0;            ///< 0 for the first file of a recording, then 1, 2, ...
    std::vector<StreamInfo> streams;  ///< by id
    std::uint64_t messages = 0;       ///< in all streams
    std::uint64_t bytes = 0;          ///< in all streams
};

/// Reads the summary of the recording at `path`, opened read-only. Throws `RecordingError`
/// ("PATH: WHY") for a missing file, a file that is not SQLite, SQLite without the
/// recording's tables, a format from the future, and damaged pages.
NB_API RecordingInfo readRecordingInfo(const std::string& path);

/// The name of part `part` of a recording split from `path`: `path` itself for part 0,
/// then "run_1.db3", "run_2.db3", ... for "run.db3" (the number before the extension).
NB_API std::string partPath(const std::string& path, std::int64_t part);

namespace detail {
class RecorderCore;
class PlayerCore;
}  // namespace detail

/// A node that writes every message reaching its inputs into a recording, through a
/// bounded queue and a writer thread of its own, so that it never holds up the sender
/// beyond a push (unless its policy is "block" and the queue is full).
///
/// Inputs: one per recordable type, named by its short name ("frame", "image", ...), each
/// a stream of its own named like the input; property "inputs" (for example
/// `inputs=left:frame,right:frame`, short or full type names) replaces them with the inputs
/// named there, for several streams of one type. Changing it while running is refused (the
/// new text takes effect at the next start).
///
/// Properties, read at start: "path" (the file; required; an existing file is refused),
/// "max_size" (bytes of messages per file, 0: no limit), "max_duration" (seconds per file,
/// 0: no limit): past either a new file is started, named by `partPath`; "capacity"
/// (messages that may wait, 1 to `QueueBase::kMaxCapacity`), "batch" (messages per
/// transaction), "batch_bytes" (bytes per transaction) and "commit_ms" (the longest a
/// message waits for its transaction's commit); "policy" (as the queue node's, takes effect
/// at once). Read-only counters, from 0 at every start: "received", "messages" (committed
/// to files), "bytes" (the codec's bytes of those), "dropped" (by the policy, while not
/// running, and after a write failed), "rejected" (the codec threw), "files", and "level"
/// (messages waiting for the writer). Once stopped, "received" = "messages" + "dropped" +
/// "rejected".
///
/// A write that fails (a full disk, a file-size limit) writes one line to standard error,
/// closes the file with everything committed before it, and drops what comes afterwards;
/// the pipeline goes on. A SIGKILL loses at most the messages not yet committed: those
/// waiting (at most "capacity") and the open transaction (at most "batch" messages, held
/// for at most "commit_ms" while messages keep coming).
///
/// At the end of stream on every joined input the writer commits what it holds and the
/// recorder finishes. `stop` writes what waits, commits and closes the file.
class NB_API Recorder final : public NodeBase {
public:
    /// A stopped recorder with the default properties and an input per registered type.
    Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    /// Stops, and cuts the inputs' joints before anything goes.
    ~Recorder() override;

    /// Messages that reached an input since the last start.
    std::uint64_t received() const;
    /// Messages committed to files since the last start.
    std::uint64_t messages() const;
    /// Bytes of the messages committed since the last start.
    std::uint64_t bytes() const;
    /// Messages dropped since the last start.
    std::uint64_t dropped() const;
    /// Messages whose codec threw since the last start.
    std::uint64_t rejected() const;
    /// Files begun since the last start.
    std::uint64_t files() const;
    /// Messages waiting for the writer now, taken by it and not written yet included.
    std::uint64_t level() const;

private:
    class Input;
    void rebuildInputs(bool starting);
    bool begin();
    void end();

    std::shared_ptr<detail::RecorderCore> core_;
    std::string builtInputs_;  // the "inputs" text the inputs were made from
};

/// A node that plays a recording back: every message of the chosen streams on an output
/// named like the stream, of the recorded type, with the recorded spacing, on a thread of
/// its own.
///
/// Setting "path" reads the file's streams and makes the outputs (an unknown type or codec
/// version writes one line and gets none); a file that is not a recording is refused with
/// `std::invalid_argument`. Properties: "streams" (names separated by commas; empty, the
/// default: all), "rate" (1.0: real time, 2.0: twice as fast, 0: as fast as possible),
/// "loop" (start over at the end), "start" and "end" (seconds from the recording's start;
/// "end" 0: to the end), read at start, except that "rate" and "paused" (stop sending until
/// set false again, keeping the spacing) take effect at the next message while running.
/// The method "seek" (and `seek`) goes to a time while running. Read-only counters: "sent",
/// "rejected" (rows the codec refused; the first of each stream writes one line).
///
/// Playback begins once the whole tree runs (the topmost node is Running), so that nodes
/// started after the player miss nothing. At the recording's end (or "end") the player
/// sends the end of stream on every output and finishes, unless it loops. A file damaged in the
/// middle writes one line and ends the same way.
class NB_API Player final : public NodeBase {
public:
    /// A stopped player without a file.
    Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    /// Stops the thread.
    ~Player() override;

    /// Goes to `seconds` from the recording's start before the next message; any thread.
    void seek(double seconds);
    /// Messages sent since the last start.
    std::uint64_t sent() const;
    /// Rows the codec refused since the last start.
    std::uint64_t rejected() const;
    /// Whether the recording was played to its end (or "end") since the last start.
    bool finished() const;

private:
    void loadStreams(bool report);
    bool begin();
    void end();

    std::shared_ptr<detail::PlayerCore> core_;
};

/// Registers `Recorder` as "record.Recorder" and `Player` as "record.Player".
NB_API void registerRecordNodes(NodeRegistry& registry);

}  // namespace nb::record
