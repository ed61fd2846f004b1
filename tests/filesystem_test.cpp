/*
 * Checks the nb::filesystem helpers for splitting paths, querying, creating, removing and listing
 * against real files. The cases that touch the disk build their tree in a TempDir of their own
 * with std::filesystem, then call the helper and compare its result, so the set-up does not lean
 * on the code under test. The path cases are plain strings and need no files. Refusals are checked
 * by exception type and, for listings, by message as well.
 */
#include <cxxabi.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nb/filesystem.hpp"

#include "support.hpp"

namespace fs = std::filesystem;
namespace nbfs = nb::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using test::thrownType;

using test::TempDir;

// The temporary stream is destroyed at the end of the statement, so the one-byte file is flushed
// and closed before the caller looks at it.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

}  // namespace

// In each row basename plus extension gives the filename, and the split is at the last dot:
// "a.tar.gz" becomes "a.tar" and ".gz". A leading dot counts as that dot, so ".rc" has an empty
// basename, while ".." is kept whole. A trailing slash makes the filename ".", and the directory
// of "/a/b/" is then "/a/b".
TEST(PathDecomposition, FollowsThePathClassRules) {
    struct Case {
        const char* path;
        const char* filename;
        const char* basename;
        const char* extension;
        const char* directory;
    };
    const Case cases[] = {
        {"/a/b.txt", "b.txt", "b", ".txt", "/a"},
        {"a.tar.gz", "a.tar.gz", "a.tar", ".gz", ""},
        {"/a/b", "b", "b", "", "/a"},
        {"/a/b/", ".", ".", "", "/a/b"},
        {"/a/.rc", ".rc", "", ".rc", "/a"},
        {"/a/b.", "b.", "b", ".", "/a"},
        {"..", "..", "..", "", ""},
        {"/a", "a", "a", "", "/"},
        {"/", "/", "/", "", ""},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // Names the row in a failure, since the expectations are shared by the whole table.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(nbfs::filename(c.path), c.filename);
        EXPECT_EQ(nbfs::basename(c.path), c.basename);
        EXPECT_EQ(nbfs::extension(c.path), c.extension);
        EXPECT_EQ(nbfs::directory(c.path), c.directory);
    }
}

// The answers are about a link's target: "link" reports as the file it points to, and "broken" as
// absent although the link itself is there. An empty path is answered with false, not with an
// exception.
TEST(FileQueries, TellKindsApartAndFollowLinks) {
    TempDir dir;
    touch(dir / "file");
    fs::create_directory(dir / "dir");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "gone", dir / "broken");

    struct Case {
        std::string path;
        bool exists, isFile, isDirectory;
    };
    const Case cases[] = {
        {dir / "file", true, true, false},      {dir / "dir", true, false, true},
        {dir / "link", true, true, false},      {dir / "broken", false, false, false},
        {dir / "missing", false, false, false}, {"", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(nbfs::exists(c.path), c.exists);
        EXPECT_EQ(nbfs::isFile(c.path), c.isFile);
        EXPECT_EQ(nbfs::isDirectory(c.path), c.isDirectory);
    }
}

TEST(CreateAndRemove, ReportWhetherAnythingChanged) {
    TempDir dir;
    // Neither "one" nor "two" exists yet, so one call has to create the missing parent too.
    const std::string deep = dir / "one/two";
    EXPECT_TRUE(nbfs::createDirectory(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_FALSE(nbfs::createDirectory(deep));
    // A directory that is already there is a plain false, not an error.
    EXPECT_FALSE(nbfs::createDirectory(dir.str()));

    // Puts a file at the bottom, so the removal succeeds only if it goes down through non-empty
    // directories.
    touch(deep + "/f");
    EXPECT_TRUE(nbfs::removeAll(dir / "one"));
    EXPECT_FALSE(fs::exists(dir / "one"));
    EXPECT_FALSE(nbfs::removeAll(dir / "one"));

    // A link is removed, never followed.
    fs::create_directory(dir / "kept");
    touch(dir / "kept/f");
    fs::create_directory_symlink(dir / "kept", dir / "link");
    EXPECT_TRUE(nbfs::removeAll(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "kept/f"));
}

TEST(CreateAndRemove, FileSystemRefusalsSurfaceAsBoostErrors) {
    TempDir dir;
    touch(dir / "file");
    // The parent of "sub" is a regular file, so the directory cannot be made. The error type is
    // compared by its full name as text.
    EXPECT_EQ(thrownType([&] { nbfs::createDirectory(dir / "file/sub"); }),
              "boost::filesystem::filesystem_error");
    EXPECT_EQ(thrownType([] { nbfs::createDirectory(""); }), "boost::filesystem::filesystem_error");
}

class FilesInDirectory : public ::testing::Test {
protected:
    // Runs before each TEST_F on a new fixture, so no test sees another's changes. Names differing
    // only in case show the sort order, and "b" beside "b.txt" shows whether a pattern has to
    // cover the whole name.
    void SetUp() override {
        for (const char* name : {"b.txt", "B.txt", "a.txt", "b", "notes.md"})
            touch(dir / name);
        // A directory whose name fits the .txt pattern: only its kind can keep it out of the list.
        // The file inside has a matching name as well, to catch a listing that recurses.
        fs::create_directory(dir / "sub.txt");
        touch(dir / "sub.txt/inner.txt");
        fs::create_symlink(dir / "a.txt", dir / "link.txt");
        // The target is never created, so this matching name has no regular file behind it.
        fs::create_symlink(dir / "gone", dir / "broken.txt");
    }
    TempDir dir;
};

TEST_F(FilesInDirectory, ListsMatchingRegularFilesSorted) {
    const std::regex txt(".*\\.txt");
    // Upper case sorts first (byte order); directories, broken links and files further
    // down are left out; a link to a file counts as a file.
    EXPECT_THAT(nbfs::filesInDirectory(dir.str(), nbfs::FileName, txt),
                ElementsAre("B.txt", "a.txt", "b.txt", "link.txt"));
    // Any value other than FullPath gives bare names.
    EXPECT_THAT(nbfs::filesInDirectory(dir.str(), static_cast<nbfs::PathType>(2), txt),
                ElementsAre("B.txt", "a.txt", "b.txt", "link.txt"));
    // The whole name must match.
    EXPECT_THAT(nbfs::filesInDirectory(dir.str(), nbfs::FileName, std::regex("b")),
                ElementsAre("b"));
    // No match gives an empty list, not an error. A default-constructed regex matches nothing and
    // ends the same way.
    EXPECT_THAT(nbfs::filesInDirectory(dir.str(), nbfs::FileName, std::regex("zzz")), IsEmpty());
    EXPECT_THAT(nbfs::filesInDirectory(dir.str(), nbfs::FileName, std::regex()), IsEmpty());
}

TEST_F(FilesInDirectory, FullPathKeepsTheDirectoryAsGiven) {
    const std::string withSlash = dir.str() + "/";
    // The separator is added even when the directory already ends in one, so the expected paths
    // hold a double slash: "dir/" gives "dir//a.txt".
    EXPECT_THAT(nbfs::filesInDirectory(withSlash, nbfs::FullPath, std::regex("[ab]\\.txt")),
                ElementsAre(withSlash + "/a.txt", withSlash + "/b.txt"));
    EXPECT_THAT(nbfs::filesInDirectory(dir.str(), nbfs::FullPath, std::regex("b")),
                ElementsAre(dir.str() + "/b"));
}

TEST_F(FilesInDirectory, RefusesWhatIsNotADirectory) {
    // The kind of the path decides, not its name: "sub.txt" is a directory and is listed.
    EXPECT_THAT(nbfs::filesInDirectory(dir / "sub.txt", nbfs::FileName, std::regex(".*")),
                ElementsAre("inner.txt"));
    // A regular file, a missing path and an empty one get the same refusal. For the empty path the
    // message starts with the space before "is".
    for (const std::string& path : {dir / "b.txt", dir / "missing", std::string()}) {
        try {
            nbfs::filesInDirectory(path, nbfs::FileName, std::regex(".*"));
            // Reached only if the call returned. EXPECT_THROW would check the type but not the
            // text.
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), path + " is not a directory.");
        }
    }
}
