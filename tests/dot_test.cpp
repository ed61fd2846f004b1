// The tree as Graphviz DOT: escaping of every name and value, clusters nested as the tree,
// one edge per joint, and Graphviz's own `dot` drawing the result without a complaint.
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

// Builds small node trees, has nb::writeDot turn them into text and checks that text by string
// search. Two of the tests also pass the text to the real Graphviz program through render and
// demand exit status 0 and no messages. idOf and clusterDepths recover node ids and nesting from
// the text, so they depend on its layout: one statement per line, indented with spaces. The
// helpers share no state, and each test builds its own tree.
std::string dotOf(const nb::NodeBase& node) {
    std::ostringstream out;
    nb::writeDot(out, node);
    return out.str();
}

/// The full path of `dot` on PATH, or "".
std::string findDot() {
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory, as in a shell: "/usr/bin::/opt" tries
        // /usr/bin/dot, ./dot and /opt/dot in that order.
        const std::string candidate = (dir.empty() ? "." : dir) + "/dot";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

/// What `dot -Tsvg` makes of `text`: the exit status, its messages and the picture.
struct Rendering {
    // Stays -1 when dot was not found. render also sets -1 when the command did not exit normally,
    // so a check against 0 fails in both cases.
    int status = -1;
    std::string errors;
    std::string svg;
};

Rendering render(const std::string& text) {
    const std::string dot = findDot();
    if (dot.empty()) {
        ADD_FAILURE() << "Graphviz's dot is not on PATH: install graphviz (scripts/install-deps)";
        return {};
    }
    test::Watchdog watchdog("dot -Tsvg", std::chrono::seconds(60));
    test::TempDir dir;
    test::writeFile(dir / "in.dot", text);
    // The quotes keep a path with spaces in one piece. The messages go to a file of their own, so
    // that a test can require them to be empty.
    const std::string command = "'" + dot + "' -Tsvg '" + (dir / "in.dot") + "' -o '" +
                                (dir / "out.svg") + "' 2> '" + (dir / "errors.txt") + "'";
    Rendering result;
    const int rc = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: on Linux an exit with 1 arrives as 256.
    // WEXITSTATUS has a meaning only after WIFEXITED has said yes.
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    result.errors = test::readFile(dir / "errors.txt");
    result.svg = test::readFile(dir / "out.svg");
    return result;
}

/// The id of the first DOT node from `from` on whose label starts with `label`, or "".
std::string idOf(const std::string& dot, const std::string& label, std::size_t from = 0) {
    // The closing quote is left out, which makes this a prefix match. The label must be given in
    // its escaped form.
    const auto at = dot.find("label=\"" + label, from);
    if (at == std::string::npos)
        return "";
    // Goes back to the start of the line, skips the indentation and takes the text up to the next
    // space, so a line "  n7 [label=..." yields "n7". On the first line rfind finds nothing, and
    // npos + 1 wraps to 0.
    const auto begin = dot.find_first_not_of(' ', dot.rfind('\n', at) + 1);
    return dot.substr(begin, dot.find(' ', begin) - begin);
}

/// The brace depth at which each cluster label stands: label text -> depth.
std::map<std::string, int> clusterDepths(const std::string& dot) {
    std::map<std::string, int> depths;
    std::istringstream lines(dot);
    int depth = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line that is empty or all spaces would make substr throw std::out_of_range, so the DOT
        // text must hold no such line.
        const auto text = line.substr(line.find_first_not_of(' '));
        if (text.size() > 2 && text.compare(text.size() - 2, 2, " {") == 0) {
            ++depth;
        } else if (text == "}") {
            --depth;
        } else if (text.rfind("label=\"", 0) == 0) {
            // 7 is the length of the leading label=" and 9 adds the closing quote and semicolon:
            // label="a"; has 10 characters and leaves 1. Labels of DOT nodes do not match, as
            // their lines begin with the id. Of two clusters with the same label the later one's
            // depth wins.
            depths[text.substr(7, text.size() - 9)] = depth;
        }
    }
    EXPECT_EQ(depth, 0) << "unbalanced braces:\n" << dot;
    return depths;
}

TEST(WriteDot, EscapesEveryNameAndValue) {
    // Record labels give braces, bars, angle brackets and spaces a meaning, so these need a
    // backslash there but not in a plain label. Quotes, backslashes and bad bytes come out alike
    // in both.
    struct Case {
        std::string raw;
        std::string inRecord;  // as a field of a record label
        std::string inLabel;   // as a plain label
    };
    const std::vector<Case> cases = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"{x}|<y>", "\\{x\\}\\|\\<y\\>", "{x}|<y>"},
        {" two  spaces ", "\\ two\\ \\ spaces\\ ", " two  spaces "},
        {"line\nbreak", "line\\nbreak", "line\\nbreak"},
        {"\\N\\l\\G", "\\\\N\\\\l\\\\G", "\\\\N\\\\l\\\\G"},  // no label escapes formed
        {"tab\tcr\r", "tab\\\\x09cr\\\\x0d", "tab\\\\x09cr\\\\x0d"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9\\ \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"bad\xff", "bad\\\\xff", "bad\\\\xff"},
        {"cut\xc3", "cut\\\\xc3", "cut\\\\xc3"},
        {"surrogate\xed\xa0\x80", "surrogate\\\\xed\\\\xa0\\\\x80",
         "surrogate\\\\xed\\\\xa0\\\\x80"},
        {"overlong\xc0\xaf", "overlong\\\\xc0\\\\xaf", "overlong\\\\xc0\\\\xaf"},
    };
    nb::NodeBase root;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        nb::NodeBase node;
        node.addNode(c.raw, std::make_unique<nb::NodeBase>());
        // node() takes dots as path separators, as "b.c" in the next test shows, so no raw text in
        // the table may contain a dot.
        node.node(c.raw)->addProperty("p", test::textProperty(c.raw));
        node.node(c.raw)->addOutput(c.raw, std::make_unique<test::Output>(c.raw));
        const std::string dot = dotOf(node);
        EXPECT_NE(dot.find("label=\"" + c.inLabel + "\";"), std::string::npos) << dot;
        EXPECT_NE(dot.find("label=\"p\\ =\\ " + c.inRecord + "\""), std::string::npos) << dot;
        // The bare bar separates the output's name from its type. A bar inside either text is
        // written with a backslash, so the two cannot be confused.
        EXPECT_NE(dot.find("label=\"" + c.inRecord + "|" + c.inRecord + "\""), std::string::npos)
            << dot;
        root.addNode(std::to_string(i), std::make_unique<nb::NodeBase>());
        root.node(std::to_string(i))->addNode(c.raw, std::make_unique<nb::NodeBase>());
        root.node(std::to_string(i))->node(c.raw)->addProperty("p", test::textProperty(c.raw));
    }

    // Graphviz reads all of it back without a warning, and shows the text as given.
    const Rendering picture = render(dotOf(root));
    EXPECT_EQ(picture.status, 0) << picture.errors;
    // A warning need not change dot's exit status, so the messages are checked separately.
    EXPECT_EQ(picture.errors, "");
    // The picture is XML, so quotes and angle brackets appear as entities, and a space that
    // follows another one appears as &#160;.
    for (const char* shown : {">a&quot;b<", ">back\\slash<", ">{x}|&lt;y&gt;<", ">\\N\\l\\G<",
                              ">tab\\x09cr\\x0d<", ">bad\\xff<", ">p = &#160;two &#160;spaces <"})
        EXPECT_NE(picture.svg.find(shown), std::string::npos) << shown << "\n" << picture.svg;
}

TEST(WriteDot, NodesAreNestedClustersAndJointsAreLabelledEdges) {
    nb::NodeBase root;
    root.addNode("a", std::make_unique<nb::NodeBase>());
    root.addNode("b", std::make_unique<nb::NodeBase>());
    root.node("b")->addNode("c", std::make_unique<nb::NodeBase>());
    root.node("b")->addNode("empty", std::make_unique<nb::NodeBase>());
    root.node("a")->addOutput("out", std::make_unique<test::Output>("app::Frame"));
    root.node("a")->addOutput("idle", std::make_unique<test::Output>("app::Frame"));
    root.node("a")->addProperty("rate", test::textProperty("30"));
    root.node("a")->addMethod("reset", std::make_unique<test::Method>());
    root.node("b")->addInput("in", std::make_unique<test::Input>("app::Frame"));
    root.node("b.c")->addInput("in", std::make_unique<test::Input>("app::Frame"));
    root.publishChildProperties("a", "a_");
    test::Input outside("app::Frame");
    outside.setName("elsewhere");

    // Declared after root and outside, so the connections are destroyed first, while both of their
    // ends still exist.
    std::vector<nb::ScopedConnection> joints;
    joints.emplace_back(nb::connect(&root, "a.out", &root, "b.in"));
    joints.emplace_back(nb::connect(&root, "a.out", &root, "b.c.in"));
    joints.emplace_back(nb::connect(root.output("a.out"), &outside));
    root.output("a.out")->subscribe([](const auto&) {});  // a plain subscription: no edge

    const std::string dot = dotOf(root);
    EXPECT_EQ(dot.rfind("digraph nubelo {\n", 0), 0u) << dot;
    // The digraph's own brace is depth 1 and the root's cluster 2, so children stand at 3 and
    // grandchildren at 4.
    EXPECT_EQ(clusterDepths(dot), (std::map<std::string, int>{
                                      {"(root)", 2}, {"a", 3}, {"b", 3}, {"c", 4}, {"empty", 4}}));

    const std::string out = idOf(dot, "out|app::Frame");
    const std::string bIn = idOf(dot, "in|app::Frame");
    // Both inputs have the same label. The search for c's starts at c's cluster label, while b's
    // is the first match in the whole text, which relies on b's ports being written before its
    // children.
    const std::string cIn = idOf(dot, "in|app::Frame", dot.find("label=\"c\""));
    ASSERT_FALSE(out.empty()) << dot;
    EXPECT_NE(dot.find(out + " -> " + bIn + " [label=\"app::Frame\"];"), std::string::npos) << dot;
    EXPECT_NE(dot.find(out + " -> " + cIn + " [label=\"app::Frame\"];"), std::string::npos) << dot;
    const std::string far = idOf(dot, "elsewhere");
    EXPECT_NE(dot.find(far + " [shape=plaintext"), std::string::npos) << dot;
    EXPECT_NE(dot.find(out + " -> " + far + " [label=\"app::Frame\"];"), std::string::npos) << dot;
    std::size_t edges = 0;
    // The arrow of a published property is written with escapes, as "-\>", so it is not counted
    // here.
    for (auto at = dot.find(" -> n"); at != std::string::npos; at = dot.find(" -> n", at + 1))
        ++edges;
    EXPECT_EQ(edges, 3u) << dot;

    // Properties with their values, links with their targets, methods.
    EXPECT_NE(dot.find("label=\"rate\\ =\\ 30|reset()\""), std::string::npos) << dot;
    EXPECT_NE(dot.find("label=\"a_rate\\ =\\ 30\\ -\\>\\ a.rate\""), std::string::npos) << dot;

    const Rendering picture = render(dot);
    EXPECT_EQ(picture.status, 0) << picture.errors;
    EXPECT_EQ(picture.errors, "");
    EXPECT_NE(picture.svg.find("<svg"), std::string::npos);
}

TEST(WriteDot, ShowsTheTypeNameOfANodeMadeByTheRegistry) {
    nb::NodeRegistry registry;
    registry.registerNode("test.Kind", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    nb::NodeBase root;
    root.addNode("made", registry.createNodeInstance("test.Kind"));
    // The \n is DOT's two-character line break, not a real newline: name and type share one label.
    EXPECT_NE(dotOf(root).find("label=\"made\\n(test.Kind)\";"), std::string::npos) << dotOf(root);
}

TEST(WriteDot, HandlesATreeDeeperThanTheStackWouldAllowForRecursion) {
    constexpr int kDepth = 20000;  // a recursive walk overflows the stack at half of it
    nb::NodeBase root;
    // Keeps a pointer to every level, so that building and taking down the chain reach each node
    // directly instead of walking from the root.
    std::vector<nb::NodeBase*> chain{&root};
    for (int i = 0; i < kDepth; ++i) {
        chain.back()->addNode("n", std::make_unique<nb::NodeBase>());
        chain.push_back(chain.back()->node("n"));
    }
    const std::string dot = dotOf(root);
    std::size_t clusters = 0;
    for (auto at = dot.find("subgraph cluster_"); at != std::string::npos;
         at = dot.find("subgraph cluster_", at + 1))
        ++clusters;
    // One cluster for each of the 20000 nodes and one for the root.
    EXPECT_EQ(clusters, kDepth + 1u);
    // Taken down from the bottom, so that no destructor recursion is needed either.
    for (std::size_t i = chain.size() - 1; i > 0; --i)
        chain[i - 1]->removeNode(chain[i]);
}

}  // namespace
