#pragma once

#include <regex>
#include <string>
#include <vector>

#include "nb/export.hpp"

/// Path helpers over plain strings, and the per-user standard directories.
namespace nb::filesystem {

/// Form of the entries that `filesInDirectory` returns.
enum PathType : int {
    FullPath = 0,  ///< the directory exactly as given, "/", then the file name
    FileName = 1,  ///< the file name alone
};

/// The file name without its last extension ("a.tar.gz" gives "a.tar").
NB_API std::string basename(const std::string& path);
/// The path without its last element ("/a/b.txt" gives "/a").
NB_API std::string directory(const std::string& path);
/// The last extension with its dot (".gz"), or empty.
NB_API std::string extension(const std::string& path);
/// The last element ("/a/b.txt" gives "b.txt").
NB_API std::string filename(const std::string& path);

/// Whether anything exists at `path` (links followed). A missing path gives false; other
/// failures (permission denied on the way) throw `boost::filesystem::filesystem_error`,
/// as do the other functions below that touch the file system.
NB_API bool exists(const std::string& path);
/// Whether `path` is a regular file (links followed).
NB_API bool isFile(const std::string& path);
/// Whether `path` is a directory (links followed).
NB_API bool isDirectory(const std::string& path);
/// Creates `path` and every missing directory above it; true when this call created it,
/// false when it already was a directory. An empty path, or a file on the way, throws.
NB_API bool createDirectory(const std::string& path);
/// Removes the file or the whole directory tree (links are removed, not followed); true
/// when anything was removed, false when nothing was there.
NB_API bool removeAll(const std::string& path);
/// The regular files directly in `dir` whose whole name matches `filter`, sorted.
/// Throws `std::invalid_argument` "DIR is not a directory." when `dir` is not one.
/// Matching costs what `std::regex_match` costs: the standard library's default engine
/// backtracks, so nested repetitions such as `(a*)*b` take time exponential in the length
/// of a name. Filters built from untrusted text deserve a bound on that.
NB_API std::vector<std::string> filesInDirectory(const std::string& dir, PathType type,
                                                 const std::regex& filter);

// Standard directories. On Linux, the answers come from:
// - home: $HOME when set and not empty, else the home directory of the current user in the
//   password database, else the two characters "c:";
// - data: $XDG_DATA_HOME when it is an absolute path (relative values are ignored), else
//   the home directory + "/.local/share" when the home directory is known, else
//   `homeDirectory()`;
// - executable: the link /proc/self/exe.
// Paths use forward slashes as separators. Nothing is created, checked or cached: every
// call asks the system again, so a changed environment gives a new answer.

/// The current user's home directory, or "c:" when it cannot be found.
NB_API std::string homeDirectory();
/// The current user's local application-data directory (see above for the fallbacks).
NB_API std::string dataDirectory();
/// Exactly `dataDirectory()`.
NB_API std::string configDirectory();
/// `dataDirectory()` followed by "/cache"; it may not exist yet.
NB_API std::string cacheDirectory();
/// Full path of the running program's executable (not of this library), or empty when
/// the system cannot report it.
NB_API std::string executablePath();
/// `directory(executablePath())`: the executable's path without its last element.
NB_API std::string executableDirectory();
/// The directory `relative` to the directory of the shared library (or program) that holds
/// `anchor`, normalised; empty when the loader cannot say which file that is. For a library
/// that finds what is installed beside it: pass the address of an object of its own.
NB_API std::string besideLibrary(const void* anchor, const std::string& relative);

}  // namespace nb::filesystem
