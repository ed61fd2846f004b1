#include "json_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <locale>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace nb::detail {

namespace bfs = boost::filesystem;
namespace pt = boost::property_tree;

namespace {

[[noreturn]] void fail(const std::string& message, const std::string& path,
                       unsigned long line = 0) {
    throw pt::json_parser_error(message, path, line);
}

// A temporary file next to the target, removed again unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(const bfs::path& target) {
        const bfs::path dir = target.parent_path();
        const std::string stem = "." + target.filename().string() + ".";
        // Exclusive creation ("x"): never reuse a file somebody else made.
        for (int attempt = 0; attempt < 16 && file_ == nullptr; ++attempt) {
            path_ = dir / bfs::unique_path(stem + "%%%%%%%%.tmp");
            file_ = std::fopen(path_.string().c_str(), "wx");
            if (file_ == nullptr && errno != EEXIST)
                break;
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (file_ != nullptr)
            std::fclose(file_);
        if (!committed_) {
            boost::system::error_code ec;
            bfs::remove(path_, ec);
        }
    }

    bool isOpen() const { return file_ != nullptr; }
    const bfs::path& path() const { return path_; }

    // Writes everything and closes the file; false when any byte did not make it.
    // No fsync: the rename publishes a complete file or none, which is what a failed write
    // must guarantee, and waiting for the disk would cost more than the whole write.
    bool writeAndClose(const std::string& data) {
        bool ok = std::fwrite(data.data(), 1, data.size(), file_) == data.size();
        ok = std::fflush(file_) == 0 && ok;
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        return ok;
    }

    void commit() { committed_ = true; }

private:
    bfs::path path_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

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

pt::ptree parse(const std::string& document, const std::string& path) {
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

void writeJsonFile(const std::string& path, const pt::ptree& tree) {
    if (path.empty())
        fail("cannot open file", path);

    bfs::path target(path);
    boost::system::error_code ec;
    // Replace the file a link points at, not the link itself.
    if (bfs::is_symlink(bfs::symlink_status(target, ec)) && bfs::exists(target, ec)) {
        bfs::path resolved = bfs::canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    const bfs::file_status status = bfs::status(target, ec);
    const bool existed = bfs::exists(status);

    if (existed && !bfs::is_regular_file(status)) {
        // A directory, a device or a pipe: nothing stored there can be lost, and renaming
        // over it would replace the special file itself. Write in place, as Boost does.
        std::ofstream out(path);
        if (!out)
            fail("cannot open file", path);
        out << serialise(tree, path) << std::flush;
        if (!out.good())
            fail("write error", path);
        return;
    }

    if (existed) {
        // Refuse, as a direct write would, a file we may not write; appending nothing
        // checks that without touching the content.
        std::ofstream probe(target.string(), std::ios::out | std::ios::app);
        if (!probe)
            fail("cannot open file", path);
    }

    TempFile temp(target);
    if (!temp.isOpen())
        fail("cannot open file", path);

    const std::string document = serialise(tree, path);

    if (!temp.writeAndClose(document))
        fail("write error", path);
    if (existed) {
        bfs::permissions(temp.path(), status.permissions(), ec);
        if (ec)
            fail("write error", path);
    }
    bfs::rename(temp.path(), target, ec);
    if (ec)
        fail("write error", path);
    temp.commit();
}

pt::ptree readJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in)
        fail("cannot open file", path);
    // A directory opens but fails on the first read. Boost's reader lets the stream's
    // std::ios_base::failure escape then; the callers expect the parser's error type.
    std::string document;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        document.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        fail(document.empty() ? "cannot open file" : "read error", path);
    return parse(document, path);
}

}  // namespace nb::detail
