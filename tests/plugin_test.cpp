#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
    std::string text;
    for (const auto& entry : registry.factories())
        text += entry.first + "<-" + registry.libraryOf(entry.first) + "\n";
    return text;
}

std::string version(int major, int minor) {
    return "nubelo_core " + std::to_string(major) + "." + std::to_string(minor);
}

TEST(NodeLibrary, RegistersItsTypesAndRecordsTheLibraryAndTypeName) {
    nb::NodeRegistry registry;
    registry.registerNode("prog.Type", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    EXPECT_TRUE(nb::loadNodeLibrary(kGood, registry));

    EXPECT_EQ(contents(registry),
              "prog.Type<-\ntest.Good<-" + kGood + "\ntest.Other<-" + kGood + "\n");
    EXPECT_EQ(registry.libraryOf("no.Such"), "");
    auto node = registry.createNodeInstance("test.Good");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->typeName(), "test.Good");
    EXPECT_EQ(registry.createNodeInstance("prog.Type")->typeName(), "prog.Type");
    EXPECT_EQ(nb::NodeBase().typeName(), "");  // made directly

    registry.unregisterNode("test.Good");
    EXPECT_EQ(registry.libraryOf("test.Good"), "");
}

TEST(NodeLibrary, TheSameFileTwiceRegistersNothingAgain) {
    test::TempDir dir;
    std::filesystem::create_symlink(kGood, dir / "alias.so");
    nb::NodeRegistry registry;
    ASSERT_TRUE(nb::loadNodeLibrary(kGood, registry));
    const std::string before = contents(registry);

    EXPECT_FALSE(nb::loadNodeLibrary(kGood, registry));
    EXPECT_FALSE(nb::loadNodeLibrary(dir / "alias.so", registry));  // same file, other path
    EXPECT_EQ(contents(registry), before);

    nb::NodeRegistry other;  // each registry gets the library's types
    EXPECT_TRUE(nb::loadNodeLibrary(dir / "alias.so", other));
    EXPECT_EQ(other.libraryOf("test.Good"), dir / "alias.so");
}

TEST(NodeLibrary, EachFailureNamesThePathAndTheCauseAndChangesNothing) {
    struct Case {
        std::string path;
        std::vector<std::string> says;
    };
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
    };
    // The default registry: the library without an entry point registers a type there from
    // a static initialiser, which the failed load must take back as well.
    nb::NodeRegistry& registry = *nb::NodeRegistry::defaultRegistry();
    nb::loadNodeLibrary(kGood, registry);
    registry.registerNode("prog.Type", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    const std::string before = contents(registry);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failed library is not kept
            const std::string message =
                runtimeErrorOf([&] { nb::loadNodeLibrary(c.path, registry); });
            EXPECT_NE(message.find("cannot load node library \"" + c.path + "\": "),
                      std::string::npos)
                << message;
            for (const std::string& part : c.says)
                EXPECT_NE(message.find(part), std::string::npos) << message;
            EXPECT_EQ(contents(registry), before);
        }
    }
    EXPECT_NE(registry.createNodeInstance("test.Good"), nullptr);  // still good to use
}

TEST(NodeLibrary, ATypeNameTakenElsewhereIsRefusedNamingBothOwners) {
    nb::NodeRegistry registry;
    nb::loadNodeLibrary(kGood, registry);
    const std::string before = contents(registry);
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
    EXPECT_EQ(contents(program), programBefore);
}

TEST(NodeLibraries, OneBrokenFileDoesNotStopTheOthers) {
    nb::NodeRegistry registry;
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
    EXPECT_TRUE(fs::equivalent(fs::path(installed).parent_path().parent_path(), NB_TEST_CORE_DIR));

    ASSERT_EQ(unsetenv("NUBELO_PLUGIN_PATH"), 0);
    EXPECT_EQ(nb::defaultNodeLibraryPath(), installed);
    ASSERT_EQ(setenv("NUBELO_PLUGIN_PATH", (kMore + ":" + kSearch).c_str(), 1), 0);
    EXPECT_EQ(nb::defaultNodeLibraryPath(), kMore + ":" + kSearch + ":" + installed);

    const auto result = nb::loadNodeLibraries();  // the default path and registry
    ASSERT_GE(result.loaded.size(), 2u);
    EXPECT_EQ(result.loaded[0], kSecond);
    EXPECT_EQ(result.loaded[1], kGood);
    ASSERT_GE(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].path, kBroken);
    EXPECT_EQ(nb::NodeRegistry::defaultRegistry()->libraryOf("test.Second"), kSecond);
    unsetenv("NUBELO_PLUGIN_PATH");
}

}  // namespace
