/*
 * Plays a recording back through a node's outputs, one per stream, at the recorded spacing or
 * another rate. Setting the path makes the outputs; starting the node checks its properties, reads
 * the stream list again and hands a copy of the settings to a core that sends from its own thread.
 * Seek, pause, rate and stop each set a value under one mutex, raise a generation counter and wake
 * that thread, which looks at the controls again before it goes on. When the messages run out, the
 * thread ends the node's stream through a callback.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "nb/record.hpp"
#include "sqlite.hpp"

namespace nb::record {

namespace {

// An output of the recorded type, known by name only: ports join on the type's name.
class PlayerOutput final : public OutputBase {
public:
    explicit PlayerOutput(std::string type) : type_(std::move(type)) {}
    std::string messageType() const override { return type_; }

private:
    std::string type_;
};

// Makes Player::seek() callable by name with text arguments; the empty string it returns stands
// for the void result.
class SeekMethod final : public MethodBase {
public:
    explicit SeekMethod(Player& player) : player_(player) {}
    std::string description() const override {
        return "goes to SECONDS from the recording's start, while running";
    }
    std::string signature() const override { return "void(double)"; }
    std::string invoke(const std::vector<std::string>& args) override {
        if (args.size() != 1)
            throw std::invalid_argument("seek takes one argument, the time in seconds");
        player_.seek(nb::fromString<double>(args[0]));
        return {};
    }

private:
    Player& player_;
};

}  // namespace

namespace detail {

// Holds the playback thread and what it shares with the node. The controls may be set with no
// thread running: rate and pause then wait for the next start, while start() drops a seek left
// over from before.
class PlayerCore {
public:
    // One stream to play. `type` decodes its rows and `output` sends them; both are borrowed, so
    // the output must outlive the run. `reported` limits the complaint about undecodable rows to
    // one per stream and start.
    struct Out {
        std::int64_t stream = 0;
        std::string name;
        const StreamType* type = nullptr;
        OutputBase* output = nullptr;
        bool reported = false;
    };
    // Fixed for a whole run, as the thread works on this copy. Rate and pause are missing here
    // because they change while it plays. An `end` of 0 means no end.
    struct Settings {
        std::string path;
        std::vector<Out> outs;
        double start = 0;
        double end = 0;
        bool loop = false;
    };

    std::string node;
    // Atomic because the playback thread writes them while properties and getters read them from
    // other threads.
    std::atomic<std::uint64_t> sent{0}, rejected{0};
    std::atomic<bool> finished{false};

    ~PlayerCore() { stop(); }

    // `owner` is the node whose start this is (its thread waits for that start to be over).
    void start(Settings settings, std::function<void()> ended, const NodeBase& owner) {
        // An earlier thread is stopped first, so that the plain fields below can be set without
        // the lock: the new thread is created after them and sees them complete.
        stop();
        settings_ = std::move(settings);
        ended_ = std::move(ended);
        owner_ = &owner;
        sent = rejected = 0;
        finished = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = false;
            seekPending_ = false;
        }
        thread_ = std::thread([this] { run(); });
    }

    // Raising the generation is what ends a wait, since the waits test that counter and not
    // `stopping_`. The thread then takes the lock, finds `stopping_` set and leaves play().
    // Calling this with no thread running does no harm.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            ++generation_;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();  // stopped from inside one of its sends: it ends after it
            else
                thread_.join();
        }
    }

    // Only the last of several seeks counts if the thread has not looked in between. The time runs
    // from the recording's start, not from the "start" property, but play() does not go back
    // before the latter: with start 10, a seek to 5 lands at 10.
    void seek(double seconds) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seekPending_ = true;
            seekSeconds_ = seconds;
            ++generation_;
        }
        wake_.notify_all();
    }

    void setPaused(bool paused) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused_ = paused;
            ++generation_;
        }
        wake_.notify_all();
    }

    void setRate(double rate) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rate_ = rate;
            ++generation_;
        }
        wake_.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;

    void run() {
        owner_->waitForTreeStart();  // the first messages must find the nodes after it running
        try {
            play();
        } catch (const std::exception& e) {
            // A file damaged in the middle, or gone: the recording ends there.
            std::cerr << node << ": playback ends: " << e.what() << std::endl;
        }
        // Only a playback that ended by itself, at the last message or through an error, is
        // finished and ends the stream; one that was stopped reports neither.
        bool stopped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped = stopping_;
        }
        if (!stopped) {
            finished = true;
            if (ended_)
                ended_();
        }
    }

    void play() {
        Database db(settings_.path, false);
        const RecordingInfo header = readHeader(db);
        // In whole nanoseconds from the start: a double holds a time since 1970 only to a
        // few hundred nanoseconds, which could pass over the first message.
        const auto at = [&](double seconds) -> std::int64_t {
            // Negative times count as 0, and a time too large for the 64-bit stamp becomes the
            // largest one instead of overflowing. With startNs 1000, 1.5 seconds gives 1500001000.
            const double offset = std::round(std::max(seconds, 0.0) * 1e9);
            const std::int64_t room = std::numeric_limits<std::int64_t>::max() - header.startNs;
            if (offset >= double(room))
                return std::numeric_limits<std::int64_t>::max();
            return header.startNs + static_cast<std::int64_t>(offset);
        };
        const std::int64_t from = at(settings_.start);
        const std::int64_t to =
            settings_.end > 0 ? at(settings_.end) : std::numeric_limits<std::int64_t>::max();
        // Both bounds are inclusive. Messages with equal time stamps come in the order of their
        // ids, so each pass sends them in the same order.
        Statement q(db,
                    "SELECT stream, time_ns, data FROM messages WHERE time_ns >= ?1 AND "
                    "time_ns <= ?2 ORDER BY time_ns, id");
        const auto position = [&](std::int64_t ns) {
            // SQLite takes new bindings only after a reset, once a statement has been stepped. The
            // lower bound never falls below `from`, whatever a seek asks for.
            q.reset();
            q.bind(1, std::max(ns, from));
            q.bind(2, to);
        };
        position(from);

        // The pacing: a message of time stamp t is due at base + (t - baseNs) / rate.
        bool based = false;
        Clock::time_point base;
        std::int64_t baseNs = 0;
        double baseRate = 0;
        // The message read but not yet sent. It outlives a turn of the loop, so a rate change or a
        // pause during the wait does not lose it; only a seek throws it away.
        std::shared_ptr<MessageBase> pending;
        Out* pendingOut = nullptr;
        std::int64_t pendingNs = 0;
        std::uint64_t sentThisPass = 0;

        // The starting value differs from the counter, so the first turn takes the lock and
        // fetches the rate and the pause state set before the start.
        std::uint64_t seen = ~std::uint64_t(0);  // the controls as last looked at
        double rate = 0;
        for (;;) {
            // The controls change seldom: the lock only when one did.
            if (generation_.load(std::memory_order_acquire) != seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Read under the lock, under which the counter is also raised, so `seen` matches
                // the values read below. A later change gives a new number and another look.
                seen = generation_.load(std::memory_order_relaxed);
                if (stopping_)
                    return;
                // Handled before the pause, so a seek made while paused moves the position at
                // once, though nothing is sent until the pause ends. Clearing `based` makes the
                // first message after the jump go out without a wait.
                if (seekPending_) {
                    seekPending_ = false;
                    position(at(seekSeconds_));
                    pending.reset();
                    based = false;
                }
                if (paused_) {
                    const Clock::time_point pausedAt = Clock::now();
                    // Any control wakes this, not just the end of the pause. If the player is
                    // still paused, the next turn waits again, and the shifts of `base` add up to
                    // the whole pause: a message due in 0.3 s before it is due in 0.3 s after it.
                    wake_.wait(lock, [&] { return generation_.load() != seen; });
                    if (based)
                        base += Clock::now() - pausedAt;  // the spacing goes on where it stopped
                    continue;
                }
                rate = rate_;
            }
            if (!pending) {
                if (q.step() != SQLITE_ROW) {
                    // A pass that sent nothing ends the playback even with `loop` set; otherwise a
                    // range without a playable message would be searched again and again without a
                    // pause.
                    if (!settings_.loop || sentThisPass == 0)
                        return;
                    sentThisPass = 0;
                    position(from);
                    // The first message of the new pass lies earlier in recorded time than the
                    // last one, so the pacing has to start afresh from it.
                    based = false;
                    continue;
                }
                const std::int64_t stream = q.integer(0);
                Out* out = nullptr;
                for (Out& o : settings_.outs) {
                    if (o.stream == stream) {
                        out = &o;
                        break;
                    }
                }
                if (out == nullptr)
                    continue;  // a stream not chosen
                pendingNs = q.integer(1);
                pendingOut = out;
                // The blob belongs to SQLite and is valid only until the statement is stepped or
                // reset, so it is decoded right away. Its size is asked for after the pointer,
                // since fetching the blob may convert the value.
                const void* data = sqlite3_column_blob(q.get(), 2);
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(q.get(), 2));
                std::string detail;
                pending = decodeRow(*out->type, data, size, detail);
                if (!pending) {
                    rejected.fetch_add(1, std::memory_order_relaxed);
                    if (!out->reported) {
                        out->reported = true;
                        std::cerr << node << ": stream " << net::printable(out->name)
                                  << ": a message at " << pendingNs << " ns cannot be decoded ("
                                  << detail << "); such messages are skipped" << std::endl;
                    }
                    continue;
                }
            }
            if (rate > 0) {
                if (!based || rate != baseRate) {
                    // Recorded time passed so far is counted at the old rate before the new one
                    // applies. With baseNs 0 and rate 1, a change to 4 after 2 s sets baseNs to
                    // 2e9, and a message stamped 6e9 is due 1 s from now.
                    if (based) {
                        // Goes on from where the playback is now, at the new rate.
                        baseNs += static_cast<std::int64_t>(
                            std::chrono::duration<double, std::nano>(Clock::now() - base).count() *
                            baseRate);
                    } else {
                        baseNs = pendingNs;
                    }
                    base = Clock::now();
                    baseRate = rate;
                    based = true;
                }
                // At rate 2, a message 2 s of recorded time after `baseNs` is due 1 s after
                // `base`. Due times are counted from the base and not from the last send, so
                // delays do not add up: a late message goes out at once and the next ones catch
                // up.
                const auto due = base + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double, std::nano>(
                                                double(pendingNs - baseNs) / rate));
                if (Clock::now() < due) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (wake_.wait_until(lock, due, [&] { return generation_.load() != seen; }))
                        continue;  // a control changed: look again
                }
            } else {
                // Rate 0 sends without waiting and keeps no base, so a later positive rate starts
                // its pacing from the message then at hand.
                based = false;
            }
            // The move empties `pending`, which makes the next turn read a new row. The lock is
            // not held during the send, so a receiver may call a control of this player without a
            // deadlock.
            std::shared_ptr<MessageBase> msg = std::move(pending);
            pendingOut->output->send(msg);
            sent.fetch_add(1, std::memory_order_relaxed);
            ++sentThisPass;
        }
    }

    Settings settings_;
    std::function<void()> ended_;
    // Guards `stopping_`, `paused_`, `rate_`, `seekPending_` and `seekSeconds_`, and the raising
    // of `generation_`.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> generation_{0};  // counts every change of a control, under the lock
    bool stopping_ = false;
    bool paused_ = false;
    double rate_ = 1.0;
    bool seekPending_ = false;
    double seekSeconds_ = 0;
    const NodeBase* owner_ = nullptr;
    std::thread thread_;
};

}  // namespace detail

Player::Player() : core_(std::make_shared<detail::PlayerCore>()) {
    auto* path = addTypedProperty(*this, "path", std::string(),
                                  "the recording to play; setting it makes the outputs");
    addTypedProperty(*this, "streams", std::string(),
                     "the streams to play, by name, separated by commas; empty: all");
    auto* rate = addTypedProperty(*this, "rate", 1.0,
                                  "1.0: real time, 2.0: twice as fast, 0: as fast as possible; "
                                  "takes effect at once",
                                  range(0.0, 1000.0).changeableWhileRunning());
    addTypedProperty(*this, "loop", false, "start over at the end instead of ending the stream");
    addTypedProperty(*this, "start", 0.0, "seconds from the recording's start to begin at",
                     Descriptor<double>().minimum(0.0));
    addTypedProperty(*this, "end", 0.0,
                     "seconds from the recording's start to end at; 0: the recording's end",
                     Descriptor<double>().minimum(0.0));
    auto* paused = addTypedProperty(*this, "paused", false,
                                    "true: stop sending, keeping the spacing; takes effect at once",
                                    Descriptor<bool>().changeableWhileRunning());
    addProperty("sent",
                std::make_unique<ReadOnlyProperty>(core_->sent, "messages sent; read-only"));
    addProperty("rejected", std::make_unique<ReadOnlyProperty>(
                                core_->rejected, "rows the codec refused; read-only"));
    addMethod("seek", std::make_unique<SeekMethod>(*this));
    // Rate and pause go straight to the core and so act during playback; the other settings are
    // read by begin() and wait for the next start.
    paused->value().onValueChanged([this, paused] { core_->setPaused(paused->get()); });
    rate->value().onValueChanged([this, rate] { core_->setRate(rate->get()); });
    path->value().onValueChanged([this] {
        if (state() == Running || state() == Starting)
            return;  // the outputs follow at the next start
        try {
            loadStreams(true);
        } catch (const RecordingError& e) {
            // A file that cannot be read leaves no outputs of the former recording behind, and the
            // setter of the path gets the reason as an invalid argument.
            removeAllOutputs();
            throw std::invalid_argument(e.what());
        }
    });
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

Player::~Player() {
    // The thread sends through this node's outputs and calls its endStream(), so it is stopped
    // before the node's parts are destroyed.
    core_->stop();
}

void Player::seek(double seconds) {
    core_->seek(seconds);
}

std::uint64_t Player::sent() const {
    return core_->sent.load();
}

std::uint64_t Player::rejected() const {
    return core_->rejected.load();
}

bool Player::finished() const {
    return core_->finished.load();
}

// Makes one output per playable stream, keeping those that stay (and their joints).
void Player::loadStreams(bool report) {
    const std::string node = objectPath().empty() ? std::string("player") : objectPath();
    const std::string path = static_cast<nb::Property<std::string>*>(property("path"))->get();
    std::map<std::string, std::string> wanted;  // output name to type name
    if (!path.empty()) {
        detail::Database db(path, false);
        detail::readHeader(db);
        for (const StreamInfo& s : detail::readStreams(db)) {
            const std::string name = net::printable(s.name);
            const StreamType* type = findStreamType(s.typeName);
            // A '.' separates the parts of a port's path, and a name that printable() would change
            // cannot be shown as it is.
            if (s.name.empty() || s.name.find('.') != std::string::npos || name != s.name) {
                if (report)
                    std::cerr << node << ": " << path << ": stream \"" << name
                              << "\" is skipped: its name cannot name an output" << std::endl;
            } else if (type == nullptr) {
                if (report)
                    std::cerr << node << ": " << path << ": stream " << name << " is skipped: type "
                              << net::printable(s.typeName) << " is not recordable here (no codec)"
                              << std::endl;
            } else if (type->codecVersion != s.codecVersion) {
                if (report)
                    std::cerr << node << ": " << path << ": stream " << name
                              << " is skipped: codec "
                              << "version " << s.codecVersion << " of " << s.typeName
                              << ", this build reads version " << type->codecVersion << std::endl;
            } else {
                // Only streams with a usable name, a known type and exactly this build's codec
                // version get here.
                wanted[s.name] = s.typeName;
            }
        }
    }
    std::vector<OutputBase*> gone;
    // What stays is struck from `wanted`, which leaves just the outputs to add. An output whose
    // stream kept its name but changed its type is replaced. Removal waits until after the loop,
    // as it would change the container being walked.
    for (const auto& [name, out] : outputs()) {
        const auto it = wanted.find(name);
        if (it == wanted.end() || out == nullptr || out->messageType() != it->second)
            gone.push_back(out.get());
        else
            wanted.erase(it);
    }
    for (OutputBase* out : gone)
        removeOutput(out);
    for (const auto& [name, type] : wanted)
        addOutput(name, std::make_unique<PlayerOutput>(type));
}

// Checks everything before the core is touched by more than its name, so a refused start prints
// its reason, returns false and starts no thread.
bool Player::begin() {
    core_->node = objectPath().empty() ? std::string("player") : objectPath();
    const std::string& node = core_->node;
    detail::PlayerCore::Settings s;
    s.path = static_cast<nb::Property<std::string>*>(property("path"))->get();
    s.start = static_cast<nb::Property<double>*>(property("start"))->get();
    s.end = static_cast<nb::Property<double>*>(property("end"))->get();
    s.loop = static_cast<nb::Property<bool>*>(property("loop"))->get();
    const double rate = static_cast<nb::Property<double>*>(property("rate"))->get();
    const std::string streams = static_cast<nb::Property<std::string>*>(property("streams"))->get();
    std::string bad;
    // The ranges are written as negated conditions so that NaN, for which every comparison is
    // false, is refused too. An `end` equal to `start` passes and plays the messages of exactly
    // that time stamp.
    if (s.path.empty())
        bad = "no path set (property path)";
    else if (!(rate >= 0 && rate <= 1e6))
        bad = "rate must be from 0 to 1e6";
    else if (!(s.start >= 0 && s.start <= 1e9) || !(s.end >= 0 && s.end <= 1e9))
        bad = "start and end must be from 0 to 1e9 seconds";
    else if (s.end > 0 && s.end < s.start)
        bad = "end comes before start";
    if (!bad.empty()) {
        std::cerr << node << ": " << bad << std::endl;
        return false;
    }
    std::vector<StreamInfo> recorded;
    try {
        loadStreams(
            false);  // the same file, or one that changed since: its lines came with the path
        detail::Database db(s.path, false);
        detail::readHeader(db);
        recorded = detail::readStreams(db);
    } catch (const std::exception& e) {
        std::cerr << node << ": " << e.what() << std::endl;
        return false;
    }
    // The list is split at commas, with blanks trimmed and empty parts dropped: "a, b ,,a" gives a
    // and b. An empty set means all streams.
    std::set<std::string> chosen;
    for (std::size_t from = 0; from < streams.size();) {
        std::size_t comma = streams.find(',', from);
        if (comma == std::string::npos)
            comma = streams.size();
        std::string name = streams.substr(from, comma - from);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty())
            chosen.insert(name);
        from = comma + 1;
    }
    for (const std::string& name : chosen) {
        // An unknown name refuses the start instead of being passed over, and the message lists
        // the names that can be played.
        if (outputs().count(name) == 0) {
            std::string known;
            for (const auto& [n, out] : outputs())
                known += (known.empty() ? "" : ", ") + n;
            std::cerr << node << ": no playable stream \"" << net::printable(name) << "\" in "
                      << s.path << " (" << (known.empty() ? "none" : known) << ")" << std::endl;
            return false;
        }
    }
    for (const StreamInfo& r : recorded) {
        // loadStreams() made outputs only for playable streams, so a stream without one is left
        // out here as well.
        const auto it = outputs().find(r.name);
        if (it == outputs().end() || (!chosen.empty() && chosen.count(r.name) == 0))
            continue;
        detail::PlayerCore::Out o;
        o.stream = r.id;
        o.name = r.name;
        o.type = findStreamType(r.typeName);
        o.output = it->second.get();
        s.outs.push_back(o);
    }
    // Both are set before the thread exists, so its first look at the controls finds them and
    // nothing is sent at an old rate or in spite of a pause.
    core_->setRate(rate);
    core_->setPaused(static_cast<nb::Property<bool>*>(property("paused"))->get());
    core_->start(
        std::move(s), [this] { endStream(); }, *this);
    return true;
}

void Player::end() {
    core_->stop();
}

// The names given here are the type names under which the registry makes these nodes.
void registerRecordNodes(NodeRegistry& registry) {
    registry.registerNode("record.Recorder", std::make_unique<DefaultNodeFactory<Recorder>>());
    registry.registerNode("record.Player", std::make_unique<DefaultNodeFactory<Player>>());
}

}  // namespace nb::record
