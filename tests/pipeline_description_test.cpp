// Pipeline descriptions: the JSON form and the one-line form built into trees, their
// faults, and trees described back as JSON.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nb/nb.hpp>

namespace tp {
// The payloads are empty because the tests look only at port types, subscriber counts and message
// counts, never at what a message holds.
struct Frame {};
struct Pose {};
}  // namespace tp

// The type-mismatch faults expected below spell the types exactly as "tp::Frame" and "tp::Pose",
// so renaming either type means changing those texts too.
NB_DECLARE_TYPE_NAME(tp::Frame);
NB_DECLARE_TYPE_NAME(tp::Pose);

namespace {

using ::testing::HasSubstr;

// Nodes alive of every type below, to see that a failed build leaves none behind.
std::atomic<int> alive{0};

// The count belongs to the base class so that a node is counted whatever its derived type. If a
// derived constructor throws, the language still runs this destructor, so the count stays
// balanced.
class Counted : public nb::NodeBase {
public:
    Counted() { ++alive; }
    ~Counted() override { --alive; }
};

// The usual start of a chain. Its defaults, 30 and 320, are what a description overrides, and
// tests push frames by hand through the output.
class Source final : public Counted {
public:
    Source() {
        nb::addTypedProperty(*this, "rate", 30.0, "frames per second");
        nb::addTypedProperty(*this, "width", 320, "pixels");
        out = new nb::TypedOutput<tp::Frame>;
        // The node takes ownership of the output here. The member keeps a plain pointer for
        // sending, which must not be deleted and must not be used after the node is gone.
        addOutput("frames", std::unique_ptr<nb::TypedOutput<tp::Frame>>(out));
    }
    nb::TypedOutput<tp::Frame>* out;
};

// Answers each frame with one pose from inside the input's handler, so one frame sent at the
// source can be followed through two joints.
class Rotator final : public Counted {
public:
    Rotator() {
        auto out = std::make_unique<nb::TypedOutput<tp::Pose>>();
        // Taken before the move below, which leaves the unique_ptr empty. The handler captures
        // this pointer and not the local variable, which ends with the constructor.
        auto* raw = out.get();
        addOutput("poses", std::move(out));
        addInput("frames", std::make_unique<nb::TypedInput<tp::Frame>>(
                               [raw](const auto&) { raw->send(nb::makeMessage(tp::Pose{})); }));
    }
};

// The end of a chain. Its input has no handler, and tests read its message count instead. The
// label takes free text, which makes it the property for the quoting, escaping and UTF-8 cases.
class Reporter final : public Counted {
public:
    Reporter() {
        nb::addTypedProperty(*this, "interval", 1.0, "seconds");
        // The type is given explicitly because a string literal would not be deduced as
        // std::string.
        nb::addTypedProperty<std::string>(*this, "label", "pipeline", "line prefix");
        addInput("poses", std::make_unique<nb::TypedInput<tp::Pose>>());
    }
};

// Two outputs of one type.
class Tee final : public Counted {
public:
    // Nothing handles the input, so a frame that reaches a tee stops there. Tests check its
    // outputs by subscriber count, not by messages.
    Tee() {
        addInput("frames", std::make_unique<nb::TypedInput<tp::Frame>>());
        addOutput("a", std::make_unique<nb::TypedOutput<tp::Frame>>());
        addOutput("b", std::make_unique<nb::TypedOutput<tp::Frame>>());
    }
};

// Two inputs of one type.
class Mixer final : public Counted {
public:
    // Both inputs take frames, so joining by type alone is ambiguous: one frame output gives 2
    // fitting pairs, and the two outputs of a Tee give 2 x 2 = 4.
    Mixer() {
        addInput("left", std::make_unique<nb::TypedInput<tp::Frame>>());
        addInput("right", std::make_unique<nb::TypedInput<tp::Frame>>());
    }
};

// Makes children of its own, joins them and publishes one of them, as a node type may.
class Group final : public Counted {
public:
    // The children must exist before connect() and publishChildProperties() look them up by name,
    // so the order of these calls matters. Both child types must be registered by the time a group
    // is made.
    explicit Group(nb::NodeRegistry& registry) {
        addNode("src", registry.createNodeInstance("test.Source"));
        addNode("rot", registry.createNodeInstance("test.Rotator"));
        joint_ = nb::connect(this, "src.frames", this, "rot.frames");
        // The source's rate becomes the group's own property "src_rate", which a description can
        // set as if it belonged to the group. Setting it to 12 there reads back as 12 at
        // g.src.rate.
        publishChildProperties("src", "src_", {"rate"});
    }

private:
    // Members of this class are destroyed before the NodeBase part that was given the children, so
    // the joint is undone while both of its ports still exist.
    nb::ScopedConnection joint_;
};

// Group has no default constructor, since it needs the registry to make its children, so it needs
// a factory that carries the registry along.
class GroupFactory final : public nb::NodeFactory {
public:
    explicit GroupFactory(nb::NodeRegistry& registry) : registry_(registry) {}
    std::unique_ptr<nb::NodeBase> createInstance() const override {
        // The registry is consulted only when a group is made, so the order in which the types are
        // registered does not matter.
        return std::make_unique<Group>(registry_);
    }

private:
    // A plain reference and not an owner: the factory is itself handed to this registry, so shared
    // ownership here would form a cycle.
    nb::NodeRegistry& registry_;
};

// GoogleTest makes a new fixture object for each test, so types added to the registry by one test,
// such as those of a loaded library, are not seen by the next.
class PipelineDescription : public ::testing::Test {
protected:
    PipelineDescription() {
        registry.registerNode("test.Source", std::make_unique<nb::DefaultNodeFactory<Source>>());
        registry.registerNode("test.Rotator", std::make_unique<nb::DefaultNodeFactory<Rotator>>());
        registry.registerNode("test.Reporter",
                              std::make_unique<nb::DefaultNodeFactory<Reporter>>());
        registry.registerNode("test.Tee", std::make_unique<nb::DefaultNodeFactory<Tee>>());
        registry.registerNode("test.Mixer", std::make_unique<nb::DefaultNodeFactory<Mixer>>());
        registry.registerNode("test.Group", std::make_unique<GroupFactory>(registry));
    }

    std::unique_ptr<nb::NodeBase> build(const std::string& description) {
        return nb::buildPipeline(description, registry);
    }

    // The message of the std::invalid_argument that building `description` throws.
    std::string failure(const std::string& description) {
        // Only std::invalid_argument is turned into text. Any other exception passes through to
        // the test and fails it, which holds the builder to one kind of error.
        try {
            build(description);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        // This function returns a value, so the fatal FAIL() cannot be used here. The empty string
        // returned after it makes the caller's comparison fail as well.
        ADD_FAILURE() << "no error for: " << description;
        return {};
    }

    // Trees built in a test body are locals, so they are destroyed before this member is, along
    // with the factories it holds.
    nb::NodeRegistry registry;
};

// What the example pipeline looks like in both forms: source to rotator to reporter.
void expectExampleTree(nb::NodeBase& root) {
    // A fatal assertion leaves only this helper and the calling test goes on. It is fatal so that
    // the lookups below do not run on a tree of the wrong size.
    ASSERT_EQ(root.nodes().size(), 3u);
    EXPECT_EQ(root.property("src.rate")->valueBase()->toString(), "60");
    EXPECT_EQ(root.property("sink.interval")->valueBase()->toString(), "0.5");
    // The cast proves that the name leads to a node of the right class, and it gives access to the
    // output pointer used for sending below.
    auto* source = dynamic_cast<Source*>(root.node("src"));
    ASSERT_NE(source, nullptr);
    EXPECT_NE(dynamic_cast<Rotator*>(root.node("rot")), nullptr);
    // One frame goes from src.frames to rot.frames, whose handler sends a pose on to sink.poses.
    // Both counts must be 1 as soon as send() returns, so a missing or doubled joint would show.
    source->out->send(nb::makeMessage(tp::Frame{}));
    EXPECT_EQ(root.input("rot.frames")->messageCount(), 1u);
    EXPECT_EQ(root.input("sink.poses")->messageCount(), 1u);
}

// The rate is written as a string and the interval as a number, to cover both spellings of a
// value. The two publications differ in kind: the first lists what to publish, the second what to
// hold back.
const char* const kExampleJson = R"({
    "nodes": {
        "src": {"type": "test.Source", "properties": {"rate": "60"}},
        "rot": {"type": "test.Rotator"},
        "sink": {"type": "test.Reporter", "properties": {"interval": 0.5, "label": "run"}}
    },
    "connections": [["src.frames", "rot.frames"], ["rot.poses", "sink.poses"]],
    "publications": [
        {"child": "src", "prefix": "source_", "names": ["rate"]},
        {"child": "sink", "prefix": "sink_", "names": ["interval"], "exclude": true}
    ]
})";

TEST_F(PipelineDescription, JsonBuildsTheTreeWithItsJointsAndPublications) {
    auto root = build(kExampleJson);
    expectExampleTree(*root);
    EXPECT_EQ(root->property("sink.label")->valueBase()->toString(), "run");
    // Published: the source's rate alone, every property of the sink but its interval.
    EXPECT_EQ(root->property("source_rate")->valueBase()->toString(), "60");
    // Width must be absent because the list names only the rate. The sink's list is reversed by
    // "exclude", so there the label is present and the interval is not.
    EXPECT_EQ(root->properties().count("source_width"), 0u);
    EXPECT_EQ(root->properties().count("sink_label"), 1u);
    EXPECT_EQ(root->properties().count("sink_interval"), 0u);
}

TEST_F(PipelineDescription, LineBuildsTheSameTree) {
    // The extra spaces at the start must be ignored, while the space inside the quotes must stay
    // part of the value. The bytes after it are a two-byte and a four-byte UTF-8 character.
    auto root = build(
        "  src=test.Source rate=60 ! rot=test.Rotator ! sink=test.Reporter "
        "interval=0.5 label='two words \xc3\xa9\xf0\x9f\x98\x80'");
    expectExampleTree(*root);
    EXPECT_EQ(root->property("sink.label")->valueBase()->toString(),
              "two words \xc3\xa9\xf0\x9f\x98\x80");
}

TEST_F(PipelineDescription, FileBuildsAndNamesItsPath) {
    const std::string path = ::testing::TempDir() + "/nb_pipeline_description.json";
    { std::ofstream(path) << kExampleJson; }
    // The tree is a temporary that lives until the end of this statement, so the reference stays
    // valid throughout the call.
    expectExampleTree(*nb::buildPipelineFromFile(path, registry));
    // Removing the file here also sets up the next step, which needs a path that does not exist.
    std::remove(path.c_str());
    try {
        nb::buildPipelineFromFile(path, registry);
        FAIL() << "a missing file was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr(path + ": cannot open file"));
    }
}

TEST_F(PipelineDescription, JsonLoadsLibrariesRelativeToItsFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "nb_pipeline_libraries";
    // Clears what a failed earlier run may have left. Without this, copy_file() would throw
    // because its target already exists.
    fs::remove_all(dir);
    fs::create_directories(dir / "lib");
    // The library is copied next to the description so that "lib/good.so" resolves against the
    // folder of the JSON file and not against the working directory.
    fs::copy_file(NB_TEST_GOOD_LIBRARY, dir / "lib" / "good.so");
    const std::string path = (dir / "p.json").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read below.
    std::ofstream(path)
        << R"({"libraries": ["lib/good.so"], "nodes": {"g": {"type": "test.Good"}}})";

    auto root = nb::buildPipelineFromFile(path, registry);
    EXPECT_EQ(root->node("g")->typeName(), "test.Good");
    // Compared as paths, not as strings, so that a repeated separator makes no difference.
    EXPECT_EQ(fs::path(registry.libraryOf("test.Good")), dir / "lib" / "good.so");

    // A library that does not load is a fault of the description, naming the file.
    std::ofstream(path, std::ios::trunc) << R"({"libraries": ["lib/none.so"]})";
    try {
        nb::buildPipelineFromFile(path, registry);
        FAIL() << "a missing library loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr(path + ": library: "));
        EXPECT_THAT(e.what(), HasSubstr((dir / "lib" / "none.so").string()));
    }
    fs::remove_all(dir);
}

TEST_F(PipelineDescription, LineNamesNodesByTypeAndCount) {
    // A '!' joins its two neighbours, while a plain space starts a new chain, so source0x stands
    // alone. The second unnamed rotator would be rotator1, but that name is given explicitly, so
    // it becomes rotator2. No '!' stands between it and the reporter, so its output has no
    // subscriber.
    auto root = build(
        "test.Source ! test.Rotator source0x=test.Source test.Source ! "
        "rotator1=test.Rotator test.Rotator test.Reporter");
    // Unnamed nodes are named after their type, counted per type from 0; a taken name is
    // skipped.
    for (const char* name :
         {"source0", "source0x", "source1", "rotator0", "rotator1", "rotator2", "reporter0"})
        EXPECT_EQ(root->nodes().count(name), 1u) << name;
    EXPECT_EQ(root->nodes().size(), 7u);
    EXPECT_EQ(root->output("source0.frames")->subscriberCount(), 1u);
    EXPECT_EQ(root->output("source0x.frames")->subscriberCount(), 0u);
    EXPECT_EQ(root->output("source1.frames")->subscriberCount(), 1u);
    EXPECT_EQ(root->output("rotator2.poses")->subscriberCount(), 0u);
}

TEST_F(PipelineDescription, LinePicksPortsByNameAndBranchesFromEarlierNodes) {
    // t.a and t.b start new chains from the tee; in "s. ! m.right" the mixer's input is
    // named; in "! t2.b !" the middle port names the output, the input comes by type.
    // A named node after a node starts a new chain when the earlier node has no such
    // property and the value is a registered type (m=, t2=, x=).
    auto root = build(
        "s=test.Source ! t=test.Tee t.a ! r1=test.Rotator t.b ! r2=test.Rotator "
        "m=test.Mixer s. ! m.right t2=test.Tee s.frames ! t2.b ! r3=test.Rotator "
        "x=test.Source ! y=test.Rotator");
    // The three are the joint to t, the one to m.right through "s." with the port left open, and
    // the one to t2 through "s.frames" with the port named.
    EXPECT_EQ(root->output("s.frames")->subscriberCount(), 3u);
    EXPECT_EQ(root->output("t.a")->subscriberCount(), 1u);
    EXPECT_EQ(root->output("t.b")->subscriberCount(), 1u);
    EXPECT_EQ(root->output("t2.a")->subscriberCount(), 0u);
    EXPECT_EQ(root->output("t2.b")->subscriberCount(), 1u);
    EXPECT_EQ(root->output("x.frames")->subscriberCount(), 1u);

    auto* source = dynamic_cast<Source*>(root->node("s"));
    source->out->send(nb::makeMessage(tp::Frame{}));
    EXPECT_EQ(root->input("m.right")->messageCount(), 1u);
    // The left input has the same type as the right one, so only the port name in the line keeps
    // the frame away from it.
    EXPECT_EQ(root->input("m.left")->messageCount(), 0u);
    EXPECT_EQ(root->input("t2.frames")->messageCount(), 1u);
}

TEST_F(PipelineDescription, LineQuotesValues) {
    // Inside double quotes a backslash escapes the quote, and single quotes and '!' are plain
    // text. Inside single quotes a backslash is an ordinary character, so the second label ends
    // right after it. That interval=2 is then read as a property proves that the quote closed
    // there.
    auto root = build(R"(sink=test.Reporter label="say \"hi\" ! 'x'" )"
                      R"(s=test.Reporter label='a "b" \' interval=2)");
    EXPECT_EQ(root->property("sink.label")->valueBase()->toString(), R"(say "hi" ! 'x')");
    EXPECT_EQ(root->property("s.label")->valueBase()->toString(), R"(a "b" \)");
    EXPECT_EQ(root->property("s.interval")->valueBase()->toString(), "2");
}

// Programs that take a path or a description alike read a text as a path only when it
// could be one: a long line and a whole JSON document are descriptions, not "File name too
// long".
TEST_F(PipelineDescription, TextIsAPathOnlyWhenItCouldNameAFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "nb_pipeline_names";
    fs::remove_all(dir);
    fs::create_directories(dir);
    { std::ofstream(dir / "plain") << kExampleJson; }
    const std::string line =
        "src=test.Source rate=60 width=640 ! rot=test.Rotator ! sink=test.Reporter "
        "interval=0.5 label='" +
        std::string(220, 'x') + "'";
    // Guards the test itself: if the line were shortened to 255 bytes or less, the first case
    // would no longer exercise the length limit.
    ASSERT_GT(line.size(), 255u);
    std::string deep;  // short names, a path over 4096 bytes
    // Each step adds two bytes, so the loop ends at exactly 5000 bytes with no single name longer
    // than one byte. Only the total length can rule this path out.
    while (deep.size() < 5000)
        deep += "a/";
    // "missing.json" counts as a path though no such file is made here, while "plain" counts
    // because it exists, without any ending. A folder does not count. The last text is built with
    // its length, 7, because a constructor taking only the literal would stop at the NUL byte.
    const struct {
        std::string text;
        bool path;
    } cases[] = {
        {line, false},
        {kExampleJson, false},
        {std::string(300, 'a') + ".json", false},  // a name over 255 bytes
        {deep + "p.json", false},
        {"missing.json", true},
        {(dir / "plain").string(), true},
        {dir.string(), false},
        {"", false},
        {std::string("a\0.json", 7), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nb::namesPipelineFile(c.text), c.path) << c.text.substr(0, 80);
    // The same long line that was refused as a path must still build as a description, with its
    // label whole.
    auto root = build(line);
    EXPECT_EQ(root->property("sink.label")->valueBase()->toString(), std::string(220, 'x'));
    fs::remove_all(dir);
}

// The message is a part that the error text must contain, not the whole text, so an entry may stop
// once it has shown what matters.
struct Fault {
    const char* description;
    const char* message;
};

TEST_F(PipelineDescription, EveryFaultIsAnInvalidArgumentNamingWhatIsWrong) {
    // In the line form, columns count from 1 and mostly give the start of the faulty word:
    // "src=test.Source" fills 15 columns and a space follows, so "rat=1" is at 17. An unclosed
    // quote and bad UTF-8 are placed more finely, at the quote or byte itself: in "k=test.Reporter
    // label=ab\xff" the value starts at 23 and the bad byte is at 25. Faults in nested JSON nodes
    // give the path from the root, as in a.b.
    const Fault faults[] = {
        // JSON
        {R"({"nodes": {"src": {"type": "test.Nope"}}})",
         R"(node src: no node type registered as "test.Nope")"},
        {R"({"nodes": {"src": {"type": "test.Source", "properties": {"rat": "1"}}}})",
         R"(node src has no property "rat")"},
        {R"({"nodes": {"src": {"type": "test.Source", "properties": {"rate": "fast"}}}})",
         R"(node src: property rate: bad value "fast" (cannot convert)"},
        {R"({"nodes": {"a": {"nodes": {"b": {"type": "test.Source",
                                             "properties": {"width": "1.5"}}}}}})",
         R"(node a.b: property width: bad value "1.5")"},
        {R"({"nodes": {"src": {"type": "test.Source"}, "rot": {"type": "test.Rotator"}},
             "connections": [["src.frame", "rot.frames"]]})",
         R"(connection "src.frame" -> "rot.frames": node src has no output "frame")"},
        {R"({"nodes": {"src": {"type": "test.Source"}, "rot": {"type": "test.Rotator"}},
             "connections": [["src.frames", "rot.poses"]]})",
         R"(connection "src.frames" -> "rot.poses": node rot has no input "poses")"},
        {R"({"connections": [["nope.frames", "rot.frames"]]})",
         R"(connection "nope.frames" -> "rot.frames": the root has no child node "nope")"},
        {R"({"nodes": {"src": {"type": "test.Source"}, "sink": {"type": "test.Reporter"}},
             "connections": [["src.frames", "sink.poses"]]})",
         "connection \"src.frames\" -> \"sink.poses\": type mismatch: output src.frames sends "
         "tp::Frame, input sink.poses requires tp::Pose"},
        {R"({"nodes": {"src": {"type": "test.Source"}, "rot": {"type": "test.Rotator"}},
             "connections": [["src.frames", "rot.frames"], ["src.frames", "rot.frames"]]})",
         R"(connection "src.frames" -> "rot.frames" given twice)"},
        {R"({"connections": [["src.frames"]]})", "a connection is an array of two paths"},
        {R"({"connections": [["frames", "x.y"]]})", R"("frames" is not NODE.PORT)"},
        {R"({"nodes": {"src": {"type": "test.Source"}},
             "publications": [{"child": "nope", "prefix": "p_"}]})",
         R"(publication of child "nope": the root has no child node "nope")"},
        {R"({"nodes": {"src": {"type": "test.Source"}},
             "publications": [{"child": "src"}]})",
         R"(a publication needs "child" and "prefix")"},
        {R"({"nodes": {"src": {"type": "test.Source"}},
             "publications": [{"child": "src", "prefix": "", "names": ["rate"],
                               "exclude": "maybe"}]})",
         R"("exclude" must be true or false, not "maybe")"},
        {R"({"nodes": {"src": {"type": "test.Source"}, "src": {"type": "test.Rotator"}}})",
         "node src given twice"},
        {R"({"nodes": {"a.b": {"type": "test.Source"}}})", R"(node name "a.b" has a '.')"},
        {R"({"nodes": {"src": {"type": "test.Source", "typo": 1}}})",
         R"(node src: unknown member "typo")"},
        {R"({"nodes": {"g": {"type": "test.Group", "nodes": {"src": {"type": "test.Rotator"}}}}})",
         R"(node g.src is made by node g as "test.Source", not as "test.Rotator")"},
        {R"({"node": {}})", R"(the description: unknown member "node")"},
        {R"({"nodes": ["src"]})", R"("nodes" must be an object, not an array)"},
        {R"({"libraries": "libx.so"})", R"("libraries" must be an array)"},
        {R"({"nodes": {"src": {"type": "test.Source"})", "malformed JSON: line 1:"},
        {"{\"nodes\": {}}\n{", "malformed JSON: line 2:"},
        // the line
        {"src=test.Nope", R"(column 1 ("src=test.Nope"): node src: no node type registered)"},
        {"src=test.Source rat=1", R"(column 17 ("rat=1"): node src has no property "rat")"},
        {"src=test.Source rate=fast",
         R"(column 17 ("rate=fast"): node src: property rate: bad value "fast")"},
        {"src=test.Source r=test.Rotator src.nope ! r.frames",
         R"(column 32 ("src.nope"): node src has no output "nope")"},
        {"src=test.Source ! r=test.Rotator.frames",
         R"(column 19 ("r=test.Rotator.frames"): node r: no node type registered)"},
        {"src=test.Source r=test.Rotator src. ! r.poses",
         R"(column 39 ("r.poses"): node r has no input "poses")"},
        {"s=test.Source ! t=test.Tee s. ! t.x ! r=test.Rotator",
         R"(column 33 ("t.x"): node t has no port "x")"},
        {"src=test.Source ! sink=test.Reporter",
         "column 17 (\"!\"): type mismatch: output src.frames sends tp::Frame, input sink.poses "
         "requires tp::Pose"},
        {"sink=test.Reporter ! src=test.Source", R"(column 20 ("!"): node sink has no output)"},
        {"src=test.Source ! m=test.Mixer",
         "column 17 (\"!\"): ambiguous: 2 pairs of ports fit (src.frames ! m.left, "
         "src.frames ! m.right); name the ports as NODE.PORT"},
        {"src=test.Source ! t=test.Tee ! m=test.Mixer",
         R"(column 30 ("!"): ambiguous: 4 pairs of ports fit)"},
        {"! src=test.Source", R"(column 1 ("!"): nothing before '!')"},
        {"src=test.Source !", R"(column 17 ("!"): nothing after '!')"},
        {"a=test.Source ! ! b=test.Rotator", R"(column 17 ("!"): two '!' with no node between)"},
        {"sink=test.Reporter label='abc", R"(column 26 ("label='abc"): the quote is not closed)"},
        {"=test.Source", R"(column 1 ("=test.Source"): a node needs a name before '=')"},
        {"src=", R"(column 1 ("src="): node src needs a type after '=')"},
        {"src=test.Source =1", R"(column 17 ("=1"): a property needs a name before '=')"},
        {"a=test.Source a=test.Rotator", R"(column 15 ("a=test.Rotator"): node name a is taken)"},
        {"a=test.Source b.x=test.Rotator", R"(node name "b.x" has a '.')"},
        {"  \t ", "the description is empty"},
        {"k=test.Reporter label=ab\xff", "column 25 (\"label=ab\xff\"): not UTF-8 text"},
        {"k=test.Reporter label=\xed\xa0\x80", "column 23"},  // a surrogate
        {"k=test.Reporter label=\xc0\xaf", "column 23"},      // an overlong '/'
        {"k=test.Reporter label=\xf0\x9f\x98", "column 23"},  // cut short
    };
    // All descriptions go through the same registry, so a failed build must leave it fit for the
    // next. The description is printed with a mismatch because the table gives its entries no
    // names.
    for (const Fault& fault : faults)
        EXPECT_THAT(failure(fault.description), HasSubstr(fault.message)) << fault.description;
}

// Both forms hold UTF-8 text alone, and refuse anything else alike; a tree holding such
// text is not described, so that no description is written that would not build again.
TEST_F(PipelineDescription, BothFormsRefuseTextThatIsNotUtf8Alike) {
    // The cases sit on both sides of each limit of UTF-8: the shortest form of a character, the
    // surrogate range from U+D800 to U+DFFF, and the last code point, U+10FFFF.
    const struct {
        const char* bytes;
        bool utf8;
    } cases[] = {
        {"\xc0\xaf", false},          // an overlong '/'
        {"\xe0\x80\xaf", false},      // the same, three bytes long
        {"\xed\xa0\x80", false},      // a surrogate, U+D800
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf8\x88\x80\x80\x80", false},
        {"\xff", false},
        {"\xf0\x9f\x98", false},  // cut short
        {"\xc2\x80", true},       // U+0080
        {"\xe0\xa0\x80", true},   // U+0800
        {"\xed\x9f\xbf", true},   // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},   // U+E000, above them
        {"\xf0\x90\x80\x80", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
    };
    for (const auto& c : cases) {
        // The leading letter puts the tested bytes inside the value and not at its start, which
        // also checks the reported position: the value starts at column 23, so the bad bytes start
        // at 24.
        const std::string label = std::string("a") + c.bytes;
        // Prints the label quoted and escaped, since raw bytes that are not valid text would be
        // hard to read in a test log.
        SCOPED_TRACE(::testing::PrintToString(label));
        const std::string json =
            R"({"nodes": {"k": {"type": "test.Reporter", "properties": {"label": ")" + label +
            "\"}}}}";
        const std::string line = "k=test.Reporter label=" + label;
        // This tree is put together by hand because no description could deliver the bad bytes.
        // The node comes from the registry so that it has a type name, without which describing it
        // would fail for another reason.
        nb::NodeBase tree;
        auto reporter = registry.createNodeInstance("test.Reporter");
        reporter->property("label")->valueBase()->fromString(label);
        tree.addNode("k", std::move(reporter));
        if (c.utf8) {
            // Comparing descriptions shows that the JSON form, the line form and the hand-made
            // tree all hold the same text. The last check then sends the label through a written
            // description and back.
            EXPECT_EQ(nb::describePipeline(*build(json)), nb::describePipeline(tree));
            EXPECT_EQ(nb::describePipeline(*build(line)), nb::describePipeline(tree));
            EXPECT_EQ(
                build(nb::describePipeline(tree))->property("k.label")->valueBase()->toString(),
                label);
            continue;
        }
        EXPECT_EQ(failure(json), "malformed JSON: line 1: not UTF-8 text");
        EXPECT_EQ(failure(line), "column 24 (\"label=" + label + "\"): not UTF-8 text");
        // The third refusal: the tree already holds the bytes, so the error must come from
        // describing it and not from parsing.
        EXPECT_THROW(nb::describePipeline(tree), std::invalid_argument);
    }
}

// A value that is not a string is the text it is written as, whatever it means as a
// number; escapes stand for what they encode.
TEST_F(PipelineDescription, JsonValuesAreTheTextTheyAreWrittenAs) {
    const struct {
        const char* json;
        const char* text;
    } cases[] = {
        {"0.50", "0.50"},
        {"-0", "-0"},
        {"1E+2", "1E+2"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-1.5e-7", "-1.5e-7"},
        {"1e400", "1e400"},  // beyond any double
        {"true", "true"},
        {"null", "null"},
        {R"("\u00e9\ud83d\ude00\/\"\\")", "\xc3\xa9\xf0\x9f\x98\x80/\"\\"},
    };
    for (const auto& c : cases) {
        auto root = build(std::string(R"({"nodes": {"k": {"type": "test.Reporter", )") +
                          R"("properties": {"label": )" + c.json + "}}}}");
        EXPECT_EQ(root->property("k.label")->valueBase()->toString(), c.text) << c.json;
    }
}

TEST_F(PipelineDescription, MalformedJsonIsReportedWithItsLineAndWhatIsWrong) {
    // The brackets are never closed, so the expected fault also shows that the depth limit is met
    // before the end of the text is noticed.
    std::string deep = R"({"nodes": )";
    for (int i = 0; i < 1000; ++i)
        deep += "[";
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {R"({"nodes": {"k": {"type": "x\udc00"}}})",
         "line 1: invalid codepoint, stray low surrogate"},
        {R"({"nodes": {"k": {"type": "\ud800x"}}})",
         "line 1: invalid codepoint, stray high surrogate"},
        {std::string("{\"nodes\": {}}\0{", 15), "line 1: garbage after data"},
        {"{\"nodes\": {}}\n\n x", "line 3: garbage after data"},
        {"{\"nodes\": {\n\"k\": nul}}", "line 2: expected 'null'"},
        {"{\"nodes\": [1,\n]}", "line 2: expected value"},
        {R"({"nodes" {}})", "line 1: expected ':'"},
        {R"({"nodes": {} "x": 1})", "line 1: expected '}' or ','"},
        {R"({"nodes": {"k": {"type": "a\qb"}}})", "line 1: invalid escape sequence"},
        {R"({"nodes": 1.})", "line 1: need at least one digit after '.'"},
        {"{\"nodes\": \"x\n", "line 1: invalid code sequence"},
        {R"({"nodes": "x)", "line 1: unterminated string"},
        {deep, "line 1: nesting too deep"},
        {"{" + std::string((std::size_t{64} << 20) + 1, ' ') + "}",
         "line 0: file too large (more than 64 MiB)"},
    };
    // The whole message is compared here, not a part of it. Only the first 80 bytes of the text
    // are printed, so that the case of over 64 MiB does not flood the log.
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.json), "malformed JSON: " + c.message) << c.json.substr(0, 80);
}

TEST_F(PipelineDescription, FileMayStartWithAByteOrderMarkAndNamesTheLineOfAFault) {
    const std::string path = ::testing::TempDir() + "/nb_pipeline_bom.json";
    { std::ofstream(path) << "\xef\xbb\xbf" << kExampleJson; }
    expectExampleTree(*nb::buildPipelineFromFile(path, registry));
    { std::ofstream(path) << "{\"nodes\": {\n  \"k\": {\"type\": \"test.Reporter\"},\n}}"; }
    try {
        nb::buildPipelineFromFile(path, registry);
        // Not the fatal FAIL(), which would leave the test before the file is removed below.
        ADD_FAILURE() << "a malformed file was read";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), path + ": line 3: expected key string");
    }
    std::remove(path.c_str());
}

TEST_F(PipelineDescription, NothingIsHalfBuilt) {
    // Each fails after nodes were made and joined: every node goes again, joints first.
    const char* const late[] = {
        "src=test.Source ! rot=test.Rotator ! sink=test.Reporter ! m=test.Mixer",
        "src=test.Source ! rot=test.Rotator ! sink=test.Reporter interval=-x",
        R"({"nodes": {"src": {"type": "test.Source"}, "rot": {"type": "test.Rotator"},
                      "g": {"type": "test.Group"}},
            "connections": [["src.frames", "rot.frames"], ["rot.poses", "src.frames"]]})",
    };
    for (const char* description : late) {
        EXPECT_THROW(build(description), std::invalid_argument) << description;
        // The counter is shared by the whole program, so zero is only right while no other tree is
        // alive. No test keeps one beyond its own body.
        EXPECT_EQ(alive, 0) << description;
    }
}

TEST_F(PipelineDescription, DescribeThenBuildGivesTheSameDescription) {
    // The tree mixes the cases that describing must carry over: a plain container without a type,
    // a joint into a nested node, a type that makes its own children, quotes inside a value, and
    // an "exclude" written as a string.
    auto root = build(R"({
        "nodes": {
            "src": {"type": "test.Source", "properties": {"rate": "60"}},
            "rot": {"type": "test.Rotator"},
            "sink": {"type": "test.Reporter", "properties": {"label": "a \"quoted\" text"}},
            "box": {"nodes": {"inner": {"type": "test.Reporter"}},
                    "publications": [{"child": "inner", "prefix": "in_"}]},
            "g": {"type": "test.Group", "properties": {"src_rate": "12"}}
        },
        "connections": [["src.frames", "rot.frames"], ["rot.poses", "sink.poses"],
                        ["rot.poses", "box.inner.poses"], ["g.rot.poses", "sink.poses"]],
        "publications": [{"child": "sink", "prefix": "sink_", "names": ["label"],
                          "exclude": "true"}]
    })");
    const std::string first = nb::describePipeline(*root);
    auto again = build(first);
    // Equal texts alone would not reveal something that both descriptions leave out, so the checks
    // below look at the rebuilt tree itself.
    EXPECT_EQ(nb::describePipeline(*again), first);
    // The group's own joint is taken as it is, not made twice.
    EXPECT_EQ(again->output("g.src.frames")->subscriberCount(), 1u);
    EXPECT_EQ(again->property("g.src.rate")->valueBase()->toString(), "12");
    // The inner label was never set, so the name published by the box must show the reporter's
    // default.
    EXPECT_EQ(again->property("box.in_label")->valueBase()->toString(), "pipeline");
    EXPECT_EQ(again->properties().count("sink_interval"), 1u);
    EXPECT_EQ(again->properties().count("sink_label"), 0u);
    // The two subscribers are sink.poses and box.inner.poses. The joint from g.rot.poses to the
    // sink belongs to another output and must not be counted here.
    EXPECT_EQ(again->output("rot.poses")->subscriberCount(), 2u);
}

TEST_F(PipelineDescription, DescribeLeavesOutJointsThatLeaveTheTree) {
    auto root = build("src=test.Source ! rot=test.Rotator");
    const std::string inside = nb::describePipeline(*root);
    // Declared before the joint, so the joint is undone first, while this input still exists.
    nb::TypedInput<tp::Frame> outside;
    nb::ScopedConnection joint(nb::connect(root->output("src.frames"), &outside));
    EXPECT_EQ(nb::describePipeline(*root), inside);
    // This pins the layout of the written JSON as well: each path of a connection stands on its
    // own line, indented by twelve spaces.
    EXPECT_THAT(inside, HasSubstr("\"src.frames\",\n            \"rot.frames\""));
}

TEST_F(PipelineDescription, DescribeRefusesANodeThatNothingWouldMakeAgain) {
    nb::NodeBase root;
    // Made directly and not through the registry, so the node carries no type name, even though
    // its class is registered as test.Source.
    root.addNode("made", std::make_unique<Source>());
    try {
        nb::describePipeline(root);
        FAIL() << "described a node without type";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("node made has no type name"));
    }
}

}  // namespace
