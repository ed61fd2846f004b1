/*
 * Checks how the home, data, config, cache and executable directories are worked out. The fallback
 * tests run the detail functions on a DirectoryQueries whose callbacks return fixed answers, so
 * their results don't depend on the machine. The later tests call the public functions in the real
 * process: one changes HOME and XDG_DATA_HOME between calls, the other compares against the path
 * in NB_TEST_EXE. Environment changes are process-wide, so ScopedEnv objects have to span the
 * checks that rely on them.
 */
#include "nb/filesystem.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "../src/util/directory_queries.hpp"

namespace {

using nb::filesystem::detail::DirectoryQueries;
using Answer = std::optional<std::string>;

// Stand-in platform: fixed environment, password database and executable answers.
DirectoryQueries standIn(std::map<std::string, std::string> env, Answer userHome,
                         Answer exe = std::nullopt) {
    DirectoryQueries q;
    // The lambdas capture copies because the parameters are gone once q is returned. A name
    // missing from the map gives an empty optional, while a variable set to "" gives an optional
    // holding an empty string; the table below covers both.
    q.environment = [env](const char* name) -> Answer {
        auto it = env.find(name);
        return it == env.end() ? Answer() : Answer(it->second);
    };
    q.userDatabaseHome = [userHome] { return userHome; };
    q.executable = [exe] { return exe; };
    return q;
}

TEST(StandardDirectories, FallBackInOrder) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        Answer userHome;
        std::string home;
        std::string data;
    };
    // In "XDG relative", rel/data is not absolute, so data falls back to /h plus /.local/share.
    // With no usable home either, both results are "c:". A home of "/" must not double the slash.
    const Case cases[] = {
        {"HOME first", {{"HOME", "/home/env"}}, "/home/db", "/home/env", "/home/env/.local/share"},
        {"empty HOME", {{"HOME", ""}}, "/home/db", "/home/db", "/home/db/.local/share"},
        {"no HOME", {}, "/home/db", "/home/db", "/home/db/.local/share"},
        {"XDG absolute",
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "/xdg/data"}},
         std::nullopt,
         "/h",
         "/xdg/data"},
        {"XDG relative",
         {{"HOME", "/h"}, {"XDG_DATA_HOME", "rel/data"}},
         "/db",
         "/h",
         "/h/.local/share"},
        {"XDG empty", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/db", "/h", "/h/.local/share"},
        {"root home", {{"HOME", "/"}}, std::nullopt, "/", "/.local/share"},
        {"nothing known", {{"XDG_DATA_HOME", "rel"}}, std::nullopt, "c:", "c:"},
        {"empty database entry", {{"HOME", ""}}, "", "c:", "c:"},
        // On POSIX a backslash is part of a name, not a separator.
        {"backslash",
         {{"HOME", "/home/a\\b"}},
         std::nullopt,
         "/home/a\\b",
         "/home/a\\b/.local/share"},
    };
    for (const auto& c : cases) {
        const auto q = standIn(c.env, c.userHome);
        EXPECT_EQ(nb::filesystem::detail::homeDirectory(q), c.home) << c.what;
        EXPECT_EQ(nb::filesystem::detail::dataDirectory(q), c.data) << c.what;
        // The cache always hangs off the data directory, so "XDG absolute" expects
        // /xdg/data/cache.
        EXPECT_EQ(nb::filesystem::detail::cacheDirectory(q), c.data + "/cache") << c.what;
    }
}

TEST(StandardDirectories, ExecutableDirectoryDropsTheLastElement) {
    const auto q = standIn({}, std::nullopt, "/opt/app/bin/tool");
    EXPECT_EQ(nb::filesystem::detail::executablePath(q), "/opt/app/bin/tool");
    EXPECT_EQ(nb::filesystem::detail::executableDirectory(q), "/opt/app/bin");

    const auto unknown = standIn({}, std::nullopt);
    EXPECT_EQ(nb::filesystem::detail::executablePath(unknown), "");
    EXPECT_EQ(nb::filesystem::detail::executableDirectory(unknown), "");
}

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string at once, since a later setenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // An empty old_ means the variable was unset before, which differs from set to "", so it is
    // removed again.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the string literals used
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StandardDirectories, FollowTheEnvironmentOnEveryCall) {
    // These two guards also undo the plain setenv and unsetenv calls further down.
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/tmp/first-home");
    EXPECT_EQ(nb::filesystem::homeDirectory(), "/tmp/first-home");
    EXPECT_EQ(nb::filesystem::dataDirectory(), "/tmp/first-home/.local/share");

    ::setenv("HOME", "/tmp/second-home", 1);
    EXPECT_EQ(nb::filesystem::homeDirectory(), "/tmp/second-home");
    ::setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(nb::filesystem::dataDirectory(), "/tmp/xdg");
    EXPECT_EQ(nb::filesystem::configDirectory(), "/tmp/xdg");
    EXPECT_EQ(nb::filesystem::cacheDirectory(), "/tmp/xdg/cache");

    // Without HOME the password database still knows the user.
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The value depends on the account running the test, so only relations between the results are
    // checked from here on.
    const std::string fromDatabase = nb::filesystem::homeDirectory();
    EXPECT_FALSE(fromDatabase.empty());
    EXPECT_EQ(nb::filesystem::configDirectory(), nb::filesystem::dataDirectory());
    EXPECT_EQ(nb::filesystem::cacheDirectory(), nb::filesystem::dataDirectory() + "/cache");
}

TEST(StandardDirectories, ExecutableIsThisTestProgram) {
    const std::string exe = nb::filesystem::executablePath();
    const std::string dir = nb::filesystem::executableDirectory();
    const char* expected = std::getenv("NB_TEST_EXE");  // set by ctest
    if (expected == nullptr)
        GTEST_SKIP() << "NB_TEST_EXE is not set";
    // Compares file identity rather than text, so a different spelling of the same path passes.
    EXPECT_TRUE(std::filesystem::equivalent(exe, expected)) << exe;
    EXPECT_EQ(exe, dir + "/" + std::filesystem::path(exe).filename().string());
    EXPECT_NE(dir.back(), '/');
}

}  // namespace
