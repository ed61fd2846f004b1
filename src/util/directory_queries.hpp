#pragma once

// The platform's answers behind the standard directories, one function per question, so
// that the order of the fallbacks can be checked with stand-in answers. Exported for the
// tests only; not part of the installed interface.

#include <functional>
#include <optional>
#include <string>

#include "nb/export.hpp"

namespace nb::filesystem::detail {

/// Each function answers one question, or returns nothing when the platform cannot.
struct DirectoryQueries {
    /// The value of an environment variable, nothing when it is not set.
    std::function<std::optional<std::string>(const char* name)> environment;
    /// The current user's home directory from the password database.
    std::function<std::optional<std::string>()> userDatabaseHome;
    /// The path of the running executable.
    std::function<std::optional<std::string>()> executable;
};

/// The queries put to the running system.
NB_API const DirectoryQueries& systemQueries();

NB_API std::string homeDirectory(const DirectoryQueries& queries);
NB_API std::string dataDirectory(const DirectoryQueries& queries);
NB_API std::string cacheDirectory(const DirectoryQueries& queries);
NB_API std::string executablePath(const DirectoryQueries& queries);
NB_API std::string executableDirectory(const DirectoryQueries& queries);

}  // namespace nb::filesystem::detail
