#include "json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <locale>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace nb::detail {

namespace bfs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

const char* const kCannotOpen = "cannot open file";
const char* const kNotRegular = "not a regular file";
const char* const kWriteError = "write error";
const char* const kTooLarge = "file too large (more than 64 MiB)";
static_assert(kMaxJsonFileSize == std::uintmax_t{64} << 20, "kTooLarge names the limit");

[[noreturn]] void fail(const std::string& message, const std::string& path,
                       unsigned long line = 0) {
    throw pt::json_parser_error(message, path, line);
}

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool isOpen() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now, reporting what close() reports: a delayed write error shows up here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes all of `data` at `offset`; false when any byte did not make it.
bool writeAll(int fd, const std::string& data, off_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The error for a path that open() refused: a special file that open() refuses without
// blocking (a pipe nobody reads, a socket) is not merely unopenable.
[[noreturn]] void failToOpen(const bfs::path& target, const std::string& path) {
    boost::system::error_code ec;
    const bfs::file_status status = bfs::status(target, ec);
    if (bfs::exists(status) && !bfs::is_regular_file(status) && !bfs::is_directory(status))
        fail(kNotRegular, path);
    fail(kCannotOpen, path);
}

// Refuses what an opened descriptor shows is not a regular file.
void requireRegular(const struct stat& info, const std::string& path) {
    if (S_ISDIR(info.st_mode))
        fail(kCannotOpen, path);  // what Boost's reader and writer report for a directory
    if (!S_ISREG(info.st_mode))
        fail(kNotRegular, path);
}

// Follows a chain of symbolic links to the path it ends at, which need not exist: saving
// through a dangling link creates its target instead of replacing the link.
bfs::path resolveLinks(bfs::path path) {
    // As many hops as the kernel follows; a longer chain or a loop fails to open (ELOOP).
    for (int hops = 0; hops < 40; ++hops) {
        boost::system::error_code ec;
        if (!bfs::is_symlink(bfs::symlink_status(path, ec)))
            break;
        const bfs::path next = bfs::read_symlink(path, ec);
        if (ec)
            break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// A temporary file next to the target, removed again unless it was renamed into place.
class TempFile {
public:
    TempFile(const bfs::path& target, mode_t mode) {
        const bfs::path dir = target.parent_path();
        const std::string stem = "." + target.filename().string() + ".";
        // Exclusive creation: never reuse a file somebody else made.
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            path_ = dir / bfs::unique_path(stem + "%%%%%%%%.tmp");
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            error_ = fd_ < 0 ? errno : 0;
            if (fd_ < 0 && error_ != EEXIST)
                break;
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_ && (fd_ >= 0 || closed_)) {
            boost::system::error_code ec;
            bfs::remove(path_, ec);
        }
    }

    bool isOpen() const { return fd_ >= 0; }
    // errno of the failed creation.
    int error() const { return error_; }
    int fd() const { return fd_; }
    const bfs::path& path() const { return path_; }

    // Writes everything and closes the file; false when any byte did not make it.
    // No fsync: the rename publishes a complete file or none, which is what a failed write
    // must guarantee, and waiting for the disk would cost more than the whole write.
    bool writeAndClose(const std::string& data) {
        bool ok = writeAll(fd_, data, 0);
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
        closed_ = true;
        return ok;
    }

    void commit() { committed_ = true; }

private:
    bfs::path path_;
    int fd_ = -1;
    int error_ = 0;
    bool closed_ = false;
    bool committed_ = false;
};

// Writes `document` into `temp` and renames it over `target`: the target holds either
// its old content or all of the new.
void renameIntoPlace(TempFile& temp, const bfs::path& target, const std::string& document,
                     const std::string& path) {
    if (!temp.writeAndClose(document))
        fail(kWriteError, path);
    boost::system::error_code ec;
    bfs::rename(temp.path(), target, ec);
    if (ec)
        fail(kWriteError, path);
    temp.commit();
}

// Rewrites the open regular file `file` with `document`, keeping its inode.
void writeInPlace(Descriptor& file, const std::string& document, const std::string& path) {
    // Opened without blocking, which a regular file ignores except under mandatory locks.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(kWriteError, path);
    const auto size = static_cast<off_t>(document.size());
    // Reserve the blocks before the old content is touched, so that a full disk refuses
    // the write instead of leaving half a file. Where the file system cannot reserve, the
    // write goes ahead unreserved.
    if (size > 0 && ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        fail(kWriteError, path);
    }
    bool ok = writeAll(file.get(), document, 0);
    ok = ok && ::ftruncate(file.get(), size) == 0;
    ok = file.close() && ok;
    if (!ok)
        fail(kWriteError, path);
}

const char* const kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

// Refuses a document nested deeper than kMaxJsonDepth before the recursive parser sees it.
// Brackets inside strings do not count.
void checkDepth(const std::string& document, const std::string& path) {
    int depth = 0;
    unsigned long line = 1;
    bool inString = false;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const char c = document[i];
        if (c == '\n') {
            ++line;
        } else if (inString) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                fail("nesting too deep", path, line);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// Refuses a document that is not UTF-8, at the line of its first bad byte.
void checkUtf8(const std::string& document, const std::string& path) {
    const std::size_t bad = invalidUtf8(document);
    if (bad == std::string::npos)
        return;
    const auto newlines = std::count(document.begin(), document.begin() + bad, '\n');
    fail(kNotUtf8, path, static_cast<unsigned long>(newlines) + 1);
}

pt::ptree parse(const std::string& document, const std::string& path) {
    checkUtf8(document, path);
    checkDepth(document, path);
    std::istringstream in(document);
    in.imbue(std::locale());
    pt::ptree tree;
    try {
        pt::read_json(in, tree);
    } catch (const pt::json_parser_error& e) {
        // The stream reader knows no file name; report the caller's path as Boost would.
        fail(e.message(), path, e.line());
    }
    return tree;
}

bool isAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

std::string serialise(const pt::ptree& tree, const std::string& path) {
    std::ostringstream out;
    out.imbue(std::locale());
    try {
        pt::write_json(out, tree, true);
    } catch (const pt::json_parser_error& e) {
        // The stream writer knows no file name; report the caller's path as Boost would.
        fail(e.message(), path, e.line());
    }
    std::string document = out.str();
    if (document.size() > kMaxJsonFileSize)
        fail(kUnrepresentable, path);  // the reader would refuse it as too large
    // The writer passes bytes above 0x7F through unchecked, and the reader refuses what is
    // not UTF-8 (and what nests too deep): without this check such a text would make a file
    // that the next start of the program cannot load. A plain ASCII document needs only the
    // depth check; anything else is read back as the reader will read it.
    try {
        if (isAscii(document)) {
            checkDepth(document, path);
        } else {
            parse(document, path);
        }
    } catch (const pt::json_parser_error&) {
        fail(kUnrepresentable, path);
    }
    return document;
}

}  // namespace

const char* const kNotUtf8 = "not UTF-8 text";

std::size_t invalidUtf8(const std::string& text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;   // shorter forms of U+0000 to U+07FF
            high = c == 0xED ? 0x9F : 0xBF;  // the surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;   // shorter forms of U+0000 to U+FFFF
            high = c == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
        } else {
            return i;  // a continuation byte, an overlong lead (C0, C1) or F5 to FF
        }
        if (i + length > text.size())
            return i;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = byte(i + k);
            if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF))
                return i;
        }
        i += length;
    }
    return std::string::npos;
}

void writeJsonFile(const std::string& path, const pt::ptree& tree) {
    if (path.empty())
        fail(kCannotOpen, path);

    const bfs::path target = resolveLinks(path);
    // Not truncated, and without waiting: a pipe with no reader fails at once (ENXIO), one
    // with a reader opens and is refused below, as are devices.
    Descriptor existing(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!existing.isOpen()) {
        if (errno != ENOENT)
            failToOpen(target, path);  // a file we may not write is refused, as Boost does
        TempFile temp(target, 0666);
        if (!temp.isOpen())
            fail(kCannotOpen, path);
        return renameIntoPlace(temp, target, serialise(tree, path), path);
    }
    struct stat info {};
    if (::fstat(existing.get(), &info) != 0)
        fail(kCannotOpen, path);
    requireRegular(info, path);

    const std::string document = serialise(tree, path);
    // A replacement would detach the other names of a file with several links.
    if (info.st_nlink > 1)
        return writeInPlace(existing, document, path);
    // Private until it has the old file's owner and mode.
    TempFile temp(target, S_IRUSR | S_IWUSR);
    if (!temp.isOpen()) {
        // A directory we may not create files in: only the file itself can take the save.
        if (temp.error() == EACCES || temp.error() == EPERM)
            return writeInPlace(existing, document, path);
        fail(kCannotOpen, path);
    }
    struct stat made {};
    if (::fstat(temp.fd(), &made) != 0)
        fail(kWriteError, path);
    // Root may hand the new file the old owner and group; a user may keep a group they
    // belong to. Where the old ones cannot be kept, the file is rewritten instead.
    if ((made.st_uid != info.st_uid || made.st_gid != info.st_gid) &&
        ::fchown(temp.fd(), info.st_uid, info.st_gid) != 0) {
        return writeInPlace(existing, document, path);
    }
    // After fchown, which clears the set-id bits.
    if (::fchmod(temp.fd(), info.st_mode & 07777) != 0)
        fail(kWriteError, path);
    renameIntoPlace(temp, target, document, path);
}

std::string readJsonFileText(const std::string& path) {
    // Without waiting for a writer: a pipe must be refused, not block the caller.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isOpen())
        failToOpen(path, path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail(kCannotOpen, path);
    requireRegular(info, path);
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxJsonFileSize)
        fail(kTooLarge, path);

    std::string document;
    document.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read error", path);
        if (n == 0)
            break;
        document.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (document.size() > kMaxJsonFileSize)
            fail(kTooLarge, path);
    }
    return document;
}

pt::ptree readJsonFile(const std::string& path) {
    return parse(readJsonFileText(path), path);
}

void checkJsonText(const std::string& document, const std::string& name) {
    if (document.size() > kMaxJsonFileSize)
        fail(kTooLarge, name);
    checkUtf8(document, name);
    checkDepth(document, name);
}

pt::ptree readJsonText(const std::string& document, const std::string& name) {
    checkJsonText(document, name);
    // Boost's own reader, fed from the text in place: read_json(istream) would first copy
    // the whole document into a stream and then read it a character at a time through
    // the stream buffer, which costs a third of the parse for a large description.
    namespace jp = pt::json_parser::detail;
    jp::standard_callbacks<pt::ptree> callbacks;
    jp::encoding<char> encoding;
    jp::read_json_internal(document.data(), document.data() + document.size(), encoding, callbacks,
                           name);
    pt::ptree tree;
    tree.swap(callbacks.output());
    return tree;
}

}  // namespace nb::detail
