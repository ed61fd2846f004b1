// Thin string-in, string-out layer over Boost.Filesystem, so that callers never handle a
// path class and the library's users need no Boost.Filesystem headers of their own.
#include "nb/filesystem.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem.hpp>

namespace nb::filesystem {

namespace bfs = boost::filesystem;

std::string basename(const std::string& path) {
    return bfs::path(path).stem().string();
}

std::string directory(const std::string& path) {
    return bfs::path(path).parent_path().string();
}

std::string extension(const std::string& path) {
    return bfs::path(path).extension().string();
}

std::string filename(const std::string& path) {
    return bfs::path(path).filename().string();
}

bool exists(const std::string& path) {
    return bfs::exists(bfs::status(bfs::path(path)));
}

bool isFile(const std::string& path) {
    return bfs::is_regular_file(bfs::status(bfs::path(path)));
}

bool isDirectory(const std::string& path) {
    return bfs::is_directory(bfs::status(bfs::path(path)));
}

bool createDirectory(const std::string& path) {
    return bfs::create_directories(bfs::path(path));
}

bool removeAll(const std::string& path) {
    return bfs::remove_all(bfs::path(path)) > 0;
}

std::vector<std::string> filesInDirectory(const std::string& dir, PathType type,
                                          const std::regex& filter) {
    const bfs::path base(dir);
    if (!bfs::is_directory(bfs::status(base)))
        throw std::invalid_argument(dir + " is not a directory.");

    std::vector<std::string> result;
    for (bfs::directory_iterator it(base), end; it != end; ++it) {
        // status() follows links, so a link to a regular file is listed and a broken one
        // is skipped.
        if (!bfs::is_regular_file(it->status()))
            continue;
        std::string name = it->path().filename().string();
        if (!std::regex_match(name, filter))
            continue;
        result.push_back(type == FullPath ? dir + "/" + name : std::move(name));
    }
    // Directory order is whatever the file system hands out.
    std::sort(result.begin(), result.end());
    return result;
}

std::string besideLibrary(const void* anchor, const std::string& relative) {
    Dl_info info{};
    if (::dladdr(anchor, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return {};
    std::error_code ec;
    std::filesystem::path library = std::filesystem::absolute(info.dli_fname, ec);
    if (ec)
        return {};
    return (library.parent_path() / relative).lexically_normal().string();
}

}  // namespace nb::filesystem
