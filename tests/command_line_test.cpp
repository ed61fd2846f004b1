#include <cxxabi.h>
#include <stdlib.h>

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

#include <boost/property_tree/json_parser.hpp>

#include "nb/application.hpp"
#include "nb/node.hpp"
#include "nb/typed.hpp"

#include "support.hpp"

namespace fs = std::filesystem;
using nb::Application;
using nb::NodeBase;
using nb::Property;

namespace {

using test::readFile;
using test::thrownType;
using test::writeFile;

using test::CoutCapture;
using test::TempDir;

// A program's command line: "prog" followed by the given arguments.
class Args {
public:
    Args(std::initializer_list<std::string> args) : text_{"prog"} {
        text_.insert(text_.end(), args);
        for (const std::string& arg : text_)
            pointers_.push_back(arg.c_str());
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
        auto property = std::make_unique<Property<T>>(std::move(value));
        Property<T>* raw = property.get();
        node.addProperty(name, std::move(property));
        return raw;
    }

    std::unique_ptr<NodeBase> root;
    Property<int>* a;
    Property<std::string>* b;
    Property<std::string>* r;
    Property<std::string>* p;
    Property<std::string>* q;
};

}  // namespace

TEST(CommandLineDeathTest, HelpListsEveryOptionInWalkOrderAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed name: the child process re-runs this body and must use the same file.
    const std::string config = (fs::path(testing::TempDir()) / "nb_help_never_written.json");
    fs::remove(config);

    const Args full{"--c.p", "5", "--config", config, "--help"};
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
        "  --a arg\n"
        "  --b arg\n"
        "  --b\\.r arg\n"
        "  --c\\.p arg\n"
        "  --c\\.g\\.q arg\n"
        "\n$");
    // Help ends the process before any file is touched.
    EXPECT_FALSE(fs::exists(config));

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
        "\n$");
}

TEST(CommandLine, ValuesReachThePropertiesNamedByTheirPaths) {
    struct Case {
        Args args;
        int a;
        const char* b;
        const char* r;
        const char* p;
        const char* q;
    };
    const Case cases[] = {
        {{}, 1, "b0", "r0", "p0", "q0"},
        {{"--c.p=5"}, 1, "b0", "r0", "5", "q0"},
        {{"--c.p", "5"}, 1, "b0", "r0", "5", "q0"},
        {{"--b", ""}, 1, "", "r0", "p0", "q0"},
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

TEST(CommandLine, ErrorsPassThroughUnchanged) {
    struct Case {
        Args args;
        const char* type;
    };
    const Case cases[] = {
        {{"--bogus"}, "boost::wrapexcept<boost::program_options::unknown_option>"},
        {{"--help", "--bogus"}, "boost::wrapexcept<boost::program_options::unknown_option>"},
        {{"--a"}, "boost::wrapexcept<boost::program_options::invalid_command_line_syntax>"},
        // This Boost refuses an empty value after '='; --a "" is the way to give one.
        {{"--a="}, "boost::wrapexcept<boost::program_options::invalid_command_line_syntax>"},
        {{"--a", "1", "--a", "2"},
         "boost::wrapexcept<boost::program_options::multiple_occurrences>"},
        {{"--c", "1"}, "boost::wrapexcept<boost::program_options::ambiguous_option>"},
        {{"--a", "x"}, "std::invalid_argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CoutCapture out;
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
    Application app(args.argc(), args.argv(), std::move(tree.root), dir / "unused.json");

    EXPECT_EQ(app.configFile(), path);
    EXPECT_EQ(out.take(),
              "load properties\nconfig file not found\nwriting config file " + path + "...\n");
    EXPECT_EQ(readFile(path), "{\n    \"a\": \"1\",\n    \"b\": \"b0\"\n}\n");
    EXPECT_EQ(tree.b->get(), "from command line");
    EXPECT_FALSE(fs::exists(dir / "unused.json"));
}

TEST(CommandLine, CommandLineOverridesTheConfigFile) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    const std::string content = "{\"a\": \"3\", \"b\": \"from file\"}";
    writeFile(path, content);
    CoutCapture out;
    Tree tree;
    const Args args{"--b", "from command line"};
    Application app(args.argc(), args.argv(), std::move(tree.root), path);

    EXPECT_EQ(out.take(), "load properties\nloading config file " + path + "...\n");
    EXPECT_EQ(tree.a->get(), 3);
    EXPECT_EQ(tree.b->get(), "from command line");
    EXPECT_EQ(readFile(path), content);
}

TEST(CommandLine, ConfigPathNamingADirectoryFailsToWrite) {
    TempDir dir;
    CoutCapture out;
    try {
        Application app(0, nullptr, Tree().root, dir.str());
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::json_parser_error& e) {
        EXPECT_EQ(e.message(), "cannot open file");
        EXPECT_EQ(e.filename(), dir.str());
    }
    EXPECT_EQ(out.take(),
              "load properties\nconfig file not found\nwriting config file " + dir.str() + "...\n");
}

TEST(CommandLine, PublishedPropertyHasItsOwnOptionAndTheChildsOptionWins) {
    struct Case {
        Args args;
        const char* expected;
    };
    const Case cases[] = {
        {{"--c_p", "via link"}, "via link"},
        {{"--c.p", "direct"}, "direct"},
        {{"--c_p", "via link", "--c.p", "direct"}, "direct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CoutCapture out;
        Tree tree;
        tree.root->publishChildProperties("c", "c_");
        Application app(c.args.argc(), c.args.argv(), std::move(tree.root));
        EXPECT_EQ(tree.p->get(), c.expected);
    }
}
