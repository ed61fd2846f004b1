/*
 * Works out the user's home, data and cache directories and the running executable's path on a
 * POSIX system. The functions in detail take their facts from a DirectoryQueries, a set of three
 * callables, so the path rules do not depend on where the answers come from; the public functions
 * pass in the real system's queries. A lookup reports absence as nullopt, which the path rules
 * turn into a fallback or an empty string. Only the callables are kept between calls, so a changed
 * environment shows at the next call.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "directory_queries.hpp"
#include "nb/filesystem.hpp"

namespace nb::filesystem {

namespace detail {

namespace {

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> passwordDatabaseHome() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggestion; the buffer then starts at 4096 bytes. The
    // value is only a hint, hence the loop.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. Doubling ends at 1 MiB, after which ERANGE falls
        // through to nullopt instead of looping for ever.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        // pw_dir points into the local buffer, so the text is copied out before the buffer goes.
        return std::string(found->pw_dir);
    }
}

std::optional<std::string> procSelfExe() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        // A full buffer may mean a cut path: try again with more room.
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= (std::size_t{1} << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// The generic form of the path: the separators are forward slashes. On POSIX a backslash
// is an ordinary file-name character and stays as it is.
std::string normalised(const std::string& path) {
    return boost::filesystem::path(path).generic_string();
}

std::string parentOf(const std::string& path) {
    return boost::filesystem::path(path).parent_path().string();
}

std::optional<std::string> knownHome(const DirectoryQueries& queries) {
    if (auto home = queries.environment("HOME"); home && !home->empty())
        return home;
    if (auto home = queries.userDatabaseHome(); home && !home->empty())
        return home;
    return std::nullopt;
}

}  // namespace

const DirectoryQueries& systemQueries() {
    static const DirectoryQueries queries{environmentVariable, passwordDatabaseHome, procSelfExe};
    return queries;
}

std::string homeDirectory(const DirectoryQueries& queries) {
    if (auto home = knownHome(queries))
        return normalised(*home);
    return "c:";
}

std::string dataDirectory(const DirectoryQueries& queries) {
    // Relative values of XDG_DATA_HOME are to be ignored.
    if (auto data = queries.environment("XDG_DATA_HOME");
        data && !data->empty() && (*data)[0] == '/')
        return normalised(*data);
    if (auto home = knownHome(queries)) {
        // knownHome gives no empty string, so back() is valid. A home of "/" becomes
        // "/.local/share", not "//.local/share".
        const bool slash = home->back() == '/';
        return normalised(*home + (slash ? ".local/share" : "/.local/share"));
    }
    return homeDirectory(queries);
}

std::string cacheDirectory(const DirectoryQueries& queries) {
    return dataDirectory(queries) + "/cache";
}

std::string executablePath(const DirectoryQueries& queries) {
    if (auto exe = queries.executable())
        return normalised(*exe);
    return {};
}

std::string executableDirectory(const DirectoryQueries& queries) {
    // An unknown executable gives an empty path, whose parent is empty too.
    return parentOf(executablePath(queries));
}

}  // namespace detail

std::string homeDirectory() {
    return detail::homeDirectory(detail::systemQueries());
}

std::string dataDirectory() {
    return detail::dataDirectory(detail::systemQueries());
}

std::string configDirectory() {
    return dataDirectory();
}

std::string cacheDirectory() {
    return detail::cacheDirectory(detail::systemQueries());
}

std::string executablePath() {
    return detail::executablePath(detail::systemQueries());
}

std::string executableDirectory() {
    return detail::executableDirectory(detail::systemQueries());
}

}  // namespace nb::filesystem
