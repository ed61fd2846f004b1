/*
 * Exercises the loading of node libraries into a registry, one by path and many from a search
 * path, against shared objects built beforehand under the test plugin directory. The checks
 * compare a text snapshot of the registry, its types paired with their owning libraries, before
 * and after a load, so that a refused library shows up if it leaves anything behind. Error texts
 * are compared as well, since they must name the path and the cause. Some tests work on the
 * process-wide default registry and on the environment, while the others keep a registry of their
 * own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "plugins/reading.hpp"
#include "support.hpp"

namespace {

using test::runtimeErrorOf;

const std::string kPlugins = NB_TEST_PLUGINS;
const std::string kSearch = kPlugins + "/search";
const std::string kMore = kPlugins + "/more";
const std::string kSingle = kPlugins + "/single";
const std::string kGood = kSearch + "/libnb_test_good.so";
const std::string kBroken = kSearch + "/broken.so";
const std::string kSecond = kMore + "/libnb_test_second.so";
const std::string kClash = kSingle + "/libnb_test_clash.so";

/// Every registered type with the library that registered it: "name<-library" lines.
std::string contents(const nb::NodeRegistry& registry) {
    // A type the program registered itself has an empty library name, so it appears as
    // "prog.Type<-" with nothing after the arrow.
    std::string text;
    for (const auto& entry : registry.factories())
        text += entry.first + "<-" + registry.libraryOf(entry.first) + "\n";
    return text;
}

// Builds the wording in which messages name a version: version(1, 2) gives "nubelo_core 1.2".
std::string version(int major, int minor) {
    return "nubelo_core " + std::to_string(major) + "." + std::to_string(minor);
}

TEST(NodeLibrary, RegistersItsTypesAndRecordsTheLibraryAndTypeName) {
    nb::NodeRegistry registry;
    // Registered ahead of the load, so that the registry holds a type of the program beside those
    // of a library.
    registry.registerNode("prog.Type", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    EXPECT_TRUE(nb::loadNodeLibrary(kGood, registry));

    EXPECT_EQ(contents(registry),
              "prog.Type<-\ntest.Good<-" + kGood + "\ntest.Other<-" + kGood + "\n");
    // An unknown type gives the same empty string as a type of the program; only the list of
    // factories tells the two apart.
    EXPECT_EQ(registry.libraryOf("no.Such"), "");
    auto node = registry.createNodeInstance("test.Good");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->typeName(), "test.Good");
    EXPECT_EQ(registry.createNodeInstance("prog.Type")->typeName(), "prog.Type");
    EXPECT_EQ(nb::NodeBase().typeName(), "");  // made directly

    // Removing a type must also drop the record of its library, or the name would still seem to
    // belong to it.
    registry.unregisterNode("test.Good");
    EXPECT_EQ(registry.libraryOf("test.Good"), "");
}

TEST(NodeLibrary, TheSameFileTwiceRegistersNothingAgain) {
    test::TempDir dir;
    std::filesystem::create_symlink(kGood, dir / "alias.so");
    nb::NodeRegistry registry;
    ASSERT_TRUE(nb::loadNodeLibrary(kGood, registry));
    const std::string before = contents(registry);

    // A repeated load returns false rather than throwing, and leaves the registry as it was.
    EXPECT_FALSE(nb::loadNodeLibrary(kGood, registry));
    EXPECT_FALSE(nb::loadNodeLibrary(dir / "alias.so", registry));  // same file, other path
    EXPECT_EQ(contents(registry), before);

    nb::NodeRegistry other;  // each registry gets the library's types
    EXPECT_TRUE(nb::loadNodeLibrary(dir / "alias.so", other));
    // The recorded path is the one passed to this call, here the symlink, not its target nor the
    // path of the earlier load.
    EXPECT_EQ(other.libraryOf("test.Good"), dir / "alias.so");
}

TEST(NodeLibrary, EachFailureNamesThePathAndTheCauseAndChangesNothing) {
    struct Case {
        std::string path;
        std::vector<std::string> says;
    };
    // The expected versions are computed from this build's own macros, one step above them, so the
    // cases hold when the version moves on.
    const std::vector<Case> cases = {
        {kSingle + "/libnb_test_missing.so", {"no such file"}},
        {kBroken, {"not a loadable shared object", "ELF"}},
        {kSingle + "/libnb_test_no_entry.so", {"no entry point nb_node_library_info"}},
        {kSingle + "/libnb_test_other_major.so",
         {version(NB_VERSION_MAJOR + 1, NB_VERSION_MINOR),
          "this is " + version(NB_VERSION_MAJOR, NB_VERSION_MINOR), "another major version"}},
        {kSingle + "/libnb_test_newer_minor.so",
         {version(NB_VERSION_MAJOR, NB_VERSION_MINOR + 1), "newer than this"}},
        {kSingle + "/libnb_test_throwing.so", {"its entry point threw: camera driver missing"}},
        // Only the version of a later major's block is read, however short the block is.
        {kSingle + "/libnb_test_short_block.so",
         {version(NB_VERSION_MAJOR + 1, 0), "another major version"}},
        // Its entry point loads its own file: the inner load is refused, not run again.
        {kSingle + "/libnb_test_self_loading.so",
         {"its entry point threw: cannot load node library \"" + kSingle +
          "/libnb_test_self_loading.so\": it is already being loaded"}},
    };
    // The default registry: the library without an entry point registers a type there from
    // a static initialiser, which the failed load must take back as well.
    nb::NodeRegistry& registry = *nb::NodeRegistry::defaultRegistry();
    // Gives the registry contents that a failed load could damage: types of a library and one of
    // the program.
    nb::loadNodeLibrary(kGood, registry);
    registry.registerNode("prog.Type", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    const std::string before = contents(registry);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Were a failed library remembered as loaded, the second attempt would return false
        // instead of reporting the same cause again.
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failed library is not kept
            const std::string message =
                runtimeErrorOf([&] { nb::loadNodeLibrary(c.path, registry); });
            EXPECT_NE(message.find("cannot load node library \"" + c.path + "\": "),
                      std::string::npos)
                << message;
            for (const std::string& part : c.says)
                EXPECT_NE(message.find(part), std::string::npos) << message;
            // Compared after each attempt, so a leftover is pinned to the case that made it.
            EXPECT_EQ(contents(registry), before);
        }
    }
    EXPECT_NE(registry.createNodeInstance("test.Good"), nullptr);  // still good to use
}

// Runs `load`, which must not open `fifo`; should it block there all the same, a writer is
// let in until it returns, so that the test ends either way.
std::string boundedNextToFifo(const std::string& fifo, const std::function<std::string()>& load) {
    // Runs on its own thread, because a blocked open could not be timed out from the thread that
    // is stuck in it.
    auto pending = std::async(std::launch::async, load);
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo;
        do {
            // With O_NONBLOCK this open fails at once while nobody reads the fifo, instead of
            // blocking here too. Once it succeeds, a reader stuck in its own open is let go. The
            // loop repeats it, as the load may open the fifo more than once.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);  // the reader sees the end of the file
        } while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    }
    // Also rethrows here whatever `load` threw on the other thread.
    return pending.get();
}

TEST(NodeLibrary, WhatIsNotARegularFileIsRefusedWithoutOpeningIt) {
    test::TempDir dir;
    const std::string fifo = dir / "x.so";
    // Opening a fifo for reading blocks until a writer comes, so a loader that opened it to look
    // inside would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "d.so");
    nb::NodeRegistry registry;

    for (const std::string& path : {fifo, dir / "d.so"}) {
        EXPECT_EQ(
            boundedNextToFifo(
                fifo, [&] { return runtimeErrorOf([&] { nb::loadNodeLibrary(path, registry); }); }),
            "cannot load node library \"" + path + "\": not a regular file");
    }
    // The same directory through the search: the fifo has a matching name and is reported, while
    // d.so gives no entry at all.
    const std::string failures = boundedNextToFifo(fifo, [&] {
        std::string text;
        for (const auto& failure : nb::loadNodeLibraries(dir.str(), registry).failures)
            text += failure.path + ": " + failure.message + "\n";
        return text;
    });
    EXPECT_EQ(failures,  // the directory is no candidate
              fifo + ": cannot load node library \"" + fifo + "\": not a regular file\n");
    EXPECT_EQ(contents(registry), "");
}

TEST(NodeLibrary, AMessageMadeInOneLibraryReachesANodeOfAnother) {
    nb::NodeRegistry registry;
    ASSERT_TRUE(nb::loadNodeLibrary(kSingle + "/libnb_test_reading_source.so", registry));
    ASSERT_TRUE(nb::loadNodeLibrary(kSingle + "/libnb_test_reading_sink.so", registry));
    auto source = registry.createNodeInstance("test.ReadingSource");
    auto sink = registry.createNodeInstance("test.ReadingSink");
    nb::connect(source.get(), "out", sink.get(), "in");

    source->method("send")->invoke({"42"});
    const nb::InputBase* in = sink->input("in");
    ASSERT_EQ(in->messageCount(), 1u);
    // This program's own copy of the type takes it too.
    const auto reading = std::dynamic_pointer_cast<nb::Message<test::Reading>>(in->lastMessage());
    // The cast yields null unless the message's run-time type, created inside the source library,
    // counts as the same type in this program.
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->payload().value, 42);
}

TEST(NodeLibrary, ATypeNameTakenElsewhereIsRefusedNamingBothOwners) {
    nb::NodeRegistry registry;
    nb::loadNodeLibrary(kGood, registry);
    const std::string before = contents(registry);
    // The clashing library brings test.Mine as well as test.Good, so the refusal has to undo a
    // registration that was fine by itself.
    const std::string message = runtimeErrorOf([&] { nb::loadNodeLibrary(kClash, registry); });
    EXPECT_EQ(message, "cannot load node library \"" + kClash + "\": node type \"test.Good\" is " +
                           "already registered by node library \"" + kGood + "\"");
    EXPECT_EQ(contents(registry), before);  // test.Mine taken back

    nb::NodeRegistry program;
    program.registerNode("test.Good", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    const std::string programBefore = contents(program);
    EXPECT_EQ(runtimeErrorOf([&] { nb::loadNodeLibrary(kGood, program); }),
              "cannot load node library \"" + kGood +
                  "\": node type \"test.Good\" is already registered by the program");
    // Equal contents also mean that test.Other, the library's other type, was not left registered.
    EXPECT_EQ(contents(program), programBefore);
}

TEST(NodeLibraries, OneBrokenFileDoesNotStopTheOthers) {
    nb::NodeRegistry registry;
    // Splits into five entries: search, no-such-dir, an empty one, more, and the path of a library
    // file. The results follow that order, so the good library from search precedes the second one
    // from more, and it is listed once although its own path is an entry too.
    const auto result = nb::loadNodeLibraries(
        kSearch + ":" + kPlugins + "/no-such-dir::" + kMore + ":" + kGood, registry);
    // Empty entries, missing directories and files are skipped; broken.so sorts first and
    // the good library after it still loads.
    EXPECT_EQ(result.loaded, (std::vector<std::string>{kGood, kSecond}));
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].path, kBroken);
    EXPECT_NE(result.failures[0].message.find("cannot load node library \"" + kBroken + "\""),
              std::string::npos);
    EXPECT_EQ(contents(registry), "test.Good<-" + kGood + "\ntest.Other<-" + kGood +
                                      "\ntest.Second<-" + kSecond + "\n");
}

TEST(NodeLibraries, TheDefaultPathIsTheVariableThenTheInstallation) {
    namespace fs = std::filesystem;
    const std::string installed = nb::installedNodeLibraryDirectory();
    EXPECT_EQ(fs::path(installed).filename(), "plugins");
    EXPECT_EQ(fs::path(installed).parent_path().filename(), "nubelo");
    // Compares the directories themselves, not their spelling, so a symlink or a relative part in
    // either path does no harm.
    EXPECT_TRUE(fs::equivalent(fs::path(installed).parent_path().parent_path(), NB_TEST_CORE_DIR));

    // The variable may be set in the environment the tests run in, so it is cleared before the
    // bare default is checked.
    ASSERT_EQ(unsetenv("NUBELO_PLUGIN_PATH"), 0);
    EXPECT_EQ(nb::defaultNodeLibraryPath(), installed);
    ASSERT_EQ(setenv("NUBELO_PLUGIN_PATH", (kMore + ":" + kSearch).c_str(), 1), 0);
    // The variable's directories come before the installed one, in the order given. Here more
    // precedes search, which is why the second library is loaded first below.
    EXPECT_EQ(nb::defaultNodeLibraryPath(), kMore + ":" + kSearch + ":" + installed);

    const auto result = nb::loadNodeLibraries();  // the default path and registry
    // Only a lower bound, since the installed directory is searched last and may add libraries or
    // failures of its own.
    ASSERT_GE(result.loaded.size(), 2u);
    EXPECT_EQ(result.loaded[0], kSecond);
    EXPECT_EQ(result.loaded[1], kGood);
    ASSERT_GE(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].path, kBroken);
    EXPECT_EQ(nb::NodeRegistry::defaultRegistry()->libraryOf("test.Second"), kSecond);
    // The environment belongs to the whole process, so the setting would otherwise reach tests
    // that run after this one.
    unsetenv("NUBELO_PLUGIN_PATH");
}

}  // namespace
