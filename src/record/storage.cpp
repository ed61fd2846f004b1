/*
 * Keeps a process-wide table of recordable message types with their codecs, and reads a
 * recording's header, streams and totals out of its SQLite file. Database owns the connection and
 * Statement one prepared query on it; prepare and step failures go through Database::fail, which
 * puts the path in front. A reader opens the file, lets readHeader turn away what it cannot read,
 * calls readStreams, then queries messages, as readRecordingInfo does. A Statement refers to its
 * Database and must be destroyed before it. The type table is guarded by its mutex, whereas a
 * connection is opened without one.
 */
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "nb/record.hpp"
#include "sqlite.hpp"

namespace nb::record {

RecordingError::~RecordingError() = default;

// --- the types --------------------------------------------------------------------------

namespace {

struct TypeTable {
    std::mutex mutex;
    // Never shrinks, and each entry stays where it is: findStreamType hands out pointers.
    std::vector<std::unique_ptr<StreamType>> types;

    // Refuses a type that shares either name with an entry, and leaves that entry as it was. The
    // search and the insertion happen under one lock, so two threads adding the same name cannot
    // both succeed.
    bool add(const StreamType& type) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& t : types) {
            if (t->typeName == type.typeName || t->shortName == type.shortName)
                return false;
        }
        types.push_back(std::make_unique<StreamType>(type));
        return true;
    }
};

// The static's initializer runs once, even when several threads arrive together. It fills the
// table without taking the mutex because no other thread can reach the object before the
// initializer returns.
TypeTable& table() {
    static TypeTable* t = [] {
        auto* made = new TypeTable;  // never destroyed: players may decode while the process ends
        auto add = [made](StreamType type) {
            made->types.push_back(std::make_unique<StreamType>(type));
        };
        // The tag carries a type without constructing a value of it: common_type<int> has int as
        // its member type, from which the names and the codec functions are picked.
        auto builtin = [&](auto tag, const char* shortName) {
            using T = typename decltype(tag)::type;
            add(StreamType{TypeName<T>::name(), shortName, &typeid(Message<T>),
                           net::Codec<T>::version, &net::detail::encodeMessage<T>,
                           &net::detail::decodeMessage<T>});
        };
        builtin(std::common_type<std::string>{}, "string");
        builtin(std::common_type<bool>{}, "bool");
        builtin(std::common_type<int>{}, "int");
        builtin(std::common_type<long long>{}, "int64");
        builtin(std::common_type<unsigned long long>{}, "uint64");
        builtin(std::common_type<float>{}, "float");
        builtin(std::common_type<double>{}, "double");
        builtin(std::common_type<std::vector<float>>{}, "float_vector");
        builtin(std::common_type<std::vector<double>>{}, "double_vector");
        builtin(std::common_type<std::vector<int>>{}, "int_vector");
        builtin(std::common_type<Image>{}, "image");
        return made;
    }();
    return *t;
}

// Only the listed separators are refused; other characters pass.
bool validShortName(const std::string& name) {
    return !name.empty() && name.find_first_of(".:, \t\n") == std::string::npos;
}

}  // namespace

// An incomplete description throws, while a name already taken only returns false. The null checks
// matter because decodeRow calls the decode pointer without testing it.
bool registerStreamType(const StreamType& type) {
    if (type.typeName.empty() || !validShortName(type.shortName) || type.messageClass == nullptr ||
        type.encode == nullptr || type.decode == nullptr) {
        throw std::invalid_argument(
            "a recordable type needs a type name, a short name without "
            "'.', ':', ',' or spaces, its message class and its codec");
    }
    return table().add(type);
}

// The pointer outlives the lock: a later insertion may move the vector's unique_ptrs, but not the
// StreamType objects they own.
const StreamType* findStreamType(const std::string& typeName) {
    TypeTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& type : t.types) {
        if (type->typeName == typeName)
            return type.get();
    }
    return nullptr;
}

// Returns copies, so the caller can walk them without the lock while other threads register types.
std::vector<StreamType> streamTypes() {
    TypeTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<StreamType> out;
    for (const auto& type : t.types)
        out.push_back(*type);
    return out;
}

// Turns every exception from the codec into a null result, with the reason in detail, so one bad
// row does not unwind the caller. finish() runs before the message is handed out; if it throws,
// the decoded message is dropped.
std::shared_ptr<MessageBase> decodeRow(const StreamType& type, const void* data, std::size_t size,
                                       std::string& detail) {
    try {
        net::Decoder in(data, size);
        std::shared_ptr<MessageBase> msg = type.decode(in);
        in.finish();
        return msg;
    } catch (const std::exception& e) {
        detail = net::printable(e.what());
    } catch (...) {
        detail = "unknown exception";
    }
    return nullptr;
}

// Part 0 keeps the path itself; later parts get their number before the extension. With part 2,
// "/d/run.db" becomes "/d/run_2.db", "/d.x/run" becomes "/d.x/run_2" because its dot belongs to
// the directory, and ".run" becomes ".run_2".
std::string partPath(const std::string& path, std::int64_t part) {
    if (part == 0)
        return path;
    const std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        dot = path.size();  // no extension (or a hidden file's name)
    }
    return path.substr(0, dot) + "_" + std::to_string(part) + path.substr(dot);
}

// --- SQLite -----------------------------------------------------------------------------

namespace detail {

Database::Database(const std::string& path, bool write) : path_(path) {
    if (!write) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw RecordingError(path + ": no such file");
        if (!S_ISREG(st.st_mode))
            throw RecordingError(path + ": not a regular file");
    }
    const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    // NOMUTEX drops SQLite's own locking of the connection, so two threads must not use one
    // Database at the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed here, as the destructor does not run when the constructor throws. The handle is
        // null when SQLite could not allocate it.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw RecordingError(path + ": cannot open: " + why);
    }
    sqlite3_extended_result_codes(db_, 1);
    // A reader meets the writer's checkpoints now and then; it waits for them a little.
    sqlite3_busy_timeout(db_, 2000);
}

Database::~Database() {
    // The v2 form puts off the real close while unfinalized statements remain, and does nothing
    // for null.
    sqlite3_close_v2(db_);
}

void Database::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is copied before it is freed, since fail() throws and nothing after it would
        // run.
        const std::string why = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        fail(why, rc);
    }
}

// Takes the code of the connection's latest error, so call it before any other SQLite call on this
// connection.
void Database::fail(const std::string& what) const {
    fail(what, sqlite3_extended_errcode(db_));
}

void Database::fail(const std::string& what, int code) const {
    // The low byte of an extended code is its primary code: 779, a corrupt index, gives 11,
    // SQLITE_CORRUPT.
    switch (code & 0xff) {
        case SQLITE_NOTADB:
            throw RecordingError(path_ + ": not a recording (not an SQLite database)");
        case SQLITE_CORRUPT:
            throw RecordingError(path_ + ": damaged file (" + sqlite3_errstr(code) + ")");
        default:
            throw RecordingError(path_ + ": " + what);
    }
}

// Compiles only the first statement in sql; use Database::exec for several. On failure SQLite
// leaves stmt_ null, so nothing is left to finalize.
Statement::Statement(Database& db, const char* sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK)
        db.fail(sqlite3_errmsg(db.get()), rc);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

int Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        db_.fail(sqlite3_errmsg(db_.get()), rc);
    return rc;
}

// Makes the statement ready to run again and keeps its bound values. The result is not needed: it
// repeats the error of the last step, which step() has already thrown.
void Statement::reset() {
    sqlite3_reset(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
}

void Statement::bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once; hasTable relies on this, as it binds a
    // temporary string.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bindBlob(int index, const void* data, std::size_t size) {
    // An empty blob is a blob still, not NULL: the column refuses NULL.
    static const char empty = 0;
    // SQLITE_STATIC makes no copy, which spares large messages one, but the caller must keep data
    // alive and unchanged until the statement has run and the parameter is bound anew or the
    // statement destroyed.
    sqlite3_bind_blob64(stmt_, index, size == 0 ? &empty : data, size, SQLITE_STATIC);
}

std::string Statement::text(int column) const {
    // The text is asked for first because that call may convert the value, and the byte count must
    // be that of the converted text. A NULL column gives an empty string.
    const auto* p = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

namespace {

bool hasTable(Database& db, const char* name) {
    Statement q(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    q.bind(1, std::string(name));
    return q.step() == SQLITE_ROW;
}

}  // namespace

// The tables are checked first, so that a foreign database is reported as no recording instead of
// by a raw SQL error.
RecordingInfo readHeader(Database& db) {
    for (const char* name : {"recording", "streams", "messages"}) {
        if (!hasTable(db, name))
            throw RecordingError(db.path() + ": not a recording (no table " + name + ")");
    }
    RecordingInfo info;
    info.path = db.path();
    try {
        Statement q(db, "SELECT format, host, start_ns, end_ns, part FROM recording WHERE id = 1");
        if (q.step() != SQLITE_ROW)
            throw RecordingError(db.path() + ": not a recording (the recording table is empty)");
        const std::int64_t format = q.integer(0);
        if (format < 1 || format > kFormat) {
            throw RecordingError(db.path() + ": recording format " + std::to_string(format) +
                                 ", this build reads format " + std::to_string(kFormat));
        }
        info.format = static_cast<int>(format);
        info.host = q.text(1);
        info.startNs = q.integer(2);
        info.endNs = q.integer(3);
        info.part = q.integer(4);
        // The columns the readers use; a table of that name with others is no recording.
        Statement(db, "SELECT id, name, type, codec_version, node FROM streams LIMIT 0");
        // Preparing is enough to resolve the column names, so these temporaries are never stepped.
        Statement(db, "SELECT id, stream, time_ns, sequence, data FROM messages LIMIT 0");
    } catch (const RecordingError& e) {
        // Only a missing column is reworded; other errors pass on unchanged. The text starts with
        // the path and ": ", hence the size plus 2: for "a.db" the first 6 characters are cut, and
        // the path is not printed twice.
        const std::string what = e.what();
        if (what.find("no such column") != std::string::npos)
            throw RecordingError(db.path() + ": not a recording (" +
                                 what.substr(db.path().size() + 2) + ")");
        throw;
    }
    return info;
}

std::vector<StreamInfo> readStreams(Database& db) {
    std::vector<StreamInfo> streams;
    Statement q(db, "SELECT id, name, type, codec_version, node FROM streams ORDER BY id");
    while (q.step() == SQLITE_ROW) {
        StreamInfo s;
        s.id = q.integer(0);
        s.name = q.text(1);
        s.typeName = q.text(2);
        const std::int64_t version = q.integer(3);
        // A version outside 32 bits becomes the largest value instead of being cut: 4294967297
        // would otherwise turn into 1 and pass for a real version.
        s.codecVersion = version < 0 || version > 0xffffffffLL
                             ? 0xffffffffu
                             : static_cast<std::uint32_t>(version);
        s.node = q.text(4);
        streams.push_back(std::move(s));
    }
    return streams;
}

}  // namespace detail

RecordingInfo readRecordingInfo(const std::string& path) {
    detail::Database db(path, false);
    RecordingInfo info = detail::readHeader(db);
    info.streams = detail::readStreams(db);
    // length() of a blob reads its size from the row's header, not its bytes.
    detail::Statement q(db,
                        "SELECT stream, COUNT(*), SUM(length(data)), MIN(time_ns), MAX(time_ns) "
                        "FROM messages GROUP BY stream");
    // Each row stands for a stream with at least one message, so the aggregates are not NULL.
    // Streams without messages get no row and stay as readStreams left them.
    while (q.step() == SQLITE_ROW) {
        const std::int64_t id = q.integer(0);
        auto it = std::find_if(info.streams.begin(), info.streams.end(),
                               [id](const StreamInfo& s) { return s.id == id; });
        // SQLite does not enforce REFERENCES unless foreign_keys is switched on, so a message can
        // name a stream that does not exist.
        if (it == info.streams.end()) {
            throw RecordingError(path + ": damaged recording (messages of stream " +
                                 std::to_string(id) + ", which the streams table lacks)");
        }
        it->messages = static_cast<std::uint64_t>(q.integer(1));
        it->bytes = static_cast<std::uint64_t>(q.integer(2));
        it->firstNs = q.integer(3);
        it->lastNs = q.integer(4);
        info.messages += it->messages;
        info.bytes += it->bytes;
    }
    return info;
}

}  // namespace nb::record
