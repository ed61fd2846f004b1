#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "nb/export.hpp"
#include "nb/node.hpp"
#include "nb/object.hpp"

namespace nb {

/// The host of a node tree. Owns the root node, gives every property of the tree a value
/// from the command line and a JSON configuration file, drives the tree through its
/// lifecycle, prints every change of its own state as "State changed: OLD -> NEW" as a
/// console line (standard output unless the host chose another sink, see nb/console.hpp),
/// and lets a thread wait until another one tells it to quit.
///
/// Typical host:
/// @code
/// nb::Application app(argc, argv, std::move(root), "settings.json");
/// app.run();
/// app.waitUntilQuit();  // another thread calls app.quit()
/// @endcode
///
/// `run`, `quit`, `waitUntilQuit`, `state` and the destructor may be called from
/// different threads. Only one of `run`, `quit` and the destructor drives the tree at a
/// time: a call that finds another thread driving it waits for its turn, except a `quit`
/// during `run`'s start-up, which is held for `run` to carry out. A lifecycle call made
/// from inside a lifecycle callback goes ahead on the tree at once.
class NB_API Application {
public:
    /// Application state; the numbers are part of the interface.
    enum State : std::int32_t {
        Uninitialized = 0,
        Initializing = 1,
        Starting = 2,
        Running = 3,
        Stopping = 4,
        Deinitializing = 5,
        Quit = 6,  ///< after `quit()`; printed as "deinitializing", like value 5
        /// printed as "error": the tree's `init` or `start` reported failure, or a step of
        /// `run` or `quit` threw; the tree stays where its failed operation left it
        Error = 7,
    };

    /// What the config file holds.
    enum class ConfigScope {
        /// The root node's properties (a child's property published on the root included),
        /// one member each by its key; what a host that publishes its settings wants.
        Root,
        /// Every property of the tree, by its dotted path below the root as the command line
        /// names it (`{"src": {"rate": "5"}}` for "src.rate"); what a host of any tree wants.
        /// A value that several paths reach (a child's property and the root's publication
        /// of it) is one setting: written once, under its first path in the command line's
        /// order (the root's own keys come first), and read from the first of its paths that
        /// the file holds.
        Tree,
    };

    /// Takes the command line (not copied: `argv` must outlive the constructor) and the
    /// built tree, sets the config file path, then reads the properties: "--help" prints
    /// the option listing (each option with its type, description, default and what its
    /// descriptor allows; read-only properties are no options) and ends the process with
    /// status 0; "--config PATH" replaces
    /// `configFile`; a config file that exists is read, a missing one is written; then
    /// the command-line values are applied, so that an option given on the command line
    /// wins over the file. Every property is the option of its dotted
    /// path below the root; properties of the same path (a child's property published on
    /// the root under that path) share one option and all take its value. "--NAME=" gives
    /// NAME the empty text. Errors of Boost.Program_options and Boost.PropertyTree pass
    /// through unchanged; a property's `std::invalid_argument` for a command-line value
    /// comes out as `std::invalid_argument` "bad value for --NAME: " followed by its text,
    /// NAME being the full option name also when the command line abbreviated it; every
    /// command-line value is checked before the config file is touched. The config file
    /// holds the root's properties (`ConfigScope::Root`).
    ///
    /// Three more options are the host's, whatever the tree: "--stats [SECONDS]" and
    /// "--stats-json FILE" set `statsOptions` (SECONDS, 1 when no number follows, must be more
    /// than 0 and at most 1000000; FILE must not be empty; otherwise `std::invalid_argument`
    /// "bad value for --stats: ..."), and "--latency" switches latency tracing on for the tree
    /// (see `nb::setLatencyTracing`).
    Application(int argc, const char* const* argv, std::unique_ptr<NodeBase> root,
                std::string configFile = {});
    /// As above, with the config file holding what `scope` names.
    Application(int argc, const char* const* argv, std::unique_ptr<NodeBase> root,
                std::string configFile, ConfigScope scope);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    /// Waits for a `run` or `quit` on another thread to finish, goes through the quit
    /// sequence's state lines, stopping and deinitialising the tree only when it is Running
    /// or Idle, then destroys the tree. Never throws.
    virtual ~Application();

    /// Initialises and starts the tree: Initializing, Starting, Running, or Error when the
    /// tree reports failure. A `quit()` that arrived meanwhile is carried out here once the
    /// tree has started: the quit sequence runs on this thread and the state ends `Quit`
    /// (after a failed start the request is dropped and the state stays `Error`).
    /// Exceptions of the tree pass through after the state has become `Error`.
    void run();
    /// Stops and deinitialises the tree on the calling thread, then enters `Quit`.
    /// Throws the tree's `std::runtime_error` when it is neither Running nor Idle (before
    /// `run()`, after a failed start, on a second `quit()`); that error, or what a stop or
    /// deinit callback throws, passes through after the state has become `Error`. Called
    /// while `run()` is starting the tree (from any thread, a start callback too), it only
    /// records the request for `run()` to carry out and returns at once without throwing.
    void quit();
    /// Blocks while the state is Starting, Running or Stopping; returns at once otherwise.
    /// Every failed step ends in `Error`, so a waiter is never left behind. When the tree
    /// ends by itself (every stream has ended: see `NodeBase::endStream`) while Running, the
    /// waiter carries out the quit on its own thread, as `quit()` would, and returns.
    void waitUntilQuit();
    /// Whether the tree has ended by itself since the last `run`.
    bool streamEnded() const;
    /// The current state; never blocks.
    State state() const { return state_.load(); }
    /// The root node; the application keeps ownership.
    NodeBase* rootNode() const { return root_.get(); }
    /// A copy of the config file path; empty means no configuration file.
    std::string configFile() const;
    /// Replaces the config file path; touches no file.
    void setConfigFile(const std::string& path);

    /// The statistics that `runUntilQuit` shows while the tree runs and once after it.
    struct StatsOptions {
        /// Print a table of every port on the run's error stream (see `nb::writeStatsTable`).
        bool table = false;
        /// Seconds between two snapshots, more than 0: the tables' interval and the window
        /// of their rates.
        double intervalSeconds = 1;
        /// File to append one JSON line to per snapshot (see `nb::writeStatsJson`); empty
        /// for none.
        std::string jsonFile;
    };
    /// What "--stats" and "--stats-json" asked for (nothing, without them).
    const StatsOptions& statsOptions() const { return stats_; }
    /// Replaces the statistics options; throws `std::invalid_argument` for an interval
    /// that is not more than 0 and at most 1000000 seconds.
    void setStatsOptions(const StatsOptions& options);

    /// Sets the properties that the config scope names from the config file, printing
    /// "loading config file PATH..." and, for each property the file lacks, "failed to read
    /// property "KEY" from config file"; then, for each member of the file that names no
    /// property, "config file PATH: no property KEY" (KEY its dotted path in the file). A
    /// property is read from the top-level member of its key; a dotted key without one
    /// ("camera.rate") is read where `writeToConfig` puts it (member "rate" of object
    /// "camera"). A read-only property (one whose descriptor says so, such as a
    /// `ReadOnlyProperty`, or a link to one) is neither expected nor set: a member that names
    /// it, as files written by earlier versions hold, is passed over. Every value is tried
    /// on a copy of its property's holder before any is set: one that is refused stops the
    /// reading with `std::invalid_argument` "property "KEY": " followed by the property's
    /// refusal line, and no property changes. Throws
    /// `json_parser_error` naming the file, with no property changed, for a file that cannot
    /// be opened or read (a directory too), is not a regular file ("not a regular file": a
    /// pipe or device, never waited on), is over 64 MiB ("file too large (more than 64
    /// MiB)", before reading), is not UTF-8 text ("not UTF-8 text"), is not JSON, or nests
    /// arrays and objects more than 1000 levels deep.
    void loadFromConfig();
    /// Writes the properties that the config scope names into the config file, printing
    /// "writing config file PATH...". Dotted keys become nested objects; read-only
    /// properties are left out. A symbolic link is followed (a
    /// dangling one gets its target created). A failed write throws `json_parser_error`;
    /// so does a document that could not be read back (a text that is not UTF-8, one over
    /// 64 MiB, for example), and a path that is not a regular file. As a rule the document
    /// goes to a temporary file beside the old one, which takes the old mode, owner and
    /// group and replaces it only when complete, so a failed write leaves the previous file
    /// as it was. Where a replacement would lose something (a file with several hard links,
    /// one whose owner or group the writer cannot give away, one in a directory the writer
    /// cannot create files in) the file is rewritten in place instead: a failure part way
    /// can then leave it partly written (a full disk is found before it is touched).
    /// Nothing is forced to the disk; call `sync` yourself where a power cut right after a
    /// save must not cost the settings on file systems that reorder writes.
    void writeToConfig();

private:
    class Turn;

    bool start();
    void stop();
    void shutDown();
    void setState(State state);
    void loadProperties();

    int argc_;
    const char* const* argv_;
    std::atomic<State> state_;
    std::unique_ptr<NodeBase> root_;
    std::unique_ptr<PropertyBase> configProperty_;
    std::string configFile_;
    ConfigScope configScope_;
    StatsOptions stats_;
    mutable std::mutex mutex_;  // the state lines, and the turn below
    std::condition_variable stateChanged_;
    // Whose turn it is to drive the tree (see Turn in application.cpp).
    std::condition_variable turnFree_;
    bool busy_ = false;
    std::thread::id driver_;
    bool starting_ = false;       // the driver is run() and has not finished starting
    bool quitRequested_ = false;  // a quit() arrived while starting_
    bool ended_ = false;          // the tree ended by itself, under mutex_
    sigslot::scoped_connection endConnection_;
};

/// A quit signal handed from the thread that takes the signals to the one that runs the
/// tree, through a condition variable so that a host's timed wait ends at once.
class NB_API QuitRequest {
public:
    /// The longest wait `waitFor` accepts, in seconds (about 11.6 days).
    static constexpr double kMaxSeconds = 1e6;

    /// Records `signal` (the first one posted counts; 0 is ignored) and wakes `waitFor`.
    void post(int signal);
    /// Records that the tree has ended by itself and wakes `waitFor`, which returns 0.
    void postEnd();
    /// Whether `postEnd` was called.
    bool ended() const;
    /// The first signal posted, 0 while none was.
    int signal() const;
    /// Waits until a signal is posted, the tree has ended (`postEnd`) or `seconds` pass (0: no
    /// limit). Returns the signal, or 0 when the time is over or the tree ended. Throws
    /// `std::invalid_argument` for seconds outside 0 to kMaxSeconds (NaN too).
    int waitFor(double seconds);

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    int signal_ = 0;
    bool ended_ = false;
};

/// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and so in every thread it
/// starts afterwards. Call it first in main(), before anything starts a thread, so that
/// only a `SignalThread` takes them.
NB_API void blockQuitSignals();

/// Takes SIGINT and SIGTERM on a thread of its own, never in a handler, and posts them to
/// a QuitRequest until it is destroyed. The signals must be blocked in every other thread
/// (see blockQuitSignals). Its end is told by SIGUSR1, sent to that thread alone.
class NB_API SignalThread {
public:
    /// Starts the thread, which posts every SIGINT and SIGTERM to `request`; `request`
    /// must outlive this object.
    explicit SignalThread(QuitRequest& request);
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;
    /// Ends the thread and joins it.
    ~SignalThread();

private:
    std::thread thread_;
};

/// Runs `app`'s tree, waits on `request` for `seconds` (0: until a signal), or until
/// every stream of the tree has ended (`NodeBase::onStreamEnded`), then quits,
/// all on the calling thread: a quit never overlaps the start, and a signal that came
/// while the tree started takes it down once it has started (one that came before skips
/// the run). Returns the exit status: 0 when the run ended by quitting (after the time, a
/// signal or the end of every stream), 1 when the tree
/// did not start ("PROGRAM: the pipeline did not start", with ": WHAT" when it threw), did
/// not stop cleanly ("PROGRAM: the pipeline did not stop cleanly: WHAT") or `seconds` was
/// out of range (the tree is quit all the same), with that one line on `err`. Exceptions of
/// the tree end here.
///
/// The statistics that `app.statsOptions()` asks for come from a thread of their own every
/// interval while the tree runs, and from the calling thread once after the quit: each time
/// a line "PROGRAM: stats after S s" ("PROGRAM: final stats after S s" the last time) and a
/// table on `err`, and a line of the JSON file. A JSON file that cannot be opened keeps the
/// tree from starting (status 1, "PROGRAM: cannot open FILE for --stats-json: REASON"); one
/// that cannot be written is said once, and the status is 1.
NB_API int runUntilQuit(Application& app, QuitRequest& request, double seconds, std::ostream& err,
                        const char* program);

/// As above, and calls `running` on the calling thread once the tree runs, before the wait
/// (an empty function is not called): what it throws is the line "PROGRAM: WHAT" on `err`,
/// and the tree is quit at once with status 1.
NB_API int runUntilQuit(Application& app, QuitRequest& request, double seconds, std::ostream& err,
                        const char* program, const std::function<void()>& running);

/// Writes `text` to standard output and flushes it, for a host's listings. Throws
/// `std::runtime_error` "cannot write to standard output: REASON" when the write fails (a
/// full disk, a reader that closed its pipe: SIGPIPE is held for the write and ends nothing),
/// and drops what was not written.
NB_API void writeStandardOutput(const std::string& text);

/// The one line a host prints when constructing its Application threw `error`, for a
/// config file named `configFile`: "command line: WHAT (see --help)" for a command-line
/// error, "config file: WHAT" for an unreadable file, WHAT for a command-line value
/// ("bad value for --NAME: ..."), "bad value in config file FILE: WHAT" for any other
/// `std::invalid_argument` (a value the file gave), and WHAT otherwise.
NB_API std::string startupErrorLine(const std::exception& error, const std::string& configFile);

}  // namespace nb
