// Recordings on tmpfs (/dev/shm), so that the figures are the recorder's and SQLite's, not
// the disk's.
//
// "Record.64B" / "Record.1MiB": a burst of messages from the recorder's start to its stop
// (file made, every message committed, file closed) against a bare SQLite insert loop with
// the same schema, transactions and pragmas ("alt.sqlite"). The table gives messages and
// bytes per second.
// "Record.push": the sender's cost of one message into a recorder's input against one into
// a queue node's ("alt.queue"), in bursts that fit the capacity of both.
// "Playback.64B" / "Playback.1MiB": a player at rate 0 sending every message of a file
// against a bare select loop that reads each row's columns over the same file.
// "Playback.timing": at rate 1.0, how late the latest of 50 messages 2 ms apart arrives
// against its recorded spacing (the row's time is that lateness).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nb/queue.hpp>
#include <nb/record.hpp>

#include "bench.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The bound 1 / 0.8 is 1.25: a time 1.25 times the bare loop's is 80% of its rate. The group and
// row names must match those given to BENCHMARK below, up to the slash.
const bool targets = bench::ratioTarget("Record.64B", "ours", "alt.sqlite", 1 / 0.8) &&
                     bench::ratioTarget("Record.1MiB", "ours", "alt.sqlite", 1 / 0.8) &&
                     bench::ratioTarget("Record.push", "ours", "alt.queue", 1.5) &&
                     bench::ratioTarget("Playback.64B", "ours", "alt.sqlite", 1 / 0.8) &&
                     bench::ratioTarget("Playback.1MiB", "ours", "alt.sqlite", 1 / 0.8) &&
                     bench::absoluteTarget("Playback.timing", "ours", 1e6);

// 50,000 messages of 64 bytes make 3.2 MB of payload, 128 of 1 MiB make 128 MiB; the large row is
// limited by its bytes, the small one by its message count.
constexpr int kSmallCount = 50000;
constexpr int kLargeCount = 128;
constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 1 << 20;
// Half the capacity of 1,024 that both push rows set, so a burst that starts on an empty node fits
// without filling it.
constexpr int kPushBurst = 512;
// The recorder's defaults, which the bare loop copies.
constexpr std::size_t kBatch = 1000;
// Whichever limit is reached first ends a batch: 1,000 messages of 64 bytes are only 64,000 bytes,
// so the count decides, while 64 messages of 1 MiB reach the 64 MiB limit.
constexpr std::size_t kBatchBytes = std::size_t(64) << 20;

// The process id keeps two benches running at once from sharing a file. Where /dev/shm does not
// exist the files go to /tmp, and the figures may then include a disk.
std::string shmPath(const std::string& name) {
    const std::string dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    return dir + "/nb-bench-" + std::to_string(::getpid()) + "-" + name;
}

// In WAL mode SQLite keeps two files beside the database, and all three must go, since
// bareInsert's CREATE TABLE fails on a database that already has the tables. The error code
// overload lets a missing file pass without an exception.
void removeRecording(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix, ignored);
}

// Any size other than kSmall gets the large count, so a new size needs a case here.
int countFor(std::size_t size) {
    return size == kSmall ? kSmallCount : kLargeCount;
}

// The writer thread and the bare loop's single thread may run on any processor, not only
// on the one the bench keeps its main thread on.
using EveryCpu = bench::StartingCpus;

// Takes the results of exec, prepare and step alike, which is why ROW and DONE pass as well as OK.
// The message is that of the connection's latest failure, so check has to come before another call
// on the same db.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// What the recorder does, written out against SQLite: its tables, pragmas and batching.
void bareInsert(const std::string& path, const std::string& payload, int count) {
    sqlite3* db = nullptr;
    // SQLite normally hands back a connection even when opening fails, so check can read the
    // message from it. NOMUTEX drops the connection's own locking, which holds only while one
    // thread at a time uses db.
    check(
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db);
    // The page size has to be set first: it takes effect while the database is still empty and
    // cannot be changed once it is in WAL mode. With NORMAL, a WAL commit does not sync the log;
    // syncs are left to checkpoints.
    check(sqlite3_exec(db,
                       "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; "
                       "PRAGMA synchronous = NORMAL;",
                       nullptr, nullptr, nullptr),
          db);
    // The index on time_ns is updated by each insert and so is part of the measured cost;
    // playBare's ordered query can then use it. The stream row with id 1 is the one that all
    // messages refer to, and end_ns stays 0 until the first commit.
    const std::string schema =
        "BEGIN;"
        "CREATE TABLE recording (id INTEGER PRIMARY KEY CHECK (id = 1), format INTEGER NOT NULL,"
        " host TEXT NOT NULL, start_ns INTEGER NOT NULL, end_ns INTEGER NOT NULL,"
        " part INTEGER NOT NULL);"
        "CREATE TABLE streams (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
        " type TEXT NOT NULL, codec_version INTEGER NOT NULL, node TEXT NOT NULL);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, stream INTEGER NOT NULL REFERENCES "
        "streams(id), time_ns INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE INDEX messages_by_time ON messages (time_ns);"
        "INSERT INTO recording VALUES (1, 1, 'bench', 0, 0, 0);"
        "INSERT INTO streams VALUES (1, 's', 'std::string', 1, '');"
        "COMMIT;";
    check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* end = nullptr;
    // Both statements are compiled once and reset between uses, so that the loop pays for running
    // them and not for parsing.
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO messages (stream, time_ns, sequence, data) VALUES "
                             "(?1, ?2, ?3, ?4)",
                             -1, &insert, nullptr),
          db);
    check(sqlite3_prepare_v2(db, "UPDATE recording SET end_ns = ?1", -1, &end, nullptr), db);
    std::size_t pending = 0, pendingBytes = 0;
    std::int64_t last = 0;
    // Writes the time of the latest message as end_ns inside the batch's own transaction, so the
    // recording's end and its messages become visible together. Clearing pending is what makes the
    // next message open a new transaction.
    const auto commit = [&] {
        sqlite3_bind_int64(end, 1, last);
        check(sqlite3_step(end), db);
        sqlite3_reset(end);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        pending = pendingBytes = 0;
    };
    for (int i = 0; i < count; ++i) {
        // A transaction is opened by the first message of a batch, not by the commit before it, so
        // none is left open after the last batch. 50,000 small messages make 50 transactions; 128
        // large ones make two, committed after messages 64 and 128.
        if (pending == 0)
            check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        last = Clock::now().time_since_epoch().count();
        sqlite3_bind_int64(insert, 1, 1);
        sqlite3_bind_int64(insert, 2, last);
        sqlite3_bind_int64(insert, 3, i);
        // SQLITE_STATIC makes SQLite read the payload in place instead of copying it, so the
        // string must stay unchanged until the step is done.
        sqlite3_bind_blob64(insert, 4, payload.data(), payload.size(), SQLITE_STATIC);
        check(sqlite3_step(insert), db);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        ++pending;
        pendingBytes += payload.size();
        if (pending >= kBatch || pendingBytes >= kBatchBytes)
            commit();
    }
    // Commits a last batch that reached neither limit; with the counts used here the batches come
    // out even and nothing is left.
    if (pending > 0)
        commit();
    // Statements go before the connection, because sqlite3_close refuses to close while any are
    // left.
    sqlite3_finalize(insert);
    sqlite3_finalize(end);
    // Copies the log into the database file and cuts the log to zero length, so that this work
    // falls within the caller's timing and the finished file holds all the messages itself.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
}

// Goes through the property's text form, so numbers are passed as strings too. The name must be
// one the node has, since the lookup's result is used unchecked.
void set(nb::NodeBase& node, const std::string& name, const std::string& value) {
    node.property(name)->valueBase()->fromString(value);
}

// Times the whole life of a recording, with a new recorder and a new file in each iteration. The
// clock is read again only after stop, so messages still waiting when the last receive returns are
// paid for as well.
void recordOurs(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const int count = countFor(size);
    const std::string path = shmPath("ours.db3");
    // A message of its own for each send, as a source makes them: one message sent again
    // and again would have both threads fight over its reference count.
    std::vector<std::shared_ptr<nb::MessageBase>> msgs;
    // Stands before any recorder is started, because on Linux a new thread inherits the processor
    // set of the thread that makes it.
    EveryCpu cpus;
    for (auto _ : state) {
        // The row's time comes from SetIterationTime alone; the pause keeps the making of the
        // messages out of the reported CPU time.
        state.PauseTiming();
        msgs.clear();
        for (int i = 0; i < count; ++i)
            msgs.push_back(nb::makeMessage<std::string>(std::string(size, 'r')));
        state.ResumeTiming();
        removeRecording(path);
        nb::record::Recorder rec;
        set(rec, "inputs", "s:string");
        set(rec, "path", path);
        // Asked for after the inputs property has been set, which is what names the input "s".
        nb::InputBase* in = rec.input("s");
        const auto start = Clock::now();
        if (!rec.start())
            throw std::runtime_error("the recorder did not start");
        for (int i = 0; i < count; ++i)
            in->receive(msgs[std::size_t(i)]);
        rec.stop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // A recorder that dropped messages would look faster than it is, so the count after the
        // stop has to match what was sent.
        if (rec.messages() != std::uint64_t(count))
            state.SkipWithError("messages were lost");
    }
    removeRecording(path);
    state.counters[bench::perItem] = count;
    state.counters[bench::bytesPerItem] = double(size);
}

// Counterpart of recordOurs with all the work on the calling thread: the timing covers opening,
// schema, inserts, checkpoint and closing, but not the removal of the previous file.
void recordBare(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const int count = countFor(size);
    const std::string path = shmPath("bare.db3");
    const std::string payload(size, 'r');
    EveryCpu cpus;
    for (auto _ : state) {
        removeRecording(path);
        const auto start = Clock::now();
        bareInsert(path, payload, count);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    removeRecording(path);
    state.counters[bench::perItem] = count;
    state.counters[bench::bytesPerItem] = double(size);
}

// Bursts into an input whose node drains them on its own thread; only the sends are timed.
template <typename Node>
void pushBursts(benchmark::State& state, Node& node, nb::InputBase* in,
                const std::function<bool()>& drained) {
    // The input must belong to the node, and drained must tell when that node's queue is empty.
    const auto msg = nb::makeMessage<std::string>(std::string(kSmall, 'p'));
    EveryCpu cpus;
    if (!node.start())
        throw std::runtime_error("the node did not start");
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kPushBurst; ++i)
            in->receive(msg);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Waits outside the timed stretch until the queue is empty, so that each burst of 512 has
        // the full capacity of 1,024 before it and no send is timed against a full queue.
        while (!drained())
            std::this_thread::yield();
    }
    node.stop();
    state.counters[bench::perItem] = kPushBurst;
}

void pushOurs(benchmark::State& state) {
    const std::string path = shmPath("push.db3");
    removeRecording(path);
    nb::record::Recorder rec;
    set(rec, "inputs", "s:string");
    set(rec, "path", path);
    set(rec, "capacity", "1024");
    pushBursts(state, rec, rec.input("s"), [&] { return rec.level() == 0; });
    // pushBursts has stopped the recorder by now, so its thread no longer writes to the file.
    removeRecording(path);
}

void pushQueue(benchmark::State& state) {
    nb::Queue<std::string> queue;
    set(queue, "capacity", "1024");
    // Atomic because the subscriber counts on the queue's thread; pushBursts stops the queue
    // before the counter goes out of scope.
    std::atomic<std::uint64_t> got{0};
    queue.output("out")->subscribe([&](const std::shared_ptr<nb::MessageBase>&) { ++got; });
    pushBursts(state, queue, queue.input("in"), [&] { return queue.level() == 0; });
}

// One file per size, recorded once and played by both rows.
const std::string& playbackFile(std::size_t size) {
    static std::map<std::size_t, std::string> files;
    auto it = files.find(size);
    if (it == files.end()) {
        const std::string path = shmPath("play-" + std::to_string(size) + ".db3");
        removeRecording(path);
        bareInsert(path, std::string(size, 'q'), countFor(size));
        it = files.emplace(size, path).first;
        // Constructed after the map and therefore destroyed before it at exit, so the paths are
        // still there when the files are removed.
        static struct Cleanup {
            ~Cleanup() {
                for (const auto& [s, p] : files)
                    removeRecording(p);
            }
        } cleanup;
    }
    return it->second;
}

// Times from just before the player's start to the arrival of the last message, which the
// subscriber stamps on the player's side. Waking this thread and stopping the player are thus not
// counted.
void playOurs(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const int count = countFor(size);
    const std::string& path = playbackFile(size);
    EveryCpu cpus;
    for (auto _ : state) {
        nb::record::Player player;
        set(player, "path", path);
        set(player, "rate", "0");
        // The last message stamps the end; the bench's thread sleeps meanwhile instead of
        // taking a processor from the player's.
        std::mutex mutex;
        std::condition_variable done;
        int got = 0;
        Clock::time_point end;
        std::size_t bytes = 0;
        player.output("s")->subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
            // The end marker is no string message, so it has to be turned away before the cast
            // below.
            if (msg == nb::endOfStream())
                return;
            bytes += static_cast<nb::Message<std::string>&>(*msg).payload().size();
            // The zero time point means "not finished yet". Setting it under the mutex, and
            // testing it in the wait's predicate, means that a player done before this thread
            // starts to wait is still noticed.
            if (++got == count) {
                std::lock_guard<std::mutex> lock(mutex);
                end = Clock::now();
                done.notify_all();
            }
        });
        const auto start = Clock::now();
        player.start();
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return end != Clock::time_point(); });
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // Stopped before bytes is read, and before the locals that the subscriber refers to are
        // destroyed.
        player.stop();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters[bench::perItem] = count;
    state.counters[bench::bytesPerItem] = double(size);
}

void playBare(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const int count = countFor(size);
    const std::string& path = playbackFile(size);
    EveryCpu cpus;
    for (auto _ : state) {
        const auto start = Clock::now();
        sqlite3* db = nullptr;
        check(
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr),
            db);
        sqlite3_stmt* q = nullptr;
        // The bounds 0 and the largest 64-bit value let every row through, yet keep the range
        // condition in the query's cost. The id settles the order of messages with equal times.
        check(sqlite3_prepare_v2(db,
                                 "SELECT stream, time_ns, data FROM messages WHERE time_ns >= ?1 "
                                 "AND time_ns <= ?2 ORDER BY time_ns, id",
                                 -1, &q, nullptr),
              db);
        sqlite3_bind_int64(q, 1, 0);
        sqlite3_bind_int64(q, 2, std::numeric_limits<std::int64_t>::max());
        std::size_t bytes = 0;
        int rows = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            // The sum has no meaning; it makes the loop fetch each column, and DoNotOptimize below
            // keeps the compiler from dropping it.
            bytes += std::size_t(sqlite3_column_int64(q, 0) + sqlite3_column_int64(q, 1));
            const void* data = sqlite3_column_blob(q, 2);
            bytes += std::size_t(sqlite3_column_bytes(q, 2)) + (data != nullptr);
            ++rows;
        }
        sqlite3_finalize(q);
        sqlite3_close(db);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        benchmark::DoNotOptimize(bytes);
        // The loop above ends on an error just as on the last row, so the row count is what tells
        // the two apart.
        if (rows != count)
            state.SkipWithError("rows missing");
    }
    state.counters[bench::perItem] = count;
    state.counters[bench::bytesPerItem] = double(size);
}

// The recorded spacing at rate 1.0: every message is due at the first one's arrival plus
// its recorded distance from it; the iteration's time is the largest lateness.
void playTiming(benchmark::State& state) {
    constexpr int kCount = 50;
    const std::string path = shmPath("timing.db3");
    removeRecording(path);
    {
        nb::record::Recorder rec;
        set(rec, "inputs", "s:string");
        set(rec, "path", path);
        rec.start();
        const auto msg = nb::makeMessage<std::string>(std::string(kSmall, 't'));
        const auto first = Clock::now();
        for (int i = 0; i < kCount; ++i) {
            // Each send waits for a time counted from the first one, so a late wake-up does not
            // push back those after it: message 49 is due at 98 ms whatever came before.
            std::this_thread::sleep_until(first + std::chrono::milliseconds(2 * i));
            rec.input("s")->receive(msg);
        }
        rec.stop();
    }
    // The times are read back from the file instead of being taken as exact 2 ms steps, so that
    // unevenness in the recording is not charged to the player. Order by id is the order of
    // insertion.
    std::vector<std::int64_t> recorded;
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT time_ns FROM messages ORDER BY id", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW)
            recorded.push_back(sqlite3_column_int64(q, 0));
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
    EveryCpu cpus;
    for (auto _ : state) {
        nb::record::Player player;
        set(player, "path", path);
        std::vector<Clock::time_point> arrivals;
        // The vector is filled on the player's side and read here only after got has reached
        // kCount; the release and acquire on got make the entries visible.
        arrivals.reserve(kCount);
        std::atomic<int> got{0};
        player.output("s")->subscribe([&](const std::shared_ptr<nb::MessageBase>& msg) {
            if (msg == nb::endOfStream())
                return;
            arrivals.push_back(Clock::now());
            got.fetch_add(1, std::memory_order_release);
        });
        player.start();
        // Sleeping in 1 ms steps leaves the processor to the player and does not blur the result,
        // as arrivals are stamped in the subscriber.
        while (got.load(std::memory_order_acquire) < kCount)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        player.stop();
        double late = 0;
        for (int i = 0; i < kCount; ++i) {
            // If message 3 was recorded 6 ms after the first and arrives 6.4 ms after it, it is
            // 0.4 ms late. The first message is the reference and counts as 0, and early arrivals
            // give negative values, which the maximum ignores.
            const auto due = arrivals[0] + std::chrono::nanoseconds(recorded[i] - recorded[0]);
            late = std::max(late, std::chrono::duration<double>(arrivals[i] - due).count());
        }
        state.SetIterationTime(late);
    }
    removeRecording(path);
}

// The argument is the payload size, which the functions read as range(0) and turn into a message
// count with countFor.
BENCHMARK(recordOurs)->Name("Record.64B/ours")->UseManualTime()->Arg(kSmall);
BENCHMARK(recordBare)->Name("Record.64B/alt.sqlite")->UseManualTime()->Arg(kSmall);
BENCHMARK(recordOurs)->Name("Record.1MiB/ours")->UseManualTime()->Arg(kLarge);
BENCHMARK(recordBare)->Name("Record.1MiB/alt.sqlite")->UseManualTime()->Arg(kLarge);
BENCHMARK(pushOurs)->Name("Record.push/ours")->UseManualTime();
BENCHMARK(pushQueue)->Name("Record.push/alt.queue")->UseManualTime();
BENCHMARK(playOurs)->Name("Playback.64B/ours")->UseManualTime()->Arg(kSmall);
BENCHMARK(playBare)->Name("Playback.64B/alt.sqlite")->UseManualTime()->Arg(kSmall);
BENCHMARK(playOurs)->Name("Playback.1MiB/ours")->UseManualTime()->Arg(kLarge);
BENCHMARK(playBare)->Name("Playback.1MiB/alt.sqlite")->UseManualTime()->Arg(kLarge);
// The iterations are fixed because the reported time is a tiny lateness while each pass really
// takes about 100 ms; left to fill its minimum time, the library would run far too many.
BENCHMARK(playTiming)->Name("Playback.timing/ours")->UseManualTime()->Iterations(5);

}  // namespace
