/*
 * Takes messages from a recorder's inputs and stores them, encoded, in SQLite files from a thread
 * of its own. begin() checks the properties and hands them to RecorderCore::start, which opens the
 * first file before the writer thread exists. From then on receive() checks a message's type and
 * push() queues it under one mutex, while writeLoop() takes chunks, encodes them outside the lock
 * and inserts them in batched transactions, moving to another file at a size or duration limit.
 * When the joined inputs have ended, the writer commits and calls back into the recorder.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include "nb/record.hpp"
#include "sqlite.hpp"

namespace nb::record {

namespace detail {

namespace {

std::int64_t wallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The buffer starts zeroed and gethostname is given one byte less than its size, so even a name
// that was cut short ends in a null.
std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "unknown";
    return name;
}

// Tests for presence alone: a directory or a file that cannot be read counts as existing too.
bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

/// One stream: an input of the recorder.
struct Stream {
    std::string name;
    const StreamType* type = nullptr;
    std::string node;        // the outputs joined at start
    bool joined = false;     // whether it had a joint at start: its row is written at once
    std::uint64_t next = 0;  // sequence number of its next message, under the lock
    std::int64_t row = -1;   // its id in the current file, or -1 until written there
    // Limits the complaint on standard error to one line per stream and run; further refusals only
    // raise the rejected counter.
    bool reportedReject = false;
};

// Filled by Recorder::begin() after its range checks. A maxSize or maxDurationNs of 0 turns that
// limit off; capacity, batch and batchBytes are at least 1 there.
struct Settings {
    std::string path;
    long long maxSize = 0;
    std::int64_t maxDurationNs = 0;
    std::size_t capacity = 0;
    std::size_t batch = 0;
    std::size_t batchBytes = 0;
    std::chrono::steady_clock::duration commitAfter{};
};

// Shared by the sending threads and the writer. The mutex covers the queue, the flags and the
// sequence numbers; the database and the transaction counts belong to the writer and need no lock,
// because start() touches them before that thread exists.
class RecorderCore {
public:
    // Holds a share of the message, so the sender may let go of it before it is written. The
    // stream is an index into streams_, which keeps its size while the writer runs.
    struct Item {
        std::shared_ptr<MessageBase> msg;
        std::uint32_t stream;
        std::uint64_t sequence;
        std::int64_t timeNs;
    };

    std::string node;  // the recorder's path, in front of its lines
    // Atomic so that the property can change it during a run; push() reads it anew on every turn
    // of its wait for room.
    std::atomic<QueuePolicy> policy{QueuePolicy::Block};
    std::atomic<std::uint64_t> received{0}, messages{0}, bytes{0}, dropped{0}, rejected{0},
        files{0};

    ~RecorderCore() { stop(); }

    // Opens the first file on the calling thread, so that a bad path fails the start.
    bool start(Settings settings, std::vector<Stream> streams, std::function<void()> ended) {
        // Ends the previous run first. Its writer still uses the fields replaced below, and
        // assigning to a joinable std::thread terminates the program.
        stop();
        settings_ = std::move(settings);
        streams_ = std::move(streams);
        ended_ = std::move(ended);
        received = messages = bytes = dropped = rejected = files = 0;
        failed_ = false;
        part_ = 0;
        // The wall clock is read once per run. Message times are this value plus the steady time
        // elapsed since, so setting the system clock during a run neither reorders them nor makes
        // them jump.
        startWallNs_ = wallNs();
        startSteady_ = std::chrono::steady_clock::now();
        if (exists(settings_.path)) {
            std::cerr << node << ": " << settings_.path << " exists; give another path or remove it"
                      << std::endl;
            return false;
        }
        try {
            openFile(startWallNs_);
        } catch (const std::exception& e) {
            std::cerr << node << ": cannot record: " << e.what() << std::endl;
            // openFile() may have failed halfway, with the database already open, so what exists
            // is released before the start is reported as failed.
            closeFile();
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.clear();
            inFlight_ = 0;
            // A queue smaller than a chunk must wake the writer when it is full: with a capacity
            // of 10 the threshold is 10. At 64 it would not be reached, and blocked senders would
            // sit until the commit deadline.
            wakeAt_ = std::min(kChunk, settings_.capacity);
            running_ = true;
            stopping_ = false;
            endRequested_ = false;
        }
        // Started last, when the first file is open and the flags are set, so the writer finds
        // complete state.
        writer_ = std::thread([this] { writeLoop(); });
        return true;
    }

    // Writes what waits, commits, closes the file and joins the writer.
    void stop() {
        {
            // Clearing running_ makes push() refuse new messages, while stopping_ tells the writer
            // to drain what is queued. Both condition variables are notified, since senders
            // blocked on a full queue must also wake and give up.
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            stopping_ = true;
        }
        wake_.notify_all();
        room_.notify_all();
        // A second stop(), such as the destructor's after end(), finds nothing joinable and
        // returns. A thread cannot join itself, hence the separate case for a call from the
        // writer.
        if (writer_.joinable()) {
            if (writer_.get_id() == std::this_thread::get_id())
                writer_.detach();  // stopped from the writer's own end of stream: it ends after
            else
                writer_.join();
        }
    }

    // Called on the sender's thread. It ends with the message queued or counted as dropped, and
    // under the Block policy it may wait for as long as the queue stays full.
    void push(std::uint32_t stream, const std::shared_ptr<MessageBase>& msg) {
        received.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_) {
            lock.unlock();
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Numbered and stamped under the lock, so that the file's order is the order of time.
        Stream& s = streams_[stream];
        // The number is taken before the test for room, so a message dropped afterwards leaves a
        // gap in its stream: if number 5 is dropped, the file goes from 4 to 6.
        const std::uint64_t sequence = s.next++;
        // Messages the writer has taken but not finished still count: with a capacity of 100 and
        // 64 in flight, 36 queued ones make it full. Under DropOldest an empty queue means that
        // the writer holds them all, so there is no older message to remove and the new one is
        // dropped.
        while (queue_.size() + inFlight_ >= settings_.capacity) {
            const QueuePolicy p = policy.load(std::memory_order_relaxed);
            if (p == QueuePolicy::DropNewest || (p == QueuePolicy::DropOldest && queue_.empty())) {
                lock.unlock();
                dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (p == QueuePolicy::DropOldest) {
                // The front is the oldest message of the whole queue, which may belong to another
                // stream.
                queue_.pop_front();
                dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            ++waitingSenders_;
            // Waking up proves nothing: another sender may have taken the room, or the wake-up may
            // be spurious. So the loop tests again, after checking that the recorder was not
            // stopped meanwhile.
            room_.wait(lock);
            --waitingSenders_;
            if (!running_) {
                lock.unlock();
                dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        // Read after any wait and still under the lock, so times in the queue do not go backwards
        // whichever thread sends.
        const auto now = std::chrono::steady_clock::now();
        queue_.push_back(Item{
            msg, stream, sequence,
            startWallNs_ +
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - startSteady_).count()});
        // An idle writer wakes for the first message; one with a transaction open for a
        // share of them, or at its commit time: a wake-up for every message would cost the
        // sender a system call each.
        if (writerWaiting_ && (writerIdle_ || queue_.size() >= wakeAt_)) {
            // Cleared by the sender, so that others arriving before the writer runs do not notify
            // again. Unlocking before the notify keeps the woken writer from running straight into
            // a held mutex.
            writerWaiting_ = false;
            lock.unlock();
            wake_.notify_one();
        }
    }

    // Includes the chunk being written. A level of 0 does not mean committed: the messages may
    // still sit in the open transaction.
    std::uint64_t level() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size() + inFlight_;
    }

    // Every joined input has ended: commit what came before, then finish.
    void requestEnd() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            endRequested_ = true;
        }
        wake_.notify_all();
    }

private:
    // Messages the writer takes from the queue at once.
    static constexpr std::size_t kChunk = 64;

    // Each pass waits for work, takes up to one chunk under the lock, then writes and perhaps
    // commits without it. SQLite's disk work therefore does not hold up senders while the queue
    // has room.
    void writeLoop() {
        std::vector<Item> taken;
        for (;;) {
            bool stopping = false;
            bool ending = false;
            bool drained = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The chunk of the previous pass is finished, so its places become free here, and
                // senders blocked on a full queue are told.
                inFlight_ = 0;
                if (waitingSenders_ > 0)
                    room_.notify_all();
                while (!stopping_ && !endRequested_) {
                    // Without an open transaction there is no deadline to keep, so the writer
                    // sleeps until a sender, requestEnd() or stop() wakes it. With one open it
                    // sleeps at most until the deadline, and leaves earlier once enough messages
                    // wait.
                    if (pending_ == 0) {
                        if (!queue_.empty())
                            break;
                        writerWaiting_ = writerIdle_ = true;
                        wake_.wait(lock);
                        continue;
                    }
                    if (queue_.size() >= wakeAt_ || std::chrono::steady_clock::now() >= deadline_)
                        break;
                    writerWaiting_ = true;
                    writerIdle_ = false;
                    wake_.wait_until(lock, deadline_);
                }
                writerIdle_ = false;
                writerWaiting_ = false;
                // A share at a time, so that senders go on filling the queue meanwhile.
                const std::size_t n = std::min(queue_.size(), kChunk);
                taken.assign(std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.begin() + std::ptrdiff_t(n)));
                queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
                // Keeps the taken messages counted against the capacity until the next pass.
                inFlight_ = n;
                // Once stopping_ is set this is final, because push() queues nothing more.
                drained = queue_.empty();
                stopping = stopping_;
                // The end waits behind every message that came before it.
                ending = endRequested_ && queue_.empty();
                if (ending)
                    endRequested_ = false;
            }
            // With 200 messages queued when the end is requested, passes take 64, 64, 64 and 8.
            // The ending flag is set in the fourth, whose messages are written here before the
            // commit and the callback below.
            for (Item& item : taken)
                write(item);
            taken.clear();
            // Covers the end of a run and the deadline; the batch limits are checked in write(),
            // after each insert.
            if (pending_ > 0 && (((stopping || ending) && drained) ||
                                 std::chrono::steady_clock::now() >= deadline_))
                commit();
            // Called without the lock, since the callback may lead to stop() on this very thread,
            // which takes the mutex. The next pass then sees stopping_ and leaves the loop.
            if (ending && ended_)
                ended_();
            if (stopping && drained)
                break;
        }
        if (pending_ > 0)
            commit();
        closeFile();
    }

    void write(Item& item) {
        // After a failure the queue is still emptied and its messages counted as dropped, so
        // senders under the Block policy do not hang.
        if (failed_) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Stream& s = streams_[item.stream];
        const void* data = nullptr;
        std::size_t size = 0;
        try {
            encoder_.resetFor(item.msg);
            s.type->encode(*item.msg, encoder_);
            // With no blocks the encoded bytes are used where they lie; otherwise they are joined
            // into buffer_. The data pointer aims into one of the two, so neither may change until
            // the insert has stepped.
            if (encoder_.blocks().empty()) {
                data = encoder_.copied().data();
                size = encoder_.copied().size();
            } else {
                buffer_ = encoder_.bytes();
                data = buffer_.data();
                size = buffer_.size();
            }
        } catch (const std::exception& e) {
            // A refusal costs this message alone. It happens before anything touches the database,
            // so the open transaction goes on.
            rejected.fetch_add(1, std::memory_order_relaxed);
            if (!s.reportedReject) {
                s.reportedReject = true;
                std::cerr << node << ": stream " << s.name << ": message " << item.sequence
                          << " not recorded: " << e.what() << std::endl;
            }
            return;
        }
        try {
            // With max_size 1000 and 900 bytes in the file, a message of 100 still fits, while one
            // of 101 begins the next file. The test for fileMessages_ lets a message larger than
            // the limit into an empty file, instead of leaving that file empty and opening
            // another.
            if (fileMessages_ > 0 &&
                ((settings_.maxSize > 0 &&
                  fileBytes_ + size > static_cast<unsigned long long>(settings_.maxSize)) ||
                 (settings_.maxDurationNs > 0 &&
                  item.timeNs - fileStartNs_ >= settings_.maxDurationNs))) {
                if (pending_ > 0)
                    commit();
                closeFile();
                ++part_;
                openFile(item.timeNs);
            }
            // The transaction begins with its first message, and the deadline counts from there,
            // not from the latest one. Later messages therefore cannot postpone the commit.
            if (pending_ == 0) {
                db_->exec("BEGIN");
                deadline_ = std::chrono::steady_clock::now() + settings_.commitAfter;
            }
            // A stream not joined at start gets its row with its first message in this file,
            // inside the same transaction, so both are kept or lost together.
            if (s.row < 0)
                addStream(s);
            insert_->bind(1, s.row);
            insert_->bind(2, item.timeNs);
            insert_->bind(3, static_cast<std::int64_t>(item.sequence));
            insert_->bindBlob(4, data, size);
            insert_->step();
            insert_->reset();
            ++pending_;
            // Sizes count encoded message data, not the file's size on disk, which also holds
            // indexes and page overhead.
            pendingBytes_ += size;
            fileBytes_ += size;
            ++fileMessages_;
            lastNs_ = item.timeNs;
            if (pending_ >= settings_.batch || pendingBytes_ >= settings_.batchBytes)
                commit();
        } catch (const std::exception& e) {
            // The 1 is this message: pending_ is raised only after its insert succeeded, so it is
            // not included there yet.
            fail(e.what(), 1);
        }
        item.msg.reset();
    }

    // The end time is updated in the same transaction as the messages, so the file's end_ns
    // matches the last message committed. The public counters move only after COMMIT has
    // succeeded.
    void commit() {
        try {
            endStamp_->bind(1, lastNs_);
            endStamp_->step();
            endStamp_->reset();
            db_->exec("COMMIT");
            messages.fetch_add(pending_, std::memory_order_relaxed);
            bytes.fetch_add(pendingBytes_, std::memory_order_relaxed);
            pending_ = 0;
            pendingBytes_ = 0;
        } catch (const std::exception& e) {
            fail(e.what(), 0);
        }
    }

    // A write failed: what the open transaction held is lost, the rest stays in the file.
    void fail(const std::string& what, std::uint64_t alsoLost) {
        // If an insert fails with 40 messages pending, 41 are dropped. A failed commit passes 0,
        // since its messages are all in pending_.
        dropped.fetch_add(pending_ + alsoLost, std::memory_order_relaxed);
        pending_ = 0;
        pendingBytes_ = 0;
        failed_ = true;
        // These stand when there is no database to ask, as when opening the next file failed.
        std::string file = partPath(settings_.path, part_);
        std::string why = what;
        if (db_) {
            // SQLite's own words, and the system's where a system call failed ("File too
            // large" at a file-size limit, where SQLite says only "disk I/O error").
            file = db_->path();
            // Copied before the ROLLBACK below, because a later SQLite call replaces the
            // connection's error text.
            why = sqlite3_errmsg(db_->get());
            if (const int error = sqlite3_system_errno(db_->get()); error != 0)
                why += std::string(": ") + std::strerror(error);
        }
        std::cerr << node << ": cannot write " << file << " (" << why << "); recording stops with "
                  << messages.load() << " messages kept" << std::endl;
        // SQLite rolls back by itself after some errors. Autocommit is 0 only while a transaction
        // is still open, so ROLLBACK is not sent without one.
        if (db_ && sqlite3_get_autocommit(db_->get()) == 0)
            sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
        closeFile();
    }

    // Runs on the starting thread for the first file and on the writer for later ones. The schema,
    // the recording's row and the joined streams go into one transaction, so a file does not hold
    // just part of them.
    void openFile(std::int64_t startNs) {
        const std::string path = partPath(settings_.path, part_);
        // start() has already checked the first path with its own message. For a later part the
        // exception reaches write(), which ends the recording rather than touch the existing file.
        if (part_ > 0 && exists(path))
            throw RecordingError(path + " exists");
        db_ = std::make_unique<Database>(path, true);
        db_->exec(kWritePragmas);
        db_->exec("BEGIN");
        db_->exec(kSchema);
        {
            // ?3 fills both start_ns and end_ns, so a file without messages has a duration of 0.
            Statement q(*db_,
                        "INSERT INTO recording (id, format, host, start_ns, end_ns, part) "
                        "VALUES (1, ?1, ?2, ?3, ?3, ?4)");
            q.bind(1, std::int64_t(kFormat));
            q.bind(2, hostName());
            q.bind(3, startNs);
            q.bind(4, std::int64_t(part_));
            q.step();
        }
        for (Stream& s : streams_) {
            // Row ids belong to one file, so those of the previous part are forgotten. Joined
            // streams are written at once and appear even if they send nothing.
            s.row = -1;
            if (s.joined)
                addStream(s);
        }
        db_->exec("COMMIT");
        // Prepared once per file and reused for its messages. This must follow the schema, as
        // SQLite can compile a statement only against tables that exist.
        insert_ = std::make_unique<Statement>(
            *db_, "INSERT INTO messages (stream, time_ns, sequence, data) VALUES (?1, ?2, ?3, ?4)");
        endStamp_ = std::make_unique<Statement>(*db_, "UPDATE recording SET end_ns = ?1");
        fileStartNs_ = startNs;
        lastNs_ = startNs;
        fileBytes_ = 0;
        fileMessages_ = 0;
        files.fetch_add(1, std::memory_order_relaxed);
    }

    void addStream(Stream& s) {
        Statement q(
            *db_, "INSERT INTO streams (name, type, codec_version, node) VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, s.name);
        q.bind(2, s.type->typeName);
        q.bind(3, std::int64_t(s.type->codecVersion));
        q.bind(4, s.node);
        q.step();
        // Must directly follow the insert, since another insert on this connection would change
        // the value.
        s.row = sqlite3_last_insert_rowid(db_->get());
    }

    // Statements go before the connection they were prepared on. With nothing open this does
    // nothing, so the writer can call it again after fail() has already closed the file.
    void closeFile() {
        insert_.reset();
        endStamp_.reset();
        if (db_) {
            // The log goes into the file, so that the file alone is the recording.
            sqlite3_wal_checkpoint_v2(db_->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                      nullptr);
        }
        db_.reset();
    }

    Settings settings_;
    // Senders change only a stream's next, under the lock; row and reportedReject are the
    // writer's.
    std::vector<Stream> streams_;
    std::function<void()> ended_;
    std::int64_t startWallNs_ = 0;
    std::chrono::steady_clock::time_point startSteady_;

    std::mutex mutex_;
    std::condition_variable wake_;  // the writer waits on it
    std::condition_variable room_;  // senders under "block" wait on it
    std::deque<Item> queue_;
    std::size_t inFlight_ = 0;  // taken by the writer, not written yet
    int waitingSenders_ = 0;
    // True while the writer sleeps and no sender has signalled it yet.
    bool writerWaiting_ = false;
    bool writerIdle_ = false;  // waiting with no transaction open, so for any message
    std::size_t wakeAt_ = 1;   // messages waiting that wake a writer with one open
    bool running_ = false;
    bool stopping_ = false;
    bool endRequested_ = false;
    std::thread writer_;

    // The writer's own.
    net::Encoder encoder_;
    std::string buffer_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<Statement> insert_;
    std::unique_ptr<Statement> endStamp_;
    std::int64_t part_ = 0;
    std::int64_t fileStartNs_ = 0;
    std::int64_t lastNs_ = 0;
    unsigned long long fileBytes_ = 0;
    std::uint64_t fileMessages_ = 0;
    std::uint64_t pending_ = 0;  // in the open transaction
    std::size_t pendingBytes_ = 0;
    // Has a meaning only while pending_ is above 0.
    std::chrono::steady_clock::time_point deadline_;
    // Stays set until the next start().
    bool failed_ = false;
};

}  // namespace detail

// Refers to the core without owning it, so the recorder must keep the core alive for as long as
// its inputs exist.
class Recorder::Input final : public InputBase {
public:
    Input(detail::RecorderCore& core, std::uint32_t index, const StreamType& type)
        : core_(core), index_(index), type_(type) {}
    ~Input() override { disconnectAll(); }

    void receive(const std::shared_ptr<MessageBase>& msg) override {
        const MessageBase* base = msg.get();
        // typeid compares the exact dynamic class, so an object of a derived class is refused too.
        // The exception goes to the sender, and the message is not counted or queued.
        if (base == nullptr || typeid(*base) != *type_.messageClass) {
            throw std::invalid_argument(
                "input " + objectPath() + " requires " + type_.typeName + ", received " +
                (msg == nullptr ? std::string("a null message") : msg->typeName()));
        }
        ++count_;
        core_.push(index_, msg);
    }
    std::string messageType() const override { return type_.typeName; }
    std::string description() const override { return "messages to record"; }
    std::size_t messageCount() const override { return count_.load(std::memory_order_relaxed); }
    // No message is kept here, so the input does not prolong the life of what passes through it.
    std::shared_ptr<MessageBase> lastMessage() const override { return nullptr; }
    void reset() override { count_ = 0; }

    std::uint32_t index() const { return index_; }
    const StreamType& type() const { return type_; }
    void cut() noexcept { disconnectAll(); }

private:
    detail::RecorderCore& core_;
    const std::uint32_t index_;
    const StreamType& type_;
    std::atomic<std::size_t> count_{0};
};

namespace {

// Needs an exact match, case included, with a short or a full name. Null means unknown, which
// rebuildInputs() turns into an error that lists the short names.
const StreamType* findByAnyName(const std::string& name) {
    for (const StreamType& t : streamTypes()) {
        if (t.shortName == name || t.typeName == name)
            return findStreamType(t.typeName);
    }
    return nullptr;
}

// Strips spaces and tabs at both ends and keeps those inside: for " a:b " first is 1 and the last
// kept position 3, giving 3 characters. Text of blanks alone becomes empty.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Recorder::Recorder() : core_(std::make_shared<detail::RecorderCore>()) {
    addTypedProperty(*this, "path", std::string(),
                     "the recording's file; an existing file is refused; read at start");
    auto* inputsProperty = addTypedProperty(
        *this, "inputs", std::string(),
        "the inputs as NAME:TYPE separated by commas (TYPE a short or full type name); "
        "empty: one input per recordable type, named by its short name");
    addTypedProperty(*this, "max_size", 0LL,
                     "bytes of messages per file before the next file begins, 0: no limit",
                     Descriptor<long long>().minimum(0));
    addTypedProperty(*this, "max_duration", 0.0,
                     "seconds per file before the next file begins, 0: no limit",
                     Descriptor<double>().minimum(0.0));
    addTypedProperty(*this, "capacity", 1024, "messages that may wait for the writer",
                     range(1, static_cast<int>(QueueBase::kMaxCapacity)));
    addTypedProperty(*this, "batch", 1000, "messages per transaction",
                     Descriptor<int>().minimum(1));
    addTypedProperty(*this, "batch_bytes", 64LL << 20, "bytes of messages per transaction",
                     Descriptor<long long>().minimum(1));
    addTypedProperty(*this, "commit_ms", 100.0,
                     "milliseconds a message waits at most for its transaction's commit "
                     "while messages keep coming, more than 0");
    auto* policy = addTypedProperty(
        *this, "policy", QueuePolicy::Block,
        "what a full queue does: block (the sender waits), drop-oldest or drop-newest",
        choices<QueuePolicy>({QueuePolicy::Block, QueuePolicy::DropOldest, QueuePolicy::DropNewest})
            .changeableWhileRunning());
    // Copies the choice into the core's atomic, so that push() need not touch the property from a
    // sender's thread.
    policy->value().onValueChanged([this, policy] { core_->policy = policy->get(); });
    // The property reads the core's atomic by reference, so the core has to live as long as the
    // property does.
    const auto counter = [this](const char* name, const std::atomic<std::uint64_t>& c,
                                const char* what) {
        addProperty(name, std::make_unique<ReadOnlyProperty>(c, what));
    };
    counter("received", core_->received, "messages that reached an input; read-only");
    counter("messages", core_->messages, "messages committed to files; read-only");
    counter("bytes", core_->bytes, "bytes of the messages committed; read-only");
    counter("dropped", core_->dropped,
            "messages dropped by the policy, while stopped or after a write failed; read-only");
    counter("rejected", core_->rejected, "messages the codec refused; read-only");
    counter("files", core_->files, "files begun; read-only");
    addProperty("level",
                std::make_unique<ReadOnlyProperty>([core = core_.get()] { return core->level(); },
                                                   "messages waiting for the writer; read-only"));
    inputsProperty->value().onValueChanged([this] { rebuildInputs(false); });
    // The callback above fires on a change, so the inputs for the initial empty list are built
    // here.
    rebuildInputs(false);
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
    // Once every joined input has ended, the writer commits and the recorder finishes.
    setEndCallback([this](InputBase&) {
        // Unjoined inputs are passed over, since no end can reach them. With two joined inputs the
        // first end returns here, and the second gets through to requestEnd().
        for (const auto& [name, in] : inputs()) {
            if (in != nullptr && !in->joints().empty() && !in->ended())
                return;
        }
        core_->requestEnd();
    });
}

Recorder::~Recorder() {
    // The inputs are disconnected first, so that no further messages come in while the core drains
    // and joins its writer.
    for (auto& [name, in] : inputs()) {
        if (auto* mine = dynamic_cast<Input*>(in.get()))
            mine->cut();
    }
    core_->stop();
}

// The whole list is parsed before an input is touched, so a bad entry throws and leaves the
// present inputs as they were. begin() passes true to get past the state check, which would refuse
// the rebuild during a start.
void Recorder::rebuildInputs(bool starting) {
    if (!starting && (state() == Running || state() == Starting))
        throw std::invalid_argument("the inputs cannot change while the recorder runs");
    const std::string listed = static_cast<nb::Property<std::string>*>(property("inputs"))->get();
    std::vector<std::pair<std::string, const StreamType*>> wanted;
    if (trim(listed).empty()) {
        for (const StreamType& t : streamTypes())
            wanted.emplace_back(t.shortName, findStreamType(t.typeName));
    } else {
        std::size_t from = 0;
        // The <= matters for a trailing comma: in "a:T," from reaches 4, the length, and the empty
        // entry is refused instead of overlooked. After the last entry from is length + 1, which
        // ends the loop.
        while (from <= listed.size()) {
            std::size_t comma = listed.find(',', from);
            if (comma == std::string::npos)
                comma = listed.size();
            const std::string entry = trim(listed.substr(from, comma - from));
            from = comma + 1;
            // The first colon separates name and type. Without one, name is the whole entry, and
            // the test below refuses it.
            const std::size_t colon = entry.find(':');
            const std::string name = trim(entry.substr(0, colon));
            if (colon == std::string::npos || name.empty() || name.find('.') != std::string::npos) {
                throw std::invalid_argument("\"" + entry +
                                            "\" is no input: write NAME:TYPE, NAME without '.'");
            }
            const std::string typeText = trim(entry.substr(colon + 1));
            const StreamType* type = findByAnyName(typeText);
            if (type == nullptr) {
                std::string known;
                for (const StreamType& t : streamTypes())
                    known += (known.empty() ? "" : ", ") + t.shortName;
                throw std::invalid_argument("no recordable type \"" + typeText + "\" (" + known +
                                            ")");
            }
            for (const auto& w : wanted) {
                if (w.first == name)
                    throw std::invalid_argument("input " + name + " is named twice");
            }
            wanted.emplace_back(name, type);
        }
    }
    removeAllInputs();
    // Kept as text, so that begin() can tell whether the property has changed since the inputs
    // were built.
    builtInputs_ = listed;
    // Numbered in name order, as the input map holds them.
    std::sort(wanted.begin(), wanted.end());
    for (std::size_t i = 0; i < wanted.size(); ++i)
        addInput(wanted[i].first,
                 std::make_unique<Input>(*core_, std::uint32_t(i), *wanted[i].second));
}

// Returns false, with a line on standard error, when the start must not go on.
bool Recorder::begin() {
    core_->node = objectPath().empty() ? std::string("recorder") : objectPath();
    // A change refused while running takes effect now, so that the inputs are what the
    // property says.
    if (static_cast<nb::Property<std::string>*>(property("inputs"))->get() != builtInputs_) {
        try {
            rebuildInputs(true);
        } catch (const std::exception& e) {
            std::cerr << core_->node << ": inputs: " << e.what() << std::endl;
            return false;
        }
    }
    const std::string& node = core_->node;
    detail::Settings s;
    s.path = static_cast<nb::Property<std::string>*>(property("path"))->get();
    s.maxSize = static_cast<nb::Property<long long>*>(property("max_size"))->get();
    const double maxDuration = static_cast<nb::Property<double>*>(property("max_duration"))->get();
    const int capacity = static_cast<nb::Property<int>*>(property("capacity"))->get();
    const int batch = static_cast<nb::Property<int>*>(property("batch"))->get();
    const long long batchBytes =
        static_cast<nb::Property<long long>*>(property("batch_bytes"))->get();
    const double commitMs = static_cast<nb::Property<double>*>(property("commit_ms"))->get();
    // The first rule broken is the one reported. The negated ranges for the doubles also refuse
    // NaN, for which every comparison is false.
    std::string bad;
    if (s.path.empty())
        bad = "no path set (property path)";
    else if (s.maxSize < 0)
        bad = "max_size must be 0 or more bytes";
    else if (!(maxDuration >= 0 && maxDuration <= 1e9))
        bad = "max_duration must be from 0 to 1e9 seconds";
    else if (capacity < 1 || std::size_t(capacity) > QueueBase::kMaxCapacity)
        bad = "capacity must be from 1 to " + std::to_string(QueueBase::kMaxCapacity);
    else if (batch < 1)
        bad = "batch must be 1 or more messages";
    else if (batchBytes < 1)
        bad = "batch_bytes must be 1 or more";
    else if (!(commitMs > 0 && commitMs <= 3.6e6))
        bad = "commit_ms must be more than 0 and at most 3600000";
    if (!bad.empty()) {
        std::cerr << node << ": " << bad << std::endl;
        return false;
    }
    // The limit of 1e9 seconds checked above gives at most 1e18 ns, which fits a signed 64-bit
    // integer.
    s.maxDurationNs = static_cast<std::int64_t>(maxDuration * 1e9);
    s.capacity = std::size_t(capacity);
    s.batch = std::size_t(batch);
    s.batchBytes = std::size_t(batchBytes);
    s.commitAfter = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(commitMs));
    std::vector<detail::Stream> streams;
    for (const auto& [name, in] : inputs()) {
        auto* mine = dynamic_cast<Input*>(in.get());
        if (mine == nullptr)
            continue;
        detail::Stream stream;
        stream.name = name;
        stream.type = &mine->type();
        // The outputs' paths are joined as "a, b". They are taken at start, so an output joined
        // later is not named in the file.
        for (const Joint& j : mine->joints()) {
            stream.node += (stream.node.empty() ? "" : ", ") + j.output->objectPath();
            stream.joined = true;
        }
        // Grown to fit the index, so the result does not depend on the order in which the inputs
        // are visited.
        streams.resize(std::max<std::size_t>(streams.size(), mine->index() + 1));
        streams[mine->index()] = std::move(stream);
    }
    // The callback runs on the writer thread, after the last commit before the end.
    return core_->start(std::move(s), std::move(streams), [this] { endStream(); });
}

void Recorder::end() {
    // Returns once the writer has drained the queue and closed the file, unless the writer thread
    // itself makes the call.
    core_->stop();
}

std::uint64_t Recorder::received() const {
    return core_->received.load();
}
std::uint64_t Recorder::messages() const {
    return core_->messages.load();
}
std::uint64_t Recorder::bytes() const {
    return core_->bytes.load();
}
std::uint64_t Recorder::dropped() const {
    return core_->dropped.load();
}
std::uint64_t Recorder::rejected() const {
    return core_->rejected.load();
}
std::uint64_t Recorder::files() const {
    return core_->files.load();
}
// Takes the core's mutex, unlike the counters above, which are plain atomic reads.
std::uint64_t Recorder::level() const {
    return core_->level();
}

}  // namespace nb::record
