#pragma once

// A thin owner of SQLite handles and the recording's schema, shared by the recorder, the
// player and the summary. Every failure is a RecordingError whose text names the file.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "nb/record.hpp"

namespace nb::record::detail {

// The tables, as docs/recording.md gives them.
inline constexpr const char* kSchema =
    "CREATE TABLE recording ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " format INTEGER NOT NULL,"
    " host TEXT NOT NULL,"
    " start_ns INTEGER NOT NULL,"
    " end_ns INTEGER NOT NULL,"
    " part INTEGER NOT NULL);"
    "CREATE TABLE streams ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " type TEXT NOT NULL,"
    " codec_version INTEGER NOT NULL,"
    " node TEXT NOT NULL);"
    "CREATE TABLE messages ("
    " id INTEGER PRIMARY KEY,"
    " stream INTEGER NOT NULL REFERENCES streams(id),"
    " time_ns INTEGER NOT NULL,"
    " sequence INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE INDEX messages_by_time ON messages (time_ns);";

// Set on every file made, before its tables: 16 KiB pages (a large message spans a quarter
// of the pages it would at the default 4 KiB: two to three times the rate of 1 MiB messages
// on tmpfs, the same for small ones), the write-ahead log, committed transactions kept
// through a crash of the process (not of the machine), and no fsync at every commit.
inline constexpr const char* kWritePragmas =
    "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

class Statement;

class Database {
public:
    // Opens `path` for writing, creating it (`create`), or read-only.
    Database(const std::string& path, bool write);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* get() const { return db_; }
    const std::string& path() const { return path_; }
    // Runs `sql` (several statements allowed); throws on failure.
    void exec(const char* sql);
    // Throws a RecordingError "PATH: WHAT: SQLITE MESSAGE".
    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void fail(const std::string& what, int code) const;

private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

class Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    // SQLITE_ROW or SQLITE_DONE; throws for anything else.
    int step();
    void reset();
    void bind(int index, std::int64_t value);
    void bind(int index, const std::string& text);
    void bindBlob(int index, const void* data, std::size_t size);
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Checks that `db` holds a recording of a format this build reads, and returns its row
// (streams and counts left empty); throws RecordingError otherwise.
RecordingInfo readHeader(Database& db);
// The streams table, without counts.
std::vector<StreamInfo> readStreams(Database& db);

}  // namespace nb::record::detail
