/*
 * Checks the recorder and player against real SQLite files, mostly by writing a recording and
 * reading it back. Recordings come from a Recorder in this process, from the child program when
 * the writer must be killed or run out of space, or from plain SQL when exact times and numbers
 * matter. They are then inspected with SQL queries, with readRecordingInfo, or by playing them
 * into a Sink that collects what the outputs deliver. Playback follows one order: set the
 * properties, attach the sink, start, wait for the end or a message count, stop, then read the
 * sink.
 */
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nb/record.hpp>

#include "frame_codec.hpp"
#include "support.hpp"
#include "watchdog.hpp"

namespace {

namespace fs = std::filesystem;
using nb::record::Player;
using nb::record::Recorder;

// A fresh directory on tmpfs where there is one: recordings are written at memory speed.
class RecordTest : public ::testing::Test {
protected:
    // The frame type is registered before a test creates its Recorder, because the round trip test
    // expects an input called "frame" beside the built-in ones. Process id and test name together
    // form the directory name, so test processes running side by side do not share files;
    // leftovers under the same name are removed first.
    void SetUp() override {
        nb::record::registerType<pipeline::Frame>("frame");
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir_ = base / ("nb-record-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Setting KEEP in the environment, to any value, leaves the recordings in place for inspection
    // after the run.
    void TearDown() override {
        if (!std::getenv("KEEP"))
            fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// Values go in as text, through the property's own parser. An exception thrown by fromString
// reaches the caller, and the tests for refused inputs and hostile files depend on that.
void set(nb::NodeBase& node, const std::string& name, const std::string& value) {
    node.property(name)->valueBase()->fromString(value);
}

// What a player's outputs deliver, in order, with the time each arrived.
struct Sink {
    struct Got {
        std::string stream;
        std::shared_ptr<nb::MessageBase> msg;
        std::chrono::steady_clock::time_point at;
    };
    // Guards got, which the player's callbacks fill while the test may be reading. count is atomic
    // so that a test can poll it without taking this lock.
    std::mutex mutex;
    std::vector<Got> got;
    std::atomic<std::size_t> count{0};

    // Subscribes to the outputs that exist at the time of the call, so the callers set the
    // player's path first and start it afterwards. The callback keeps a plain pointer to this
    // sink, so the player has to be stopped before the sink goes out of scope.
    void attach(Player& player) {
        for (auto& [name, out] : player.outputs()) {
            // name is copied by an init-capture because C++17 does not let a lambda capture a
            // structured binding directly, and the callback outlives the loop variable.
            out->subscribe([this, name = name](const std::shared_ptr<nb::MessageBase>& msg) {
                // The end marker is not a recorded message; counting it would put the sizes the
                // tests compare off.
                if (msg == nb::endOfStream())
                    return;
                // Taken before the lock, so that waiting for another callback or for copy() does
                // not count as lateness.
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                got.push_back({name, msg, now});
                // Raised after the push, so a test that has seen count reach 20 finds at least 20
                // entries in copy().
                ++count;
            });
        }
    }
    std::vector<Got> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
};

// The codec's bytes of `msg`, to compare messages bit for bit.
std::string bytesOf(const std::shared_ptr<nb::MessageBase>& msg) {
    // The lookup goes by the message's own type name, so the type must be registered, as SetUp
    // does for Frame. Comparing encoded bytes works for types without an equality operator and
    // tells apart values that compare equal, such as 0.0 and -0.0.
    const nb::record::StreamType* type = nb::record::findStreamType(msg->typeName());
    nb::net::Encoder out;
    out.resetFor(msg);
    type->encode(*msg, out);
    return out.bytes();
}

// Returns one line per row with the columns joined by "|", so a row holding 12 and 12 gives
// "12|12\n". Errors are not reported: a failed statement leaves the text empty or cut short, which
// then differs from what the test expects.
std::string queryText(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing recording is not replaced by a new empty database.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* text, int n, char** values, char**) {
            auto& s = *static_cast<std::string*>(text);
            for (int i = 0; i < n; ++i)
                s += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
            s += "\n";
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

// A recording written through SQLite alone, as docs/recording.md describes the tables:
// stream 1 "n" of unsigned long long, one message every `spacingMs` from the start.
void writeNumbers(const std::string& file, int count, int spacingMs,
                  const std::string& extra = {}) {
    // The recursive query yields k from 0 to count - 1, and its first row comes without a check,
    // so count should be at least 1. Times are in nanoseconds: with a spacing of 10, message 3
    // gets 1000000000 + 3 * 10000000 = 1030000000, which is 30 ms after the start.
    const std::string sql =
        "CREATE TABLE recording (id INTEGER PRIMARY KEY CHECK (id = 1), format INTEGER NOT NULL,"
        " host TEXT NOT NULL, start_ns INTEGER NOT NULL, end_ns INTEGER NOT NULL,"
        " part INTEGER NOT NULL);"
        "CREATE TABLE streams (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
        " type TEXT NOT NULL, codec_version INTEGER NOT NULL, node TEXT NOT NULL);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, stream INTEGER NOT NULL,"
        " time_ns INTEGER NOT NULL, sequence INTEGER NOT NULL, data BLOB NOT NULL);"
        "INSERT INTO recording VALUES (1, 1, 'test', 1000000000, 1000000000, 0);"
        "INSERT INTO streams VALUES (1, 'n', 'unsigned long long', 1, 'src.out');"
        "WITH RECURSIVE i(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM i WHERE k + 1 < " +
        std::to_string(count) +
        ") INSERT INTO messages (stream, time_ns, sequence, data)"
        " SELECT 1, 1000000000 + k * " +
        std::to_string(spacingMs) + "000000, k, le64(k) FROM i;";
    sqlite3* db = nullptr;
    // A failed ASSERT leaves this helper but not the test that called it; the test then goes on
    // with an incomplete file.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The number's 8 bytes as the built-in codec lays them (as they lie in memory).
    sqlite3_create_function(
        db, "le64", 1, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
            const auto k = static_cast<unsigned long long>(sqlite3_value_int64(v[0]));
            // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns; k is a local
            // and is gone after that.
            sqlite3_result_blob(ctx, &k, sizeof k, SQLITE_TRANSIENT);
        },
        nullptr, nullptr);
    char* error = nullptr;
    // extra runs after the base statements on the same connection, so it can refer to the tables
    // and rows just made. le64 has to be registered by now, since the INSERT calls it.
    ASSERT_EQ(sqlite3_exec(db, (sql + extra).c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_close(db);
}

unsigned long long numberOf(const std::shared_ptr<nb::MessageBase>& msg) {
    // The cast is unchecked: the message must carry an unsigned long long, as the streams made by
    // writeNumbers do.
    return static_cast<nb::Message<unsigned long long>&>(*msg).payload();
}

// Plays `file` at rate 0 to its end and returns what came.
std::vector<Sink::Got> playAll(const std::string& file, const std::string& streams = {}) {
    Player player;
    set(player, "path", file);
    set(player, "rate", "0");
    set(player, "streams", streams);
    Sink sink;
    sink.attach(player);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. After a failure here the caller still gets whatever arrived.
    EXPECT_TRUE(player.start());
    EXPECT_TRUE(test::eventually([&] { return player.finished(); }));
    player.stop();
    return sink.copy();
}

// --- round trip -------------------------------------------------------------------------

TEST_F(RecordTest, EveryBuiltInTypeAndTheFrameComeBackBitIdenticalInOrder) {
    test::Watchdog watchdog("round trip");
    // Holds the messages themselves, so the originals can be encoded and compared after playback.
    std::vector<std::pair<std::string, std::shared_ptr<nb::MessageBase>>> sent;
    const auto add = [&](const std::string& input, std::shared_ptr<nb::MessageBase> msg) {
        sent.emplace_back(input, std::move(msg));
    };
    // Round 0 covers the empty string and empty float and int vectors, while later rounds give
    // larger ones: 5000 and 10000 floats, for example. The integers lie near the ends of their
    // ranges or below zero, where a codec with too narrow a type or the wrong sign would show.
    for (int round = 0; round < 3; ++round) {
        add("string",
            nb::makeMessage<std::string>(round == 0 ? "" : std::string(20000, 'a' + round)));
        add("bool", nb::makeMessage<bool>(round % 2 == 1));
        add("int", nb::makeMessage<int>(-7 * round));
        add("int64", nb::makeMessage<long long>(-(1LL << 62) + round));
        add("uint64", nb::makeMessage<unsigned long long>(~0ULL - round));
        add("float", nb::makeMessage<float>(-0.0f + float(round) / 3));
        add("double", nb::makeMessage<double>(1e300 * round));
        add("float_vector",
            nb::makeMessage<std::vector<float>>(std::vector<float>(round * 5000, 1.5f)));
        add("double_vector", nb::makeMessage<std::vector<double>>({double(round), -2.0}));
        add("int_vector", nb::makeMessage<std::vector<int>>(std::vector<int>(round, -1)));
        nb::Image image = nb::Image::allocate(17 + round, 5, 3, nb::PixelType::U8, 64);
        // Rows are filled through row(y) for rowBytes() bytes, so nothing is assumed about how far
        // apart they lie in memory. Each has its own value, row 4 of round 2 being 42, so mixed-up
        // rows would change the encoded bytes.
        for (int y = 0; y < image.height(); ++y)
            std::memset(image.row(y), 10 * y + round, image.rowBytes());
        image.timestampUs = 123456789 + round;
        image.frameIndex = round;
        image.source = "camera " + std::to_string(round);
        add("image", nb::makeMessage<nb::Image>(std::move(image)));
        pipeline::Frame frame;
        frame.index = 40 + round;
        frame.timestampUs = 987654321 + round;
        frame.width = 32;
        frame.height = 8 + round;
        // The buffer takes one byte per pixel, 32 * 8 = 256 in round 0 and 32 * 10 = 320 in round
        // 2, so width and height must be set before it is acquired.
        frame.pixels = std::make_shared<nb::MemoryPool<>::Handle>(
            nb::globalMemoryPool().acquire(std::size_t(frame.width * frame.height)));
        std::memset(frame.pixels->data(), 200 + round, std::size_t(frame.width * frame.height));
        frame.rotation = {0.25 * round, -1.0, 3.0};
        add("frame", nb::makeMessage<pipeline::Frame>(std::move(frame)));
    }
    const std::string file = path("all.db3");
    {
        // "inputs" is left unset here, and the recorder is addressed by the short type names used
        // in the add calls. The inner scope destroys it before the file is examined.
        Recorder rec;
        set(rec, "path", file);
        set(rec, "batch", "7");  // several transactions
        ASSERT_TRUE(rec.start());
        for (const auto& [input, msg] : sent)
            rec.input(input)->receive(msg);
        // 3 rounds of 12 types make 36 messages, five batches of 7 and one over. That last one
        // must be in the file too once stop() has returned, so the counters are compared after it.
        rec.stop();
        EXPECT_EQ(rec.received(), sent.size());
        EXPECT_EQ(rec.messages(), sent.size());
        EXPECT_EQ(rec.dropped() + rec.rejected(), 0u);
    }
    EXPECT_EQ(queryText(file, "PRAGMA integrity_check"), "ok\n");
    // Time stamps never go back, in the order written; each stream is numbered from 0.
    EXPECT_EQ(queryText(file,
                        "SELECT COUNT(*) FROM messages a JOIN messages b ON b.id = a.id + 1 "
                        "WHERE b.time_ns < a.time_ns"),
              "0\n");
    EXPECT_EQ(queryText(file,
                        "SELECT group_concat(sequence, ',') FROM messages m JOIN streams s "
                        "ON s.id = m.stream WHERE s.name = 'image' ORDER BY m.id"),
              "0,1,2\n");

    const nb::record::RecordingInfo info = nb::record::readRecordingInfo(file);
    EXPECT_EQ(info.messages, sent.size());
    ASSERT_EQ(info.streams.size(), 12u);  // every input had a message
    for (const auto& s : info.streams)
        EXPECT_EQ(s.messages, 3u) << s.name;

    // Comparing by position checks the order across streams as well as within each of them.
    const std::vector<Sink::Got> got = playAll(file);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].stream, sent[i].first) << i;
        EXPECT_EQ(got[i].msg->typeName(), sent[i].second->typeName()) << i;
        EXPECT_EQ(bytesOf(got[i].msg), bytesOf(sent[i].second)) << i << " " << sent[i].first;
    }
}

TEST_F(RecordTest, InputsNamedByTheDescriptionCarryStreamsOfOneType) {
    Recorder rec;
    set(rec, "inputs", "left:frame, right:pipeline::Frame,count:uint64");
    // The blank after the comma is not part of the name, and a type may be given by its short name
    // or its full one. The name ends at the first colon, which is why "right:pipeline::Frame" can
    // be read.
    EXPECT_EQ(rec.inputs().size(), 3u);
    EXPECT_EQ(rec.input("right")->messageType(), "pipeline::Frame");
    // In turn: no type, a dot in the name, an unknown type, and the same name twice.
    for (const char* bad : {"left", "a.b:int", "x:nothing", "a:int,a:double"})
        EXPECT_THROW(set(rec, "inputs", bad), std::invalid_argument) << bad;
    // A message of another type is refused by the input, not recorded.
    EXPECT_THROW(rec.input("count")->receive(nb::makeMessage<int>(1)), std::invalid_argument);
    // Refused while running; the text then takes effect at the next start.
    set(rec, "inputs", "count:uint64");
    set(rec, "path", path("a.db3"));
    ASSERT_TRUE(rec.start());
    EXPECT_THROW(set(rec, "inputs", "n:int"), std::invalid_argument);
    EXPECT_EQ(rec.inputs().count("count"), 1u);
    rec.stop();
    set(rec, "path", path("b.db3"));
    ASSERT_TRUE(rec.start());
    rec.stop();
    ASSERT_EQ(rec.inputs().size(), 1u);
    EXPECT_EQ(rec.input("n")->messageType(), "int");
}

// --- crashes and full disks -------------------------------------------------------------

std::string childProgram() {
    return NB_RECORD_CHILD;
}

// The command runs through the shell, which handles the redirections. A child that hangs is killed
// after 120 seconds, so it cannot block the test run. The result is a wait status, to be read with
// the WIFEXITED and WIFSIGNALED macros and not as an exit code.
int runBounded(const std::string& command) {
    return std::system(("timeout -s KILL 120 " + command).c_str());
}

TEST_F(RecordTest, ASigkillLosesAtMostTheQueueAndTheOpenTransaction) {
    const std::string file = path("killed.db3");
    const int capacity = 64;
    const int batch = 100;
    const int count = 20000;
    const int status =
        runBounded(childProgram() + " kill " + file + " " + std::to_string(capacity) + " " +
                   std::to_string(batch) + " " + std::to_string(count) + " > " + path("out.txt"));
    // Killed by its own SIGKILL (the shell may report it as 128 + 9).
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
        << status;
    const unsigned long long committed = std::stoull(test::readFile(path("out.txt")));
    EXPECT_EQ(queryText(file, "PRAGMA integrity_check"), "ok\n");
    const unsigned long long rows = std::stoull(queryText(file, "SELECT COUNT(*) FROM messages"));
    // The child prints its count just before the kill, and the writer may commit another batch in
    // between, so the file can hold more than was printed but not less.
    EXPECT_GE(rows, committed);
    // Of the 20000 numbers at most 64 can be waiting in the queue and 100 in the open transaction,
    // so at least 19836 rows must be there. A recorder that dropped messages when its queue is
    // full would miss this bound.
    EXPECT_GE(rows + capacity + batch, static_cast<unsigned long long>(count));
    // What is there is the start of what was sent, nothing missing in between.
    EXPECT_EQ(queryText(file, "SELECT COUNT(*) FROM messages WHERE sequence <> id - 1"), "0\n");
    const std::vector<Sink::Got> got = playAll(file);
    ASSERT_EQ(got.size(), rows);
    // Numbers were sent from 0 upwards, so with nothing missing the last one played is one less
    // than the row count.
    EXPECT_EQ(numberOf(got.back().msg), rows - 1);
}

TEST_F(RecordTest, AFullDiskStopsTheRecordingWithALineAndKeepsWhatWasCommitted) {
    const std::string file = path("full.db3");
    // 200 strings of 16384 bytes need over 3.2 million bytes, while a file may grow to 400000,
    // enough for 24 such strings at most. Writing therefore fails partway, after some batches of 4
    // have been committed.
    const int status = runBounded(childProgram() + " fsize " + file + " 400000 200 16384 > " +
                                  path("out.txt") + " 2> " + path("err.txt"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unsigned long long received = 0, messages = 0, dropped = 0;
    std::istringstream(test::readFile(path("out.txt"))) >> received >> messages >> dropped;
    EXPECT_EQ(received, 200u);
    EXPECT_GT(messages, 0u);
    EXPECT_GT(dropped, 0u);
    // Messages that arrive after the failure are still received and must be counted as dropped, so
    // that the two counts account for all 200.
    EXPECT_EQ(received, messages + dropped);
    const std::string err = test::readFile(path("err.txt"));
    EXPECT_NE(err.find("cannot write " + file), std::string::npos) << err;
    // One line for the whole failure, not one for each message lost after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(queryText(file, "PRAGMA integrity_check"), "ok\n");
    // Sequences start at 0, so a highest sequence plus one equal to the row count means the file
    // holds an unbroken start of what was sent, and the recorder's own count agrees with it.
    EXPECT_EQ(queryText(file, "SELECT COUNT(*), MAX(sequence) + 1 FROM messages"),
              std::to_string(messages) + "|" + std::to_string(messages) + "\n");
}

// --- splitting --------------------------------------------------------------------------

TEST_F(RecordTest, SplitsBySizeAndByDurationKeepEveryMessageOnce) {
    test::Watchdog watchdog("splits");
    struct Case {
        const char* property;
        const char* value;
        int count;
        int pauseMs;
        // A lower bound. By size, 10 messages at 3 a file fill 4 files; by duration, 8 messages at
        // 2 a file need 4, and a loaded machine that sleeps longer can only spread them over more.
        unsigned minFiles;
    };
    // 1000-byte messages, 3500 bytes a file: 3 a file. 30 ms apart, 50 ms a file: 2 at most.
    for (const Case& c :
         {Case{"max_size", "3500", 10, 0, 4}, Case{"max_duration", "0.05", 8, 30, 4}}) {
        SCOPED_TRACE(c.property);
        const std::string file = path(std::string(c.property) + ".db3");
        Recorder rec;
        set(rec, "inputs", "s:string");
        set(rec, "path", file);
        set(rec, c.property, c.value);
        ASSERT_TRUE(rec.start());
        for (int i = 0; i < c.count; ++i) {
            // Message i is a single letter repeated, 'a' for the first, so its first byte is
            // enough to identify it below.
            rec.input("s")->receive(nb::makeMessage<std::string>(std::string(1000, char('a' + i))));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        }
        rec.stop();
        ASSERT_GE(rec.files(), c.minFiles);
        std::string all;
        for (std::uint64_t part = 0; part < rec.files(); ++part) {
            const std::string name = nb::record::partPath(file, std::int64_t(part));
            const nb::record::RecordingInfo info = nb::record::readRecordingInfo(name);
            EXPECT_EQ(info.part, std::int64_t(part));
            ASSERT_EQ(info.streams.size(), 1u);
            // A split must not leave a part without messages.
            EXPECT_GE(info.streams[0].messages, 1u);
            for (const auto& got : playAll(name))
                all += static_cast<nb::Message<std::string>&>(*got.msg).payload()[0];
        }
        // The parts are read in order, so a message lost, repeated or moved at a split changes
        // this text. For 8 messages it has to be "abcdefgh".
        EXPECT_EQ(all, std::string("abcdefghij").substr(0, std::size_t(c.count)));
    }
    // The part number goes before the extension, and a dot in a directory name does not count as
    // one.
    EXPECT_EQ(nb::record::partPath("/a.b/run.db3", 2), "/a.b/run_2.db3");
    EXPECT_EQ(nb::record::partPath("/a.b/run", 1), "/a.b/run_1");
}

// --- playback ---------------------------------------------------------------------------

TEST_F(RecordTest, PlaybackKeepsTheRecordedSpacingAtEachRate) {
    test::Watchdog watchdog("timing");
    const std::string file = path("timed.db3");
    // The last of the 20 numbers is due after 190 ms at rate 1 and after 95 ms at rate 2.
    writeNumbers(file, 20, 10);
    for (double rate : {1.0, 2.0}) {
        Player player;
        set(player, "path", file);
        set(player, "rate", std::to_string(rate));
        Sink sink;
        sink.attach(player);
        // The player's clock starts after this: no message may come before its recorded
        // time from here, whatever delayed the first one.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(player.start());
        ASSERT_TRUE(test::eventually([&] { return player.finished(); }));
        player.stop();
        const auto got = sink.copy();
        ASSERT_EQ(got.size(), 20u);
        // Never early: each message waits for its recorded time (how late it may come
        // depends on the machine's load, and is measured by the benchmarks instead).
        double lateMs = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(numberOf(got[i].msg), i);
            const double dueMs = double(i) * 10 / rate;
            const double atMs =
                std::chrono::duration<double, std::milli>(got[i].at - started).count();
            EXPECT_GE(atMs, dueMs) << i;
            lateMs = std::max(lateMs, atMs - dueMs);
        }
        // Puts the worst lateness in the test report without judging it.
        RecordProperty("late_ms_at_rate_" + std::to_string(int(rate)), std::to_string(lateMs));
    }
}

TEST_F(RecordTest, PauseResumeAndSeekWhileRunning) {
    test::Watchdog watchdog("pause and seek");
    const std::string file = path("long.db3");
    // One number per millisecond, so the number is also its time in milliseconds and seeking to
    // 0.9 seconds must continue at 900.
    writeNumbers(file, 1000, 1);
    Player player;
    set(player, "path", file);
    Sink sink;
    sink.attach(player);
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(test::eventually([&] { return sink.count >= 20; }));
    set(player, "paused", "true");
    const std::size_t atPause = sink.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // At most the message being sent as the pause came.
    EXPECT_LE(sink.count.load(), atPause + 1);
    // Read again after the wait, when a message that was under way at the pause has arrived.
    // Seeking while still paused keeps further messages from the old position out of the count.
    const std::size_t beforeSeek = sink.count;
    player.method("seek")->invoke({"0.9"});
    set(player, "paused", "false");
    ASSERT_TRUE(test::eventually([&] { return player.finished(); }));
    player.stop();
    const auto got = sink.copy();
    // From 900 to 999 there are 100 numbers left, whatever count the pause happened to stop at.
    ASSERT_EQ(got.size(), beforeSeek + 100);
    for (std::size_t i = 0; i < beforeSeek; ++i)
        EXPECT_EQ(numberOf(got[i].msg), i);
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(numberOf(got[beforeSeek + i].msg), 900 + i);
}

TEST_F(RecordTest, StartEndLoopAndStreamsChooseWhatIsPlayed) {
    test::Watchdog watchdog("start, end, loop");
    const std::string file = path("n.db3");
    // The extra SQL copies the ten messages to a second stream "m" at the same times, so the
    // stream filter has something to leave out.
    writeNumbers(file, 10, 100,
                 "INSERT INTO streams VALUES (2, 'm', 'unsigned long long', 1, 'src.other');"
                 "INSERT INTO messages (stream, time_ns, sequence, data) SELECT 2, time_ns, "
                 "sequence, data FROM messages;");
    {
        Player player;
        set(player, "path", file);
        set(player, "rate", "0");
        set(player, "start", "0.2");
        set(player, "end", "0.5");
        set(player, "streams", "m");
        Sink sink;
        sink.attach(player);
        ASSERT_TRUE(player.start());
        ASSERT_TRUE(test::eventually([&] { return player.finished(); }));
        player.stop();
        std::string order;
        for (const auto& g : sink.copy())
            order += g.stream + std::to_string(numberOf(g.msg));
        // Numbers are 0.1 seconds apart, so 0.2 to 0.5 selects 2 to 5: both ends are included.
        EXPECT_EQ(order, "m2m3m4m5");
    }
    {
        Player player;
        set(player, "path", file);
        set(player, "rate", "0");
        set(player, "loop", "true");
        set(player, "streams", "n");
        Sink sink;
        sink.attach(player);
        ASSERT_TRUE(player.start());
        // 25 messages from a recording of 10 mean that playback has gone back to the start twice.
        ASSERT_TRUE(test::eventually([&] { return sink.count >= 25; }));
        player.stop();
        // Being stopped is not the same as having finished, and a looping player does not reach an
        // end by itself.
        EXPECT_FALSE(player.finished());
        const auto got = sink.copy();
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(numberOf(got[i].msg), i % 10);
    }
    Player player;
    set(player, "path", file);
    set(player, "streams", "nothing");
    testing::internal::CaptureStderr();
    // An unknown stream name is accepted by the property and refused at start, with a line on
    // stderr.
    EXPECT_FALSE(player.start());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no playable stream \"nothing\""),
              std::string::npos);
}

// --- hostile files ----------------------------------------------------------------------

TEST_F(RecordTest, HostileFilesGetOneLineEachAndNoCrash) {
    test::Watchdog watchdog("hostile files");
    const std::string good = path("good.db3");
    writeNumbers(good, 2000, 1);
    // Every case alters a copy of its own. copy_file throws if the target exists, so the names
    // must differ.
    const auto copyOf = [&](const std::string& name) {
        fs::copy_file(good, path(name));
        return path(name);
    };
    // Opening for both reading and writing keeps the existing contents, so the bytes are
    // overwritten in place; output mode alone would empty the file.
    const auto damage = [](const std::string& file, std::size_t at, std::size_t size) {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        f << std::string(size, '\x5a');
    };
    // sqlite3_open creates a missing file, which the "other tables" case relies on.
    const auto sql = [](const std::string& file, const std::string& statements) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    struct Case {
        std::string name;
        std::string file;
        std::string infoSays;    // empty: the summary reads it
        std::string playerSays;  // what the player's one line holds
    };
    std::vector<Case> cases;
    test::writeFile(path("text.db3"), "not a database at all, just some text\n");
    cases.push_back({"not SQLite", path("text.db3"), "not a recording", "not a recording"});
    sql(path("other.db3"), "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    cases.push_back(
        {"other tables", path("other.db3"), "no table recording", "no table recording"});
    const std::string unknown = copyOf("unknown.db3");
    sql(unknown, "UPDATE streams SET type = 'app::Secret'");
    cases.push_back({"unknown type", unknown, "", "type app::Secret is not recordable"});
    const std::string future = copyOf("future.db3");
    sql(future, "UPDATE streams SET codec_version = 99");
    cases.push_back({"codec from the future", future, "", "codec version 99"});
    const std::string format = copyOf("format.db3");
    sql(format, "UPDATE recording SET format = 2");
    cases.push_back({"format from the future", format, "recording format 2", "recording format 2"});
    const std::string refused = copyOf("refused.db3");
    // Two bytes where the number needs eight, in rows 3, 10, 17 and so on up to 1998. That makes
    // 286 undecodable messages, for which the player may still write just one line.
    sql(refused, "UPDATE messages SET data = x'0102' WHERE id % 7 = 3");
    cases.push_back({"bytes the codec refuses", refused, "", "cannot be decoded"});
    const std::string truncated = copyOf("truncated.db3");
    fs::resize_file(truncated, fs::file_size(truncated) / 2);
    cases.push_back({"truncated", truncated, "damaged", "damaged"});
    const std::string corrupted = copyOf("corrupted.db3");
    damage(corrupted, fs::file_size(corrupted) / 3, 9000);
    cases.push_back({"corrupted pages", corrupted, "damaged", "damaged"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string infoLine;
        // Just RecordingError is caught: another exception type would fail the test, so the
        // summary has to report bad files in this one way.
        try {
            nb::record::readRecordingInfo(c.file);
        } catch (const nb::record::RecordingError& e) {
            infoLine = e.what();
        }
        if (c.infoSays.empty()) {
            EXPECT_EQ(infoLine, "");
        } else {
            EXPECT_NE(infoLine.find(c.infoSays), std::string::npos) << infoLine;
            EXPECT_EQ(infoLine.find('\n'), std::string::npos) << infoLine;
        }
        // The player refuses the file when its path is set, or plays what it can.
        testing::internal::CaptureStderr();
        std::string refusal;
        {
            // The player is destroyed before the captured text is collected, so anything it writes
            // while closing counts towards the one line too.
            Player player;
            try {
                set(player, "path", c.file);
                set(player, "rate", "0");
                Sink sink;
                sink.attach(player);
                if (player.start()) {
                    EXPECT_TRUE(test::eventually([&] { return player.finished(); }));
                    player.stop();
                }
            } catch (const std::invalid_argument& e) {
                // The exception text has no line end of its own. Adding one lets a refusal by
                // exception and a line on stderr be counted in the same way.
                refusal = std::string(e.what()) + "\n";
            }
        }
        const std::string lines = refusal + testing::internal::GetCapturedStderr();
        EXPECT_NE(lines.find(c.playerSays), std::string::npos) << lines;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    }
}

}  // namespace
