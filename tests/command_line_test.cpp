/*
 * Constructs an Application with a command line over a small property tree and checks which
 * values, files, messages and errors result, since the constructor does all of the parsing. The
 * first tests state the results outright; later ones compare with a plain Boost parse of the same
 * arguments, built from the helpers in oneDescription. A tree is moved into the application, so
 * tests keep raw property pointers and read them while the application lives. Help ends the
 * process and is therefore tested in a child process.
 */
#include <cxxabi.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "nb/application.hpp"
#include "nb/node.hpp"
#include "nb/stats.hpp"
#include "nb/timing.hpp"
#include "nb/typed.hpp"

#include "command_line_reference.hpp"
#include "support.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;
using nb::Application;
using nb::NodeBase;
using nb::Property;

namespace {

using oneDescription::valuesOf;
using test::readFile;
using test::thrownType;
using test::writeFile;

using test::CoutCapture;
using test::TempDir;

// A program's command line: "prog" followed by the given arguments.
class Args {
public:
    // All strings are stored before the first pointer is taken, since a growing vector moves its
    // strings. The pointers refer to this object's own strings, which is why the cases below build
    // each Args in place.
    Args(std::initializer_list<std::string> args) : text_{"prog"} {
        text_.insert(text_.end(), args);
        for (const std::string& arg : text_)
            pointers_.push_back(arg.c_str());
        // Closes the array with a null pointer, as main() gets it; argc() doesn't count it.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text_.size()); }
    const char* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<const char*> pointers_;
};

// root { a:int, b:string, node b { r }, node c { p, node g { q } } }
struct Tree {
    // The pointers returned by add() stay valid when root is moved elsewhere, because the move
    // hands over the nodes without copying them. Each default value is the property's name
    // followed by 0, except for the number a.
    Tree() : root(std::make_unique<NodeBase>()) {
        a = add<int>(*root, "a", 1);
        b = add<std::string>(*root, "b", "b0");
        auto nodeB = std::make_unique<NodeBase>();
        r = add<std::string>(*nodeB, "r", "r0");
        auto nodeC = std::make_unique<NodeBase>();
        p = add<std::string>(*nodeC, "p", "p0");
        auto nodeG = std::make_unique<NodeBase>();
        q = add<std::string>(*nodeG, "q", "q0");
        nodeC->addNode("g", std::move(nodeG));
        // Added out of order: the walk goes by name.
        root->addNode("c", std::move(nodeC));
        root->addNode("b", std::move(nodeB));
    }
    template <typename T>
    static Property<T>* add(NodeBase& node, const std::string& name, T value) {
        // The raw pointer is taken before addProperty() receives ownership, since the unique_ptr
        // is empty afterwards.
        auto property = std::make_unique<Property<T>>(std::move(value));
        Property<T>* raw = property.get();
        node.addProperty(name, std::move(property));
        return raw;
    }

    // Null once a test has moved it into an Application. The pointers below then live as long as
    // that application's tree.
    std::unique_ptr<NodeBase> root;
    Property<int>* a;
    Property<std::string>* b;
    Property<std::string>* r;
    Property<std::string>* p;
    Property<std::string>* q;
};

}  // namespace

TEST(CommandLineDeathTest, HelpListsEveryOptionInWalkOrderAndExits) {
    // In this style the child process starts the test program again and runs this body up to the
    // death test, instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed name: the child process re-runs this body and must use the same file.
    const std::string config = (fs::path(testing::TempDir()) / "nb_help_never_written.json");
    // Removes a file left by an earlier run, so that the check at the end can only fail because of
    // this one.
    fs::remove(config);

    // The other options are valid but without effect: the expected text still shows p0 as the
    // default of c.p, and the config file isn't written.
    const Args full{"--c.p", "5", "--config", config, "--help"};
    // A death test matches only the child's stderr, hence the redirected cout. The anchors ^ and $
    // make the pattern cover the whole output. The options follow the walk: a node's properties by
    // name, then its children, so b.r comes after b and c.g.q after c.p.
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            Tree tree;
            Application app(full.argc(), full.argv(), std::move(tree.root));
        },
        ::testing::ExitedWithCode(0),
        "^load properties\n"
        "  --help                produce help message\n"
        "  --config arg\n"
        "  --stats arg           a table of every port every arg seconds \\(default 1\\)\n"
        "  --stats-json arg      append the figures to the file arg as JSON lines\n"
        "  --latency             measure how old messages are when they arrive\n"
        "  --a int               \\(default 1\\)\n"
        "  --b std::string       \\(default b0\\)\n"
        "  --b\\.r std::string     \\(default r0\\)\n"
        "  --c\\.p std::string     \\(default p0\\)\n"
        "  --c\\.g\\.q std::string   \\(default q0\\)\n"
        "\n$");
    // Help ends the process before any file is touched.
    EXPECT_FALSE(fs::exists(config));

    // A tree without properties still offers the application's own options.
    const Args help{"--help"};
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            Application app(help.argc(), help.argv(), std::make_unique<NodeBase>());
        },
        ::testing::ExitedWithCode(0),
        "^load properties\n"
        "  --help                produce help message\n"
        "  --config arg\n"
        "  --stats arg           a table of every port every arg seconds \\(default 1\\)\n"
        "  --stats-json arg      append the figures to the file arg as JSON lines\n"
        "  --latency             measure how old messages are when they arrive\n"
        "\n$");
}

// The last five fields are the values expected of all properties, so a case also shows that
// options not given leave their defaults alone.
TEST(CommandLine, ValuesReachThePropertiesNamedByTheirPaths) {
    struct Case {
        Args args;
        int a;
        const char* b;
        const char* r;
        const char* p;
        const char* q;
    };
    // Only the first '=' separates name and value: "--b==" gives b the text "=", while "--b="
    // gives it the empty text. "--c.g=" is short for "--c.g.q=", as no other option begins with
    // c.g.
    const Case cases[] = {
        {{}, 1, "b0", "r0", "p0", "q0"},
        {{"--c.p=5"}, 1, "b0", "r0", "5", "q0"},
        {{"--c.p", "5"}, 1, "b0", "r0", "5", "q0"},
        {{"--b", ""}, 1, "", "r0", "p0", "q0"},
        // Nothing after '=' is the empty text, as with a separate empty argument.
        {{"--b="}, 1, "", "r0", "p0", "q0"},
        {{"--c.p=", "--b", "x"}, 1, "x", "r0", "", "q0"},
        {{"--c.g=", "--b=="}, 1, "=", "r0", "p0", ""},
        {{"--a", "7", "--b.r", "x y", "--c.g.q", "deep"}, 7, "b0", "x y", "p0", "deep"},
        // A prefix that fits one option only is taken for it.
        {{"--c.g", "z"}, 1, "b0", "r0", "p0", "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + c.p + c.q);
        CoutCapture out;
        Tree tree;
        Application app(c.args.argc(), c.args.argv(), std::move(tree.root));
        EXPECT_EQ(out.take(), "load properties\n");
        EXPECT_EQ(tree.a->get(), c.a);
        EXPECT_EQ(tree.b->get(), c.b);
        EXPECT_EQ(tree.r->get(), c.r);
        EXPECT_EQ(tree.p->get(), c.p);
        EXPECT_EQ(tree.q->get(), c.q);
    }
}

// Compares exact types, not base classes: parse errors arrive as Boost throws them, wrapped in
// boost::wrapexcept, and a value that can't be converted arrives as std::invalid_argument.
TEST(CommandLine, ErrorsPassThroughUnchanged) {
    struct Case {
        Args args;
        const char* type;
    };
    // "--help" beside an unknown option fails instead of printing help, so the whole line is
    // parsed before help is acted on. "--c" is ambiguous because both c.p and c.g.q begin with it.
    // In "--a=", "--b" the first option has its empty value and the second is the one that lacks a
    // value.
    const Case cases[] = {
        {{"--bogus"}, "boost::wrapexcept<boost::program_options::unknown_option>"},
        {{"--help", "--bogus"}, "boost::wrapexcept<boost::program_options::unknown_option>"},
        {{"--a"}, "boost::wrapexcept<boost::program_options::invalid_command_line_syntax>"},
        {{"--a=", "--b"}, "boost::wrapexcept<boost::program_options::invalid_command_line_syntax>"},
        {{"--="}, "boost::wrapexcept<boost::program_options::invalid_command_line_syntax>"},
        {{"--a", "1", "--a", "2"},
         "boost::wrapexcept<boost::program_options::multiple_occurrences>"},
        {{"--c", "1"}, "boost::wrapexcept<boost::program_options::ambiguous_option>"},
        {{"--a", "x"}, "std::invalid_argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CoutCapture out;
        // Tree() is a temporary, so its root is moved from without std::move. If the constructor
        // threw nothing, the name returned would not match the expected type.
        EXPECT_EQ(thrownType([&] { Application(c.args.argc(), c.args.argv(), Tree().root); }),
                  c.type);
        EXPECT_EQ(out.take(), "load properties\n");
    }
}

TEST(CommandLine, MissingConfigFileIsWrittenBeforeTheCommandLineApplies) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    CoutCapture out;
    Tree tree;
    // --conf: an abbreviation of --config.
    const Args args{"--b", "from command line", "--conf", path};
    // The last argument is the default config path. The path from the command line replaces it, so
    // unused.json must never appear.
    Application app(args.argc(), args.argv(), std::move(tree.root), dir / "unused.json");

    EXPECT_EQ(app.configFile(), path);
    EXPECT_EQ(out.take(),
              "load properties\nconfig file not found\nwriting config file " + path + "...\n");
    // The file holds b0 although the command line sets b: it is written from the defaults first.
    // Only the root's own properties are in it, with the number a as text.
    EXPECT_EQ(readFile(path), "{\n    \"a\": \"1\",\n    \"b\": \"b0\"\n}\n");
    EXPECT_EQ(tree.b->get(), "from command line");
    EXPECT_FALSE(fs::exists(dir / "unused.json"));
}

TEST(CommandLine, CommandLineOverridesTheConfigFile) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    // Both properties are in the file but only b is on the command line, so a shows that the file
    // was read and b shows which source wins.
    const std::string content = "{\"a\": \"3\", \"b\": \"from file\"}";
    writeFile(path, content);
    CoutCapture out;
    Tree tree;
    const Args args{"--b", "from command line"};
    Application app(args.argc(), args.argv(), std::move(tree.root), path);

    EXPECT_EQ(out.take(), "load properties\nloading config file " + path + "...\n");
    EXPECT_EQ(tree.a->get(), 3);
    EXPECT_EQ(tree.b->get(), "from command line");
    // Loading leaves the file as it was; the overriding value isn't written back.
    EXPECT_EQ(readFile(path), content);
}

TEST(CommandLine, ConfigPathNamingADirectoryFailsToWrite) {
    TempDir dir;
    CoutCapture out;
    // Written as try and catch because the test needs the message and the file name that the Boost
    // exception carries.
    try {
        Application app(0, nullptr, Tree().root, dir.str());
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::json_parser_error& e) {
        EXPECT_EQ(e.message(), "cannot open file");
        EXPECT_EQ(e.filename(), dir.str());
    }
    // A directory counts as a missing config file, so the application announces the write and only
    // then fails to open the path.
    EXPECT_EQ(out.take(),
              "load properties\nconfig file not found\nwriting config file " + dir.str() + "...\n");
}

TEST(CommandLine, PublishedPropertyHasItsOwnOptionAndTheChildsOptionWins) {
    struct Case {
        Args args;
        const char* expected;
    };
    // The link c_p belongs to the root, and the walk visits a node's own properties before its
    // children. With both options given, c.p is therefore set last and its value stays.
    const Case cases[] = {
        {{"--c_p", "via link"}, "via link"},
        {{"--c.p", "direct"}, "direct"},
        {{"--c_p", "via link", "--c.p", "direct"}, "direct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CoutCapture out;
        Tree tree;
        // Publishing has to come before the constructor, which makes the options from the
        // properties it finds.
        tree.root->publishChildProperties("c", "c_");
        Application app(c.args.argc(), c.args.argv(), std::move(tree.root));
        EXPECT_EQ(tree.p->get(), c.expected);
    }
}

namespace {

namespace po = boost::program_options;

std::unique_ptr<Property<std::string>> text(const std::string& value) {
    return std::make_unique<Property<std::string>>(value);
}

// Names that overlap in every way the parser cares about: prefixes of each other and of
// "config", a name that starts with '-', a child published under its own path (the same
// option name twice) and one published under other names.
std::unique_ptr<NodeBase> overlappingTree() {
    // The loop variable is a std::string, not a const char*, so that name + "0" joins text. The
    // property ab gets the value ab0, which shows in a failure where a value belongs.
    auto root = std::make_unique<NodeBase>();
    for (const std::string name : {"a", "ab", "b", "conf", "-x"})
        root->addProperty(name, text(name + "0"));
    // The only number in this tree, needed for the cases in which a value can't be converted.
    root->addProperty("num", std::make_unique<Property<int>>(7));
    auto c = std::make_unique<NodeBase>();
    c->addProperty("p", text("p0"));
    c->addProperty("q", text("q0"));
    auto g = std::make_unique<NodeBase>();
    g->addProperty("r", text("r0"));
    c->addNode("g", std::move(g));
    auto d = std::make_unique<NodeBase>();
    d->addProperty("v1", text("v10"));
    d->addProperty("v2", text("v20"));
    root->addNode("c", std::move(c));
    root->addNode("d", std::move(d));
    // With the prefix "c." the root's links are called c.p and c.q, exactly the paths of the
    // child's own properties. The prefix "d_" below gives d_v1 and d_v2, different from d.v1 and
    // d.v2.
    root->publishChildProperties("c", "c.");
    root->publishChildProperties("d", "d_");
    return root;
}

// Names that Boost does not read as one plain long name: a trailing '*' matches every
// name it begins, a comma separates names (a one-letter last one is a short name).
std::unique_ptr<NodeBase> irregularTree() {
    // The tree also has ordinary names, some beginning with one another, so a case can mix both
    // kinds on one command line.
    auto root = std::make_unique<NodeBase>();
    for (const std::string name : {"w*", "k,z", "m,n2", "a", "ab", "n"})
        root->addProperty(name, text(name + "0"));
    auto c = std::make_unique<NodeBase>();
    c->addProperty("p", text("p0"));
    root->addNode("c", std::move(c));
    return root;
}

// The type and text of what `f` throws, else what it returns.
template <typename F>
std::string outcome(F&& f) {
    // Turns an error into text, so success and failure can be compared with one string comparison.
    // Exceptions not derived from std::exception pass through.
    try {
        return f();
    } catch (const std::exception& e) {
        // The bare throw rethrows the exception being handled, so this lambda may only be called
        // from within the catch block. It gives thrownType the original exception, not a copy cut
        // down to its base class.
        return thrownType([&] { throw; }) + ": " + e.what();
    }
}

// What the application must do with a command line: what one Boost parse with every
// option in one description does (as loadProperties did before it offered each parse only
// the options that can match), with two deliberate changes: each option name is there
// once, and "--NAME=" is read as "--NAME" followed by "".
namespace reference {

// The text expected of --help: the application's first line, the description as Boost prints it
// and the empty line that std::endl adds.
std::string help(NodeBase& root) {
    po::options_description options;
    oneDescription::describe(root, options, oneDescription::Names::Once);
    std::ostringstream out;
    out << options << std::endl;
    return "load properties\n" + out.str();
}

// Sets the tree's properties from `args` (no config file is read); returns the config
// text and every property's value, or the error.
std::string load(NodeBase& root, const Args& args) {
    // The options are described from the same tree that gets the values, so the caller passes a
    // fresh tree for each command line.
    po::options_description options;
    oneDescription::describe(root, options, oneDescription::Names::Once);
    // The range ends at argc and leaves out the closing null pointer. Empty values must be split
    // off before the parse, so that "--ab=" reaches Boost as "--ab" and "".
    const std::vector<std::string> text =
        oneDescription::splitEmptyValues({args.argv(), args.argv() + args.argc()});
    return outcome([&] {
        const po::variables_map values = oneDescription::parse(text, options);
        // Checked after the whole parse, so an error elsewhere on the line comes before help.
        if (values.count("help") != 0)
            return std::string("help");
        const std::string config =
            values.count("config") != 0 ? values["config"].as<std::string>() : "";
        // Values are set in walk order, not in the order of the command line. A refused value
        // throws here, and outcome() then returns the error in place of the values.
        oneDescription::apply(root, values);
        return "config " + config + "\n" + valuesOf(root);
    });
}

}  // namespace reference

std::string loadThroughApplication(std::unique_ptr<NodeBase> root, const Args& args) {
    // Keeps the application's messages out of the test log; only the returned text is compared.
    CoutCapture out;
    return outcome([&] {
        // The constructor has done the parsing by the next line, and the values are read before
        // app and its tree go away. The text has the same form as that of reference::load.
        Application app(args.argc(), args.argv(), std::move(root));
        return "config " + app.configFile() + "\n" + valuesOf(*app.rootNode());
    });
}

// Puts a backslash before each character with a meaning in a regular expression: "--c.p (default
// p0)" becomes "--c\.p \(default p0\)". Without it, the brackets of the help text would form a
// group and not match themselves.
std::string escapeRegex(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

TEST(CommandLine, ParsesAsOneBoostParseWithEveryOption) {
    TempDir dir;
    const std::string config = dir / "chosen.json";
    struct Case {
        // A function that builds the tree, not a tree, because each case needs two equal fresh
        // ones: loading changes the values, and one goes to the reference, the other to the
        // application.
        std::unique_ptr<NodeBase> (*tree)();
        Args args;
    };
    // No case is a valid request for help, since the application would then end the test process;
    // "--help" appears only together with an error. The full name "--conf" is taken for the
    // property although "config" also begins with it, whereas "--con" fits both and is ambiguous.
    const Case cases[] = {
        {overlappingTree, {}},
        {overlappingTree, {"--a", "1", "--ab", "2", "--b=3"}},
        {overlappingTree, {"--abc", "3"}},   // unknown
        {overlappingTree, {"--c", "1"}},     // ambiguous
        {overlappingTree, {"--d_", "1"}},    // ambiguous
        {overlappingTree, {"--con", "1"}},   // ambiguous with "config"
        {overlappingTree, {"--conf", "1"}},  // the property, not "config"
        {overlappingTree, {"--confi", config, "--c.g", "z"}},
        {overlappingTree, {"--c.p", "5"}},  // the child and its published twin
        {overlappingTree, {"--c.p", "5", "--c.q=6", "--d_v1", "7", "--d.v1", "8"}},
        {overlappingTree, {"--c.p", "5", "--c.p", "6"}},
        {overlappingTree, {"--a", "1", "--b", "2", "--a=3"}},
        {overlappingTree, {"--a", "1", "--a", "2", "--bogus"}},  // parse error before store
        {overlappingTree, {"--help", "--help"}},
        {overlappingTree, {"--help=1"}},
        {overlappingTree, {"--he", "--bogus"}},
        {overlappingTree, {"--a"}},         // missing value
        {overlappingTree, {"--a", "--b"}},  // an option's name is taken as the value
        {overlappingTree, {"--a", "--b=1"}},
        {overlappingTree, {"--b", "-x"}},  // but not when it names an option
        {overlappingTree, {"-x", "1", "--b", "2"}},
        {overlappingTree, {"-x1"}},
        {overlappingTree, {"-q", "1"}},
        {overlappingTree, {"-", "--b", "2", "free"}},
        {overlappingTree, {"--", "--a", "1"}},
        {overlappingTree, {"--a", "--", "--b", "2"}},
        {overlappingTree, {"--=x"}},
        {overlappingTree, {"--num", "x"}},
        {overlappingTree, {"--nu", "x", "--bogus"}},
        {overlappingTree, {"--b", "1", "--nu", "x"}},
        {overlappingTree, {"--ab=", "--a", "1"}},
        {irregularTree, {"--wx", "1", "--c.p", "2"}},
        {irregularTree, {"--w", "1"}},
        {irregularTree, {"--k", "1", "-z", "2"}},
        {irregularTree, {"-z1", "--n2", "3"}},
        {irregularTree, {"--m", "1"}},
        {irregularTree, {"--a", "1", "--a", "2"}},
        {irregularTree, {"--ab", "1", "--n", "2"}},
        {irregularTree, {"--c", "1", "--k,z", "2"}},
    };
    for (const Case& c : cases) {
        // Collects the arguments without the program's name, so a failure shows the command line
        // at fault.
        std::string line;
        for (int i = 1; i < c.args.argc(); ++i)
            line += std::string(" ") + c.args.argv()[i];
        SCOPED_TRACE(line);
        std::unique_ptr<NodeBase> expectedTree = c.tree();
        const std::string expected = reference::load(*expectedTree, c.args);
        // The reference reads no config file, so the application must find none either. It then
        // writes one from the current values, which changes no property.
        fs::remove(config);
        EXPECT_EQ(loadThroughApplication(c.tree(), c.args), expected);
    }
}

TEST(CommandLineDeathTest, HelpListsEachOptionOnceAsOneBoostDescription) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An abbreviation of --help has the same effect, and the valid option beside it doesn't change
    // the defaults shown.
    const Args help{"--hel", "--c.p", "1"};
    const std::string expected = reference::help(*overlappingTree());
    // The child's "c.p" and the root's link of that name make one option.
    const std::size_t first = expected.find("  --c.p std::string");
    EXPECT_NE(first, std::string::npos) << expected;
    // Searching again from one position after the first hit finds nothing, so the reference text
    // itself lists the option once. The application's output is then held to that text.
    EXPECT_EQ(expected.find("  --c.p std::string", first + 1), std::string::npos) << expected;
    // The reference text is data, not a pattern, so it is escaped before it is anchored at both
    // ends.
    EXPECT_EXIT(
        {
            std::cout.rdbuf(std::cerr.rdbuf());
            Application app(help.argc(), help.argv(), overlappingTree());
        },
        ::testing::ExitedWithCode(0), "^" + escapeRegex(expected) + "$");
}

TEST(CommandLine, BadValueNamesTheOptionAbbreviatedOrNot) {
    // Takes the converter's own message, so the test depends on the text added in front of it and
    // not on its wording.
    std::string conversion;
    try {
        nb::fromString<int>("fast");
    } catch (const std::invalid_argument& e) {
        conversion = e.what();
    }
    // The abbreviations must be reported with the full name: "--source.r=fast" also gives "bad
    // value for --source.rate: ".
    for (const Args& args :
         {Args{"--source.rate", "fast"}, Args{"--source.ra", "fast"}, Args{"--source.r=fast"}}) {
        auto root = std::make_unique<NodeBase>();
        auto source = std::make_unique<NodeBase>();
        source->addProperty("rate", std::make_unique<Property<int>>(30));
        root->addNode("source", std::move(source));
        CoutCapture out;
        try {
            Application app(args.argc(), args.argv(), std::move(root));
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "bad value for --source.rate: " + conversion);
        }
    }
}

// These options set statsOptions() and the latency tracing of the tree and are no properties. The
// first half checks accepted values, the second the messages of refused ones.
TEST(CommandLine, StatisticsOptionsBelongToTheHost) {
    struct Case {
        Args args;
        bool table;
        double interval;
        const char* jsonFile;
        bool latency;
        int a;  // a property given beside them still gets its value
    };
    // The interval stays 1 when --stats has no number, and it is 1 even when the table is off. In
    // "--stats", "--a", "4" the next argument is an option, so --stats gets no value and a still
    // becomes 4.
    const Case cases[] = {
        {{}, false, 1, "", false, 1},
        {{"--stats"}, true, 1, "", false, 1},
        {{"--stats", "2.5", "--a", "3"}, true, 2.5, "", false, 3},
        {{"--stats=0.25"}, true, 0.25, "", false, 1},
        // Without a number, what follows is not taken as one.
        {{"--stats", "--a", "4"}, true, 1, "", false, 4},
        {{"--a", "5", "--stats"}, true, 1, "", false, 5},
        {{"--latency", "--stats-json", "s.jsonl"}, false, 1, "s.jsonl", true, 1},
        {{"--stats-json=s.jsonl", "--stats", "3", "--latency"}, true, 3, "s.jsonl", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.interval) + c.jsonFile);
        CoutCapture out;
        Tree tree;
        // tree.root is null after the move, so the root is kept as a raw pointer for the latency
        // check.
        NodeBase* root = tree.root.get();
        Application app(c.args.argc(), c.args.argv(), std::move(tree.root));
        EXPECT_EQ(app.statsOptions().table, c.table);
        EXPECT_EQ(app.statsOptions().intervalSeconds, c.interval);
        EXPECT_EQ(app.statsOptions().jsonFile, c.jsonFile);
        EXPECT_EQ(nb::latencyTracing(*root), c.latency);
        EXPECT_EQ(tree.a->get(), c.a);
    }

    const std::string seconds = " (seconds between tables, more than 0 and at most 1000000)";
    struct Error {
        Args args;
        std::string what;
    };
    // Zero is outside the range and 1000000 is its upper end, so 1e7 and inf are refused. A number
    // must be the whole text, which rules out "2s". An empty value after '=' is an error, unlike
    // "--stats" with no value at all. The last two messages are Boost's own.
    const Error errors[] = {
        {{"--stats", "0"}, "bad value for --stats: \"0\"" + seconds},
        {{"--stats", "-1"}, "bad value for --stats: \"-1\"" + seconds},
        {{"--stats", "fast"}, "bad value for --stats: \"fast\"" + seconds},
        {{"--stats", "2s"}, "bad value for --stats: \"2s\"" + seconds},
        {{"--stats="}, "bad value for --stats: \"\"" + seconds},
        {{"--stats", "inf"}, "bad value for --stats: \"inf\"" + seconds},
        {{"--stats", "1e7"}, "bad value for --stats: \"1e7\"" + seconds},
        {{"--stats-json="}, "bad value for --stats-json: \"\" (a file name)"},
        {{"--stats-json"}, "the required argument for option '--stats-json' is missing"},
        {{"--latency=1"}, "option '--latency' does not take any arguments"},
    };
    TempDir dir;
    const std::string config = dir / "never.json";
    for (const Error& e : errors) {
        SCOPED_TRACE(e.what);
        CoutCapture out;
        try {
            // Refused before the config file is touched.
            Application app(e.args.argc(), e.args.argv(), Tree().root, config);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), e.what);
        }
        // A bad option must not leave a new config file behind.
        EXPECT_FALSE(std::filesystem::exists(config));
    }
}

TEST(CommandLine, OneOptionForPropertiesOfTheSamePath) {
    // The published link and its target hold one value: it is set once.
    Tree linked;
    int changes = 0;
    // Registered before the application is built, so it counts each change the constructor makes.
    // Setting the value through both the link and its target could be noticed here.
    linked.p->onValueChanged([&changes] { ++changes; });
    linked.root->publishChildProperties("c", "c.");
    const Args args{"--c.p", "5"};
    {
        CoutCapture out;
        // The application owns the tree: read it while the application lives.
        Application app(args.argc(), args.argv(), std::move(linked.root));
        EXPECT_EQ(linked.p->get(), "5");
        EXPECT_EQ(changes, 1);
    }

    // A root property that happens to have a child property's path is set too.
    Tree twin;
    // Unlike the link above, this is a separate property with its own value whose name merely
    // contains a dot. One option must reach both, so both are checked.
    Property<std::string>* rootP = Tree::add<std::string>(*twin.root, "c.p", "root p");
    {
        CoutCapture out;
        Application app(args.argc(), args.argv(), std::move(twin.root));
        EXPECT_EQ(twin.p->get(), "5");
        EXPECT_EQ(rootP->get(), "5");
    }
}

TEST(CommandLine, OptionTextHoldingBoostsPlaceholdersIsShownNotExpanded) {
    // Boost alone never finishes these messages (or turns "%prefix%" into "--").
    test::Watchdog watchdog("messages of options with placeholders", std::chrono::seconds(30));
    struct Case {
        Args args;
        const char* what;
    };
    // Where two percent signs enclose one of Boost's placeholder names, the message shows a
    // question mark for each of them; the lone sign in "--x%y" stays. The cases cover unknown,
    // repeated and incomplete options, since each kind of message is put together from different
    // parts.
    const Case cases[] = {
        {{"--x%canonical_option%"}, "unrecognised option '--x?canonical_option?'"},
        {{"--x%original_token%=1"}, "unrecognised option '--x?original_token?=1'"},
        {{"--a", "1", "--x%prefix%"}, "unrecognised option '--x?prefix?'"},
        {{"--x%y"}, "unrecognised option '--x%y'"},
        {{"--p%option%", "1", "--p%option%=2"},
         "option '--p?option?' cannot be specified more than once"},
        {{"--p%option%"}, "the required argument for option '--p?option?' is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        // Adds a known option whose own name holds a placeholder. The messages for a repeated
        // option and for a missing value can only arise with an option that exists.
        Tree::add<std::string>(*tree.root, "p%option%", "");
        CoutCapture out;
        try {
            Application app(c.args.argc(), c.args.argv(), std::move(tree.root));
            ADD_FAILURE() << "no error";
        } catch (const po::error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
    }
}
