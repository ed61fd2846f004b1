#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>

#include "nb/application.hpp"
#include "nb/node.hpp"
#include "nb/queue.hpp"
#include "nb/typed.hpp"

#include "support.hpp"

namespace fs = std::filesystem;
using boost::property_tree::json_parser_error;
using nb::Application;
using nb::NodeBase;
using nb::Property;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Scope = nb::Application::ConfigScope;

namespace {

using test::readFile;
using test::writeFile;

using test::CoutCapture;
using test::TempDir;

// An application without a config file, whose root gets text properties afterwards.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : app(0, nullptr, std::make_unique<NodeBase>()) { out.take(); }

    Property<std::string>* add(const std::string& key, const std::string& value) {
        auto property = std::make_unique<Property<std::string>>(value);
        Property<std::string>* raw = property.get();
        app.rootNode()->addProperty(key, std::move(property));
        return raw;
    }
    void setConfig(const std::string& path) { app.setConfigFile(path); }

    CoutCapture out;
    TempDir dir;
    Application app;
};

const char* const kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

}  // namespace

TEST_F(ConfigTest, WritesTheExactDocument) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> properties;
        std::string expected;
    };
    const Case cases[] = {
        {{{"b", "x"}, {"a", "1"}}, "{\n    \"a\": \"1\",\n    \"b\": \"x\"\n}\n"},
        {{}, "{\n}\n"},
        // Dotted keys nest, sharing their first level; '/' is escaped.
        {{{"d", "z"}, {"c.q", "y"}, {"c.p", "/x"}},
         "{\n    \"c\": {\n        \"p\": \"\\/x\",\n        \"q\": \"y\"\n    },\n"
         "    \"d\": \"z\"\n}\n"},
        // Keys that differ in case are separate members.
        {{{"a", "lower"}, {"A", "upper"}}, "{\n    \"A\": \"upper\",\n    \"a\": \"lower\"\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        app.rootNode()->removeAllProperties();
        for (const auto& [key, value] : c.properties)
            add(key, value);
        const std::string path = dir / "out.json";
        setConfig(path);
        app.writeToConfig();
        EXPECT_EQ(out.take(), "writing config file " + path + "...\n");
        EXPECT_EQ(readFile(path), c.expected);
    }
}

// The writer appends plain keys instead of calling put(), and the reader walks the
// members beside the properties instead of calling find(): both must give what Boost's
// own calls give, for keys that nest, clash, are empty or repeat.
TEST_F(ConfigTest, MatchesBoostPutAndFind) {
    namespace pt = boost::property_tree;
    const std::vector<std::vector<std::pair<std::string, std::string>>> writes = {
        {{"a", "1"}, {"a-b", "2"}, {"a.b", ""}, {"a.c", "3"}, {"b", "4"}},
        {{"", ""}, {"x", "1"}},
        {{"", "root text"}, {"x", "1"}},
    };
    for (const auto& properties : writes) {
        app.rootNode()->removeAllProperties();
        pt::ptree tree;
        for (const auto& [key, value] : properties) {
            add(key, value);
            tree.put(pt::ptree::path_type(key, '.'), value);
        }
        const std::string ours = dir / "ours.json";
        const std::string boost = dir / "boost.json";
        std::string oursError, boostError;
        setConfig(ours);
        try {
            app.writeToConfig();
        } catch (const json_parser_error& e) {
            oursError = e.message();
        }
        try {
            pt::write_json(boost, tree, std::locale(), true);
        } catch (const json_parser_error& e) {
            boostError = e.message();
        }
        SCOPED_TRACE(readFile(boost));
        EXPECT_EQ(oursError, boostError);
        EXPECT_EQ(readFile(ours), boostError.empty() ? readFile(boost) : std::string());
        fs::remove(ours);
        fs::remove(boost);
    }
    out.take();

    app.rootNode()->removeAllProperties();
    auto* a = add("a", "a0");
    auto* b = add("b", "b0");
    auto* c = add("c", "c0");
    const std::string path = dir / "twice.json";
    writeFile(path, R"({"c": "first c", "a": "first a", "c": "second c", "a": "second a"})");
    setConfig(path);
    app.loadFromConfig();
    EXPECT_EQ(a->get(), "first a");
    EXPECT_EQ(b->get(), "b0");
    EXPECT_EQ(c->get(), "first c");
    EXPECT_EQ(out.take(), "loading config file " + path +
                              "...\nfailed to read property \"b\" from config file\n");
}

TEST_F(ConfigTest, ReadsTopLevelMembersByWholeKey) {
    auto* a = add("a", "a0");
    auto* b = add("b", "b0");
    auto* cp = add("c.p", "cp0");
    const std::string path = dir / "in.json";
    setConfig(path);

    struct Case {
        std::string file;
        const char* a;
        const char* b;
        const char* cp;
        std::vector<const char*> missing;
        std::vector<const char*> unknown;
    };
    const Case cases[] = {
        {R"({"a": "1", "b": "x", "c.p": "v"})", "1", "x", "v", {}, {}},
        // Non-strings read as their literal text; unknown members are named and skipped.
        {R"({"a": 5, "b": true, "zzz": "ignored"})", "5", "true", "v", {"c.p"}, {"zzz"}},
        {R"({"a": "\/slash", "b": "\u00e9"})", "/slash", "\xc3\xa9", "v", {"c.p"}, {}},
        {R"({"b": "only b"})", "/slash", "only b", "v", {"a", "c.p"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(path, c.file);
        app.loadFromConfig();
        std::string expected = "loading config file " + path + "...\n";
        for (const char* key : c.missing)
            expected += std::string("failed to read property \"") + key + "\" from config file\n";
        for (const char* key : c.unknown)
            expected += "config file " + path + ": no property " + key + "\n";
        EXPECT_EQ(out.take(), expected);
        EXPECT_EQ(a->get(), c.a);
        EXPECT_EQ(b->get(), c.b);
        EXPECT_EQ(cp->get(), c.cp);
        EXPECT_EQ(readFile(path), c.file);
    }
}

// The writer nests a dotted key below its first level; the reader must find it there, or
// a user's edit of such a setting would never load.
TEST_F(ConfigTest, DottedKeysAreReadWhereTheyAreWritten) {
    auto* rate = add("camera.rate", "30");
    auto* size = add("camera.size", "640");
    auto* deep = add("x.y.z", "1");
    const std::string path = dir / "in.json";
    setConfig(path);
    app.writeToConfig();
    writeFile(path, std::string(R"({"camera": {"rate": "60", "size": "800"}, )") +
                        R"("x": {"y": {"z": "2"}}})");
    app.loadFromConfig();
    EXPECT_EQ(out.take(),
              "writing config file " + path + "...\nloading config file " + path + "...\n");
    EXPECT_EQ(rate->get(), "60");
    EXPECT_EQ(size->get(), "800");
    EXPECT_EQ(deep->get(), "2");

    struct Case {
        const char* file;
        const char* rate;
        bool found;
        const char* unknown;
    };
    const Case cases[] = {
        // A top-level member of the whole key comes first; the other is no stranger.
        {R"({"camera": {"rate": "nested"}, "camera.rate": "flat"})", "flat", true, nullptr},
        {R"({"camera": {"rate": 5}})", "5", true, nullptr},
        // A text where an object should be, or an object without the member: not found.
        {R"({"camera": "text"})", "5", false, "camera"},
        {R"({"camera": {"size": "1"}})", "5", false, "camera.size"},
    };
    app.rootNode()->removeProperty(size);
    app.rootNode()->removeProperty(deep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(path, c.file);
        app.loadFromConfig();
        EXPECT_EQ(rate->get(), c.rate);
        EXPECT_EQ(out.take(),
                  "loading config file " + path + "...\n" +
                      (c.found ? ""
                               : "failed to read property \"camera.rate\" from "
                                 "config file\n") +
                      (c.unknown ? "config file " + path + ": no property " + c.unknown + "\n"
                                 : std::string()));
    }

    // A key with an empty level is never looked up below its first level: "a." is not "a".
    app.rootNode()->removeAllProperties();
    auto* odd = add("a.", "kept");
    writeFile(path, R"({"a": "member a"})");
    app.loadFromConfig();
    EXPECT_EQ(odd->get(), "kept");
}

TEST_F(ConfigTest, WrittenValuesReadBackUnchanged) {
    auto* text = add("text", "/path/with \"quotes\" and \\ and \t tab");
    auto* empty = add("empty", "");
    setConfig(dir / "round.json");
    app.writeToConfig();
    text->set("changed");
    empty->set("changed");
    app.loadFromConfig();
    EXPECT_EQ(text->get(), "/path/with \"quotes\" and \\ and \t tab");
    EXPECT_EQ(empty->get(), "");
}

TEST_F(ConfigTest, ReadErrorsPassThrough) {
    auto* a = add("a", "a0");
    const std::string path = dir / "bad.json";
    setConfig(path);

    writeFile(path, R"({"a": "new", "b": })");
    EXPECT_THROW(app.loadFromConfig(), json_parser_error);
    EXPECT_EQ(a->get(), "a0");  // the whole file is parsed before anything is set

    setConfig("");
    try {
        app.loadFromConfig();
        ADD_FAILURE() << "no error";
    } catch (const json_parser_error& e) {
        EXPECT_EQ(e.message(), "cannot open file");
    }

    // A value that does not convert stops the reading before anything changes.
    auto root = app.rootNode();
    root->removeAllProperties();
    auto* first = add("a", "old");
    root->addProperty("b", std::make_unique<Property<int>>(1));
    auto* last = add("c", "old");
    setConfig(path);
    writeFile(path, R"({"a": "new", "b": "not a number", "c": "new"})");
    try {
        app.loadFromConfig();
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        // The key, for a file of many settings.
        EXPECT_THAT(e.what(), StartsWith("property \"b\": cannot convert \"not a number\""));
    }
    EXPECT_EQ(first->get(), "old");
    EXPECT_EQ(last->get(), "old");
}

// A member that names no property (a misspelt key, a node that is not there) is named, one
// line each, so that a setting that never applies does not go unnoticed.
TEST_F(ConfigTest, UnknownMembersAreNamedOnceEach) {
    auto* a = add("a", "a0");
    add("cam.rate", "r0");
    const std::string path = dir / "in.json";
    setConfig(path);
    struct Case {
        const char* file;
        std::vector<const char*> unknown;
    };
    const Case cases[] = {
        {R"({"a": "1", "cam": {"rate": "2"}, "b": "x"})", {"b"}},
        {R"({"a": "1", "cam": {"rate": "2", "rat": "3"}})", {"cam.rat"}},
        // An array or an empty object is one member; an object is looked into.
        {R"({"a": "1", "cam": {"rate": "2"}, "list": [1, 2], "none": {}, "x": {"y": {"z": 1}}})",
         {"list", "none", "x.y.z"}},
        // Repeated: one line; a repeat of a known key, or a member shadowed by the flat
        // member of the same key, names a property.
        {R"({"a": "1", "a": "2", "b": "1", "b": "2", "cam.rate": "2", "cam": {"rate": "3"}})",
         {"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(path, c.file);
        app.loadFromConfig();
        std::string expected = "loading config file " + path + "...\n";
        for (const char* key : c.unknown)
            expected += "config file " + path + ": no property " + key + "\n";
        EXPECT_EQ(out.take(), expected);
        EXPECT_EQ(a->get(), "1");
    }
}

namespace {

// A root with a setting and counters: one of its own, one a child's that it publishes.
std::atomic<std::uint64_t> counter{3};
void addCounters(NodeBase& root) {
    root.removeAllProperties();
    root.removeAllNodes();
    root.addProperty("a", std::make_unique<Property<std::string>>("a0"));
    root.addProperty("count", std::make_unique<nb::ReadOnlyProperty>(counter, "a counter"));
    auto q = std::make_unique<NodeBase>();
    q->addProperty("dropped", std::make_unique<nb::ReadOnlyProperty>(counter, "a counter"));
    root.addNode("q", std::move(q));
    root.publishChildProperties("q", "q_");
}

}  // namespace

// Counters are no settings: a file never holds them, and one that does (an earlier version
// wrote them) loads, passing them over.
TEST(ConfigReadOnly, CountersAreNeverWrittenAndPassedOverWhenRead) {
    CoutCapture out;
    TempDir dir;
    const std::string path = dir / "settings.json";
    for (const Scope scope : {Scope::Root, Scope::Tree}) {
        SCOPED_TRACE(static_cast<int>(scope));
        Application app(0, nullptr, std::make_unique<NodeBase>(), path, scope);
        addCounters(*app.rootNode());
        app.writeToConfig();
        EXPECT_EQ(readFile(path), "{\n    \"a\": \"a0\"\n}\n");

        // The child's own path is a key of the whole tree only.
        writeFile(path, std::string(R"({"a": "a1", "count": "7", "q_dropped": "8")") +
                            (scope == Scope::Tree ? R"(, "q": {"dropped": "9"}})" : "}"));
        out.take();
        app.loadFromConfig();
        EXPECT_EQ(out.take(), "loading config file " + path + "...\n");
        EXPECT_EQ(app.rootNode()->properties().at("a")->valueBase()->toString(), "a1");
        EXPECT_EQ(counter.load(), 3u);
    }
}

namespace {

// A tree as a description makes it: nodes with settings, one of them published on the root.
struct Described {
    Described() : root(std::make_unique<NodeBase>()) {
        auto src = std::make_unique<NodeBase>();
        auto own = std::make_unique<Property<std::string>>("30");
        rate = own.get();
        src->addProperty("rate", std::move(own));
        src->addProperty("width", std::make_unique<Property<int>>(320));
        root->addNode("src", std::move(src));
        auto sink = std::make_unique<NodeBase>();
        sink->addProperty("label", std::make_unique<Property<std::string>>("line"));
        root->addNode("sink", std::move(sink));
        root->publishChildProperties("src", "src_", {"rate"});
    }
    std::unique_ptr<NodeBase> root;
    Property<std::string>* rate;
};

}  // namespace

// With the whole tree in scope the file holds every node's settings, nested by node, and
// gives them back; the command line still has the last word.
TEST(ConfigTreeScope, HoldsEveryNodesSettingsAndReadsThemBack) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    CoutCapture out;
    {
        Described tree;
        Application app(0, nullptr, std::move(tree.root), path, Scope::Tree);
    }
    // A published value is one setting, under the root's name for it.
    EXPECT_EQ(readFile(path),
              "{\n    \"src_rate\": \"30\",\n    \"sink\": {\n        \"label\": \"line\"\n    },\n"
              "    \"src\": {\n        \"width\": \"320\"\n    }\n}\n");
    out.take();

    const std::string missing =
        "failed to read property \"sink.label\" from config file\n"
        "failed to read property \"src.width\" from config file\n";
    struct Case {
        const char* file;
        std::vector<const char*> args;
        const char* rate;
        std::string lines;  // after "loading config file ..."
    };
    const Case cases[] = {
        {R"({"src": {"rate": "5"}})", {}, "5", missing},
        {R"({"src": {"rate": "5"}})", {"--src.rate", "7"}, "7", missing},
        {R"({"src_rate": "4", "src": {"rate": "5"}})", {}, "4", missing},
        {R"({"src_rate": "4", "sink": {"label": "x"}, "src": {"rat": "5", "width": "1"}})",
         {},
         "4",
         "config file " + path + ": no property src.rat\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(path, c.file);
        std::vector<const char*> argv{"host"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Described tree;
        Property<std::string>* rate = tree.rate;
        out.take();
        Application app(static_cast<int>(argv.size()), argv.data(), std::move(tree.root), path,
                        Scope::Tree);
        EXPECT_EQ(rate->get(), c.rate);
        EXPECT_EQ(out.take(), "load properties\nloading config file " + path + "...\n" + c.lines);
    }

    // A bad value names its dotted key.
    writeFile(path, R"({"src": {"width": "wide"}})");
    try {
        Application app(0, nullptr, Described().root, path, Scope::Tree);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(nb::startupErrorLine(e, path),
                    StartsWith("bad value in config file " + path +
                               ": property \"src.width\": cannot convert \"wide\""));
    }
}

TEST_F(ConfigTest, FailedWriteKeepsThePreviousFile) {
    // "a" with a text and "a.b" below it: JSON cannot hold both.
    add("a", "x");
    add("a.b", "y");
    for (bool existed : {true, false}) {
        SCOPED_TRACE(existed);
        const std::string path = dir / "settings.json";
        fs::remove(path);
        if (existed)
            writeFile(path, "previous content");
        setConfig(path);
        try {
            app.writeToConfig();
            ADD_FAILURE() << "no error";
        } catch (const json_parser_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": " + kUnrepresentable);
        }
        if (existed) {
            EXPECT_EQ(readFile(path), "previous content");
            EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
        } else {
            EXPECT_THAT(dir.entries(), ::testing::IsEmpty());
        }
    }
}

TEST_F(ConfigTest, KeysWithAnEmptyLevelAreRefusedWithoutTouchingTheFile) {
    const std::string path = dir / "settings.json";
    setConfig(path);
    for (const char* key : {".", "x.", ".x", "a..b"}) {
        SCOPED_TRACE(key);
        writeFile(path, "previous content");
        auto* property = add(key, "v");
        try {
            app.writeToConfig();
            ADD_FAILURE() << "no error";
        } catch (const json_parser_error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": " + kUnrepresentable);
        }
        EXPECT_EQ(readFile(path), "previous content");
        app.rootNode()->removeProperty(property);
    }
}

TEST_F(ConfigTest, UnwritablePlacesRaiseCannotOpenFile) {
    add("a", "1");
    fs::create_directory(dir / "subdir");
    for (const std::string& path : {std::string(), dir / "subdir", dir / "missing/settings.json"}) {
        SCOPED_TRACE(path);
        setConfig(path);
        try {
            app.writeToConfig();
            ADD_FAILURE() << "no error";
        } catch (const json_parser_error& e) {
            EXPECT_EQ(e.message(), "cannot open file");
            EXPECT_EQ(e.filename(), path);
        }
    }
    EXPECT_THAT(dir.entries(), ElementsAre("subdir"));
    EXPECT_TRUE(fs::is_empty(dir / "subdir"));
}

TEST_F(ConfigTest, ReadOnlyFileIsNotReplaced) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    add("a", "1");
    const std::string path = dir / "locked.json";
    writeFile(path, "previous content");
    fs::permissions(path, fs::perms::owner_read);
    setConfig(path);
    EXPECT_THROW(app.writeToConfig(), json_parser_error);
    EXPECT_EQ(readFile(path), "previous content");
    EXPECT_THAT(dir.entries(), ElementsAre("locked.json"));
}

TEST_F(ConfigTest, ReplacedFileKeepsItsPermissionsAndLinks) {
    add("a", "1");
    const std::string path = dir / "settings.json";
    writeFile(path, "old");
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(path, mode);
    fs::create_symlink(path, dir / "link.json");

    setConfig(dir / "link.json");
    app.writeToConfig();
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(readFile(path), "{\n    \"a\": \"1\"\n}\n");
    EXPECT_EQ(fs::status(path).permissions(), mode);
    EXPECT_THAT(dir.entries(), ElementsAre("link.json", "settings.json"));
}
