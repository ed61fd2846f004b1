// Building a tree from a description: the JSON form and the one-line form share the steps
// that make nodes, set properties and join ports, so both report faults alike.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "../app/json_file.hpp"
#include "json_reader.hpp"
#include "nb/pipeline.hpp"
#include "nb/plugin.hpp"
#include "nb/timing.hpp"
#include "pipeline_root.hpp"

namespace nb {

namespace {

namespace pt = boost::property_tree;
using detail::JsonDocument;
using detail::JsonValue;
using detail::PipelineRoot;

// Description faults leave through here as one exception type. The catch blocks further down rely
// on that: they catch it, put the connection, column or file in front, and throw again.
// `[[noreturn]]` lets `findNode` and `parseJson` end on a call to it without a return value.
[[noreturn]] void fail(const std::string& message) {
    throw std::invalid_argument(message);
}

std::string quote(const std::string& text) {
    return "\"" + text + "\"";
}

// "node a.b" for messages; the root itself is "the root".
std::string nodeLabel(const std::string& path) {
    return path.empty() ? std::string("the root") : "node " + path;
}

// The root's path is empty, so a top-level node is "a" and not ".a".
std::string joinPath(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "." + name;
}

// `findNode` splits paths at dots, so a child called "a.b" could not be reached by its path.
// `parentPath` serves only the message for an empty name.
void checkNodeName(const std::string& name, const std::string& parentPath) {
    if (name.empty())
        fail(nodeLabel(parentPath) + ": a child node needs a name");
    if (name.find('.') != std::string::npos)
        fail("node name " + quote(name) + " has a '.', which separates names in paths");
}

// Null when there is no such child. The pointer is borrowed; the parent's map keeps the node.
NodeBase* childOf(const NodeBase& parent, const std::string& name) {
    auto it = parent.nodes().find(name);
    return it == parent.nodes().end() ? nullptr : it->second.get();
}

// The node at dotted `path` below `from`, or a fault naming the part that is missing.
NodeBase* findNode(NodeBase& from, const std::string& fromPath, const std::string& path) {
    NodeBase* node = &from;
    // Where the current part starts: for "a.b.c" it is 0, then 2, then 4.
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = path.find('.', begin);
        const std::string part = path.substr(begin, dot == std::string::npos ? dot : dot - begin);
        // An empty part, as in "", "a..b" or "a.", counts as a missing child, so a path that ends
        // in a dot does not quietly mean the node before it.
        NodeBase* next = part.empty() ? nullptr : childOf(*node, part);
        if (next == nullptr) {
            // The path as far as it was found, without the dot before the failing part: when "c"
            // of "a.b.c" is missing, `begin` is 4 and the first 3 characters give "a.b".
            const std::string walked =
                begin == 0 ? fromPath : joinPath(fromPath, path.substr(0, begin - 1));
            fail(nodeLabel(walked) + " has no child node " + quote(part));
        }
        node = next;
        if (dot == std::string::npos)
            return node;
        begin = dot + 1;
    }
}

// Makes child `name` of `parent` from `type`, or, when the parent's own type made a child
// of that name already, returns that child for the description to configure. No type
// makes a plain node.
NodeBase* makeChild(NodeRegistry& registry, NodeBase& parent, const std::string& parentPath,
                    const std::string& name, const std::string* type) {
    checkNodeName(name, parentPath);
    // Callers keep out names that the description itself repeats (`nodes` for JSON, `element` and
    // `automaticName` for a line), so a child found here was not made from an earlier entry of the
    // description. Without a `type` it is accepted whatever its type is.
    if (NodeBase* existing = childOf(parent, name)) {
        const std::string& made = detail::nodeTypeName(*existing);
        if (type != nullptr && *type != made) {
            fail("node " + joinPath(parentPath, name) + " is made by " + nodeLabel(parentPath) +
                 " as " + (made.empty() ? std::string("a node without type") : quote(made)) +
                 ", not as " + quote(*type));
        }
        return existing;
    }
    std::unique_ptr<NodeBase> node;
    if (type != nullptr) {
        // Asked before the factory runs, so that an unknown type and a factory that returns null
        // get different messages.
        if (!registry.isRegistered(*type)) {
            fail("node " + joinPath(parentPath, name) + ": no node type registered as " +
                 quote(*type));
        }
        node = registry.createNodeInstance(*type);
        if (node == nullptr) {
            fail("node " + joinPath(parentPath, name) + ": the factory of " + quote(*type) +
                 " made no node");
        }
    } else {
        node = std::make_unique<NodeBase>();
    }
    // Taken before the move, which leaves `node` empty; the parent owns the node from then on.
    NodeBase* raw = node.get();
    parent.addNode(name, std::move(node));
    return raw;
}

// `property` reports an unknown key by throwing. Null instead lets `startsNode` ask whether a key
// exists without that being a fault.
PropertyBase* findProperty(const NodeBase& node, const std::string& key) {
    try {
        return node.property(key);
    } catch (const std::out_of_range&) {
        return nullptr;
    }
}

void setProperty(NodeBase& node, const std::string& path, const std::string& key,
                 const std::string& text) {
    // `path` is used for messages only; the node itself is already found. The conversion from text
    // is left to the property's own value, so the accepted spellings depend on its type.
    PropertyBase* property = findProperty(node, key);
    if (property == nullptr)
        fail(nodeLabel(path) + " has no property " + quote(key));
    try {
        property->valueBase()->fromString(text);
    } catch (const std::invalid_argument& e) {
        // A described property's refusal names the property, its value and what it allows.
        if (property->descriptor() != nullptr)
            fail(e.what());
        // Without a descriptor the reason alone would not say which property was meant, so the
        // node, key and text are added here.
        fail(nodeLabel(path) + ": property " + key + ": bad value " + quote(text) + " (" +
             e.what() + ")");
    }
}

// Joins `output` to `input` unless a node type joined them already; `label()` says which
// connection of the description this is.
template <typename Label>
void join(PipelineRoot& root, OutputBase* output, InputBase* input, const std::string& outPath,
          const std::string& inPath, const Label& label) {
    // Compared ahead of `connect` so that the message can give both paths with both message types.
    if (output->messageType() != input->messageType()) {
        fail(label() + ": type mismatch: output " + outPath + " sends " + output->messageType() +
             ", input " + inPath + " requires " + input->messageType());
    }
    // Not a fault: a description may spell out a connection that a node type makes by itself, and
    // going on would join the two ports a second time.
    if (detail::joined(*output, *input))
        return;
    try {
        // The result is kept in the root, which the builders return as the tree, so it outlasts
        // the build.
        root.connections.emplace_back(connect(output, input));
    } catch (const std::invalid_argument& e) {
        fail(label() + ": " + e.what());
    }
}

// --- the JSON form ----------------------------------------------------------------------

// A value is a text or children with keys, an array's children having empty keys (see
// json_reader.hpp); `{}`, `[]` and `""` are all the same empty value.
//
// The checks take the words that name the element as a function, called only to report a
// fault: a description of thousands of nodes then builds no message it never shows.

template <typename What>
void requireObject(JsonValue value, const What& what) {
    // Text without children is a plain value and is refused. With neither text nor children the
    // value passes, so `"nodes": ""` reads as no nodes.
    if (value.empty() && !value.data().empty())
        fail(what() + " must be an object, not " + quote(std::string(value.data())));
    for (const auto& [key, child] : value) {
        if (key.empty())
            fail(what() + " must be an object, not an array");
    }
}

// The reverse of `requireObject`: here a key that is not empty is the fault. The elements are not
// looked at; callers check them one by one.
template <typename What>
void requireArray(JsonValue value, const What& what) {
    if (value.empty() && !value.data().empty())
        fail(what() + " must be an array, not " + quote(std::string(value.data())));
    for (const auto& [key, child] : value) {
        if (!key.empty())
            fail(what() + " must be an array, not an object");
    }
}

// `{}` and `[]` pass as empty text, so a caller that can't use an empty value has to test for it,
// as `libraries` does with its paths.
template <typename What>
std::string requireText(JsonValue value, const What& what) {
    if (!value.empty())
        fail(what() + " must be text");
    return std::string(value.data());
}

// The members of an object, by their place in `allowed`; a name not in `allowed` and a
// name given twice are faults.
template <std::size_t N, typename What>
std::array<std::optional<JsonValue>, N> members(JsonValue object,
                                                const std::array<const char*, N>& allowed,
                                                const What& what) {
    // Checked first, so that an array is reported as an array and not as an object with an unknown
    // member "".
    requireObject(object, what);
    std::array<std::optional<JsonValue>, N> found{};
    for (const auto& [key, child] : object) {
        std::size_t i = 0;
        while (i < N && key != allowed[i])
            ++i;
        if (i == N)
            fail(what() + ": unknown member " + quote(std::string(key)));
        // A member that is present but empty still fills its place, so callers can tell it from
        // one that was left out.
        if (found[i])
            fail(what() + ": member " + quote(std::string(key)) + " given twice");
        found[i] = child;
    }
    return found;
}

// The keys that `object` holds more than once.
std::set<std::string_view> repeatedKeys(JsonValue object) {
    // These are views into the document's text, not copies, so the returned set must not outlive
    // the document.
    std::vector<std::string_view> keys;
    for (const auto& [key, child] : object)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::set<std::string_view> repeated;
    // Sorting puts equal keys side by side: b, a, b becomes a, b, b, and the step at 2 reports b.
    // Starting at 1 leaves nothing to compare for an empty object or a single key.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i] == keys[i - 1])
            repeated.insert(keys[i]);
    }
    return repeated;
}

// The order is part of the contract, because `members` returns values by place: `JsonBuilder`
// reads libraries as `top[0]`, nodes as `top[1]`, connections as `top[2]` and publications as
// `top[3]`. A name moved or inserted here means changing those indexes too.
constexpr std::array<const char*, 4> kTopMembers{"libraries", "nodes", "connections",
                                                 "publications"};
// Read by place in `JsonBuilder::node`: `found[0]` is the type, `found[1]` the properties,
// `found[2]` the children and `found[3]` the publications.
constexpr std::array<const char*, 4> kNodeMembers{"type", "properties", "nodes", "publications"};
// Read by place in `JsonBuilder::publications`, in this same order from `found[0]` to `found[3]`.
constexpr std::array<const char*, 4> kPublicationMembers{"child", "prefix", "names", "exclude"};

// A function and not a constant, because `members` calls its `what` to get the words.
std::string theDescription() {
    return "the description";
}

// Fills a root that the caller owns by walking the document recursively, `nodes` and `node`
// calling each other for each level. It holds references only, so registry and root must outlive
// it. `libraries` is static because it has to run, and its libraries be loaded, before `build`
// looks up node types. The first fault throws and leaves the root partly filled; discarding it is
// the owner's part.
class JsonBuilder {
public:
    JsonBuilder(NodeRegistry& registry, PipelineRoot& root) : registry_(registry), root_(root) {}

    // Checks the document's shape and returns the library paths it names, before
    // anything is made.
    static std::vector<std::string> libraries(JsonValue document) {
        // Also refuses unknown and repeated top-level members, so those faults appear before any
        // library is loaded.
        const auto top = members(document, kTopMembers, theDescription);
        std::vector<std::string> paths;
        if (const auto& list = top[0]) {
            requireArray(*list, [] { return std::string("\"libraries\""); });
            for (const auto& [key, entry] : *list) {
                std::string path =
                    requireText(entry, [] { return std::string("each of \"libraries\""); });
                // Joined to the base directory in `buildJson`, an empty path would name that
                // directory and not a library.
                if (path.empty())
                    fail("\"libraries\" holds an empty path");
                paths.push_back(std::move(path));
            }
        }
        return paths;
    }

    // The order is fixed here, whatever order the document uses. Nodes come first because
    // publications name children and connections name ports of nodes at any depth, and both are
    // looked up in the tree as it stands.
    void build(JsonValue document) {
        const auto top = members(document, kTopMembers, theDescription);
        if (const auto& list = top[1])
            nodes(*list, root_, "");
        if (const auto& list = top[3])
            publications(*list, root_, "");
        if (const auto& list = top[2])
            connections(*list);
    }

private:
    void nodes(JsonValue list, NodeBase& parent, const std::string& parentPath) {
        requireObject(list, [&] {
            return parentPath.empty() ? std::string("\"nodes\"")
                                      : "\"nodes\" of node " + parentPath;
        });
        // Repeats must be caught here: `makeChild` would take the second entry for a child that
        // the parent's type had made and configure the same node twice. The fault is raised at the
        // first of the repeated entries, before its node is made.
        const std::set<std::string_view> repeated = repeatedKeys(list);
        for (const auto& [key, entry] : list) {
            const std::string name(key);
            if (repeated.count(key) != 0)
                fail("node " + joinPath(parentPath, name) + " given twice");
            node(name, entry, parent, parentPath);
        }
    }

    // Makes one node, then its children, then its publications, then its properties. Publications
    // follow the children because each one names a child that must exist by then.
    void node(const std::string& name, JsonValue entry, NodeBase& parent,
              const std::string& parentPath) {
        // `makeChild` checks the name again, but here it is refused before it becomes part of the
        // path that the later messages use.
        checkNodeName(name, parentPath);
        const std::string path = joinPath(parentPath, name);
        // Gives back a function that builds the words when called: for node a.b, `in(":
        // \"type\"")` yields `node a.b: "type"`. It refers to `path`, which lives until this call
        // ends.
        auto in = [&path](const char* what) {
            return [&path, what] { return "node " + path + what; };
        };
        const auto found = members(entry, kNodeMembers, in(""));
        std::string typeName;
        // Null stands for no "type" member at all, which `makeChild` treats as a plain node or as
        // a child of the parent's to be taken as it is. An empty "type" is not null and is handled
        // like any other type name.
        const std::string* type = nullptr;
        if (const auto& text = found[0]) {
            typeName = requireText(*text, in(": \"type\""));
            type = &typeName;
        }
        NodeBase* node = makeChild(registry_, parent, parentPath, name, type);
        if (const auto& list = found[2])
            nodes(*list, *node, path);
        if (const auto& list = found[3])
            publications(*list, *node, path);
        // Last, so that a node's published names can be set here too.
        if (const auto& values = found[1]) {
            requireObject(*values, in(": \"properties\""));
            for (const auto& [member, value] : *values) {
                const std::string key(member);
                const std::string& text = requireText(
                    value, [&path, &key] { return "node " + path + ": property " + key; });
                setProperty(*node, path, key, text);
            }
        }
    }

    void publications(JsonValue list, NodeBase& owner, const std::string& ownerPath) {
        const std::string where = nodeLabel(ownerPath);
        requireArray(list, [&] { return where + ": \"publications\""; });
        for (const auto& [unused, entry] : list) {
            const auto found =
                members(entry, kPublicationMembers, [&] { return where + ": each publication"; });
            // Tests presence only: an empty "prefix" is passed on as written. "names" and
            // "exclude" may be left out.
            if (!found[0] || !found[1])
                fail(where + ": a publication needs \"child\" and \"prefix\"");
            const std::string childName =
                requireText(*found[0], [&] { return where + ": \"child\""; });
            const std::string what = where + ": publication of child " + quote(childName);
            const std::string prefix =
                requireText(*found[1], [&] { return what + ": \"prefix\""; });
            // Names listed twice fall together in the set. A missing "names" and an empty one both
            // pass an empty set to `publishChildProperties`.
            std::set<std::string> names;
            if (const auto& listed = found[2]) {
                requireArray(*listed, [&] { return what + ": \"names\""; });
                for (const auto& [key, name] : *listed)
                    names.insert(requireText(name, [&] { return what + ": each of \"names\""; }));
            }
            bool exclude = false;
            if (const auto& flag = found[3]) {
                const std::string text = requireText(*flag, [&] { return what + ": \"exclude\""; });
                try {
                    exclude = fromString<bool>(text);
                } catch (const std::invalid_argument&) {
                    fail(what + ": \"exclude\" must be true or false, not " + quote(text));
                }
            }
            try {
                // Called for its fault alone, which names the missing part of the path; the node
                // it returns is not needed. Its message and any refusal by
                // `publishChildProperties` get the same prefix below.
                findNode(owner, ownerPath, childName);
                owner.publishChildProperties(childName, prefix, names, exclude);
            } catch (const std::invalid_argument& e) {
                fail(what + ": " + e.what());
            }
        }
    }

    void connections(JsonValue list) {
        requireArray(list, [] { return std::string("\"connections\""); });
        // Holds the pairs this document has listed, by port and not by text. Joins made by node
        // types are not in it, so listing one of those once is accepted.
        std::set<std::pair<const OutputBase*, const InputBase*>> made;
        for (const auto& [unused, entry] : list) {
            requireArray(entry, [] { return std::string("each connection"); });
            std::string ends[2];
            std::size_t count = 0;
            for (const auto& [key, end] : entry) {
                std::string text =
                    requireText(end, [] { return std::string("each end of a connection"); });
                // Counting goes on after the second end, so that an entry of three paths is
                // reported as having 3, while the test keeps the writes inside `ends`.
                if (count < 2)
                    ends[count] = std::move(text);
                ++count;
            }
            if (count != 2) {
                fail("a connection is an array of two paths, output then input; this one has " +
                     std::to_string(count));
            }
            // Refers to `ends` and builds its text when called, so it costs nothing for a
            // connection without a fault.
            auto label = [&] { return "connection " + quote(ends[0]) + " -> " + quote(ends[1]); };
            OutputBase* output = port<OutputBase>(ends[0], label, "output");
            InputBase* input = port<InputBase>(ends[1], label, "input");
            // Has to come before `join`, which returns without a word for ports that are joined
            // already and would hide the repeat.
            if (!made.emplace(output, input).second)
                fail(label() + " given twice");
            join(root_, output, input, ends[0], ends[1], label);
        }
    }

    // Finds the port at the end of a dotted path. The template argument picks the outputs or the
    // inputs, and `kind` is the matching word for the message.
    template <typename Port, typename Label>
    Port* port(const std::string& path, const Label& label, const char* kind) {
        // The last dot divides node from port, since nodes nest in the JSON form: "a.b.out" is
        // port "out" of node "a.b". ".out" and "a." are refused below, so a port of the root
        // itself can't be named.
        const std::size_t dot = path.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == path.size())
            fail(label() + ": " + quote(path) + " is not NODE.PORT");
        const std::string name = path.substr(dot + 1);
        NodeBase* node;
        try {
            node = findNode(root_, "", path.substr(0, dot));
        } catch (const std::invalid_argument& e) {
            fail(label() + ": " + e.what());
        }
        Port* found = nullptr;
        // The two maps hold different pointer types, so the branch that does not fit `Port` must
        // not be compiled. A null entry in a map ends up as a missing port.
        if constexpr (std::is_same_v<Port, OutputBase>) {
            auto it = node->outputs().find(name);
            found = it == node->outputs().end() ? nullptr : it->second.get();
        } else {
            auto it = node->inputs().find(name);
            found = it == node->inputs().end() ? nullptr : it->second.get();
        }
        if (found == nullptr)
            fail(label() + ": node " + path.substr(0, dot) + " has no " + kind + " " + quote(name));
        return found;
    }

    NodeRegistry& registry_;
    PipelineRoot& root_;
};

// `base` is the directory that relative library paths start from; when it is empty they start from
// the current directory. With base "/cfg", "lib/x.so" becomes "/cfg/lib/x.so", while an absolute
// path stays as it is.
std::unique_ptr<NodeBase> buildJson(JsonValue document, NodeRegistry& registry,
                                    const boost::filesystem::path& base) {
    for (const std::string& path : JsonBuilder::libraries(document)) {
        boost::filesystem::path file(path);
        try {
            // Never a bare name: the loader would search its own path for it.
            if (file.is_relative())
                file = base.empty() ? boost::filesystem::absolute(file) : base / file;
        } catch (const boost::filesystem::filesystem_error& e) {
            fail("library " + quote(path) + ": " + e.what());
        }
        try {
            // All libraries are loaded before the first node is made, as the document's types may
            // come from them. A loading fault is turned into the exception type of the other
            // description faults.
            loadNodeLibrary(file.string(), registry);
        } catch (const std::runtime_error& e) {
            fail(std::string("library: ") + e.what());
        }
    }
    // Owned here while it is being filled, so a fault in `build` destroys the partly made tree.
    auto root = std::make_unique<PipelineRoot>();
    JsonBuilder(registry, *root).build(document);
    return root;
}

// Turns the parser's own exception into the one used for description faults, keeping its line
// number.
JsonDocument parseJson(const std::string& text) {
    try {
        return JsonDocument(text, "");
    } catch (const pt::json_parser::json_parser_error& e) {
        fail("malformed JSON: line " + std::to_string(e.line()) + ": " + e.message());
    }
}

// --- the one-line form ------------------------------------------------------------------

struct Token {
    std::string text;  // without its quotes
    std::string raw;   // as written
    // Counted from 1, in bytes, at the token's first character, an opening quote included.
    std::size_t column = 0;
    std::size_t equals = std::string::npos;  // the first '=' outside quotes, in `text`
    // Set for a '!' outside quotes. A quoted one is ordinary text, which is why `build` tests this
    // flag and not the text.
    bool bang = false;
};

// `std::isspace` is undefined for negative values, and the bytes of UTF-8 text beyond ASCII are
// negative where `char` is signed; hence the cast.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

[[noreturn]] void failAt(std::size_t column, const std::string& raw, const std::string& message) {
    fail("column " + std::to_string(column) + " (" + quote(raw) + "): " + message);
}

// Splits at white space and around '!', with quotes holding text together: `a=X k="1 2"!Y` gives
// `a=X`, `k=1 2`, `!` and `Y`.
std::vector<Token> tokenize(const std::string& line) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        if (isSpace(line[i])) {
            ++i;
            continue;
        }
        Token token;
        token.column = i + 1;
        // Ends up as a token of its own even without spaces, because the loop further down also
        // stops at a '!' outside quotes.
        if (line[i] == '!') {
            token.bang = true;
            token.text = token.raw = "!";
            tokens.push_back(std::move(token));
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < n && !isSpace(line[i]) && line[i] != '!') {
            const char c = line[i];
            if (c == '\'' || c == '"') {
                // Remembered for the message about a missing closing quote. A quote may open in
                // the middle of a token, and the token goes on after it closes.
                const std::size_t open = i++;
                while (i < n && line[i] != c) {
                    // Inside double quotes a backslash is dropped before `"` or `\`, and the
                    // character after it is taken as it is, so an escaped quote does not end the
                    // text. Before other characters, and inside single quotes, the backslash
                    // stays.
                    if (c == '"' && line[i] == '\\' && i + 1 < n &&
                        (line[i + 1] == '"' || line[i + 1] == '\\')) {
                        ++i;
                    }
                    token.text += line[i++];
                }
                // The loop stopped at the end of the line and not at the matching quote.
                if (i == n)
                    failAt(open + 1, line.substr(start), "the quote is not closed");
                ++i;
                continue;
            }
            // The size of `text` so far is the index the '=' is about to get. For `'a=b'=c` that
            // is 3, the quoted '=' being passed over, although it stands at 5 in the raw token.
            if (c == '=' && token.equals == std::string::npos)
                token.equals = token.text.size();
            token.text += c;
            ++i;
        }
        token.raw = line.substr(start, i - start);
        // A description holds text that its JSON form can hold too.
        const std::size_t bad = detail::invalidUtf8(token.raw);
        // `bad` counts from the token's start: a token at index 4 with its bad byte at 2 is
        // reported at column 7.
        if (bad != std::string::npos)
            failAt(start + bad + 1, token.raw, detail::kNotUtf8);
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// Works in two passes. The first goes through the tokens, making nodes and setting properties at
// once but only noting the links; the second joins them. The delay matters because how a port name
// is read depends on whether a '!' stands on both sides of its element, which is known after the
// next token. Nothing clears the lists, so one object serves one `build`.
class LineBuilder {
public:
    LineBuilder(NodeRegistry& registry, PipelineRoot& root) : registry_(registry), root_(root) {}

    void build(const std::string& line) {
        // Elements and links keep pointers into this vector, so it must stay unchanged until the
        // last link is joined.
        const std::vector<Token> tokens = tokenize(line);
        if (tokens.empty())
            fail("the description is empty");
        const Token* bang = nullptr;  // a '!' that waits for its right side
        for (const Token& token : tokens) {
            if (token.bang) {
                if (bang != nullptr)
                    failAt(token.column, token.raw, "two '!' with no node between them");
                if (elements_.empty())
                    failAt(token.column, token.raw, "nothing before '!'");
                bang = &token;
                continue;
            }
            // Right after a '!' a token with '=' is a new node and never a property: in `a ! b=T`,
            // b is a node of type T even if `a` has a property b.
            if (bang != nullptr) {
                element(token);
                // `element` either appends exactly one entry or throws, so the last two entries
                // are the two sides of this '!'.
                elements_.back().joinedBefore = true;
                elements_[elements_.size() - 2].joinedAfter = true;
                links_.push_back(Link{elements_.size() - 2, elements_.size() - 1, bang});
                bang = nullptr;
                continue;
            }
            // The first token of a line can't be a property, as there is no node yet to set it on.
            if (!elements_.empty() && token.equals != std::string::npos && !startsNode(token)) {
                property(token);
                continue;
            }
            element(token);  // a new chain
        }
        if (bang != nullptr)
            failAt(bang->column, bang->raw, "nothing after '!'");
        // Between two '!' a port may be meant for either side, and `connect` falls back to trying
        // all ports on the side where the name does not exist. A name unknown on both sides, as a
        // mistyped `x` in `a ! b.x ! c`, would then be ignored; this loop refuses it before
        // anything is joined.
        for (const Element& e : elements_) {
            if (!e.port.empty() && e.joinedBefore && e.joinedAfter &&
                e.node->inputs().count(e.port) == 0 && e.node->outputs().count(e.port) == 0) {
                failAt(e.token->column, e.token->raw,
                       "node " + e.name + " has no port " + quote(e.port));
            }
        }
        for (const Link& link : links_)
            connect(link);
    }

private:
    struct Element {
        // Borrowed from the tree. Several elements may share a node, since `name.port` refers back
        // to one made earlier.
        NodeBase* node;
        std::string name;
        std::string port;  // as written after "name.", empty for none
        const Token* token;
        bool joinedBefore = false;
        bool joinedAfter = false;
    };
    struct Link {
        // Places in `elements_` and not pointers, because that vector moves its entries as it
        // grows.
        std::size_t left;
        std::size_t right;
        const Token* bang;
    };

    // After a node, "key=value" sets a property, unless the node has no property `key` and
    // `value` is a registered type: then it is a new node starting a new chain.
    bool startsNode(const Token& token) const {
        // Needs a token with '=' and an element before it, both of which `build` tests first. If
        // the last node has a property `rate`, `rate=5` sets it; `b=Sink` starts a node when there
        // is no property `b` and Sink is registered. When neither holds, the token goes to
        // `property`, whose fault names the missing key.
        const std::string key = token.text.substr(0, token.equals);
        const std::string value = token.text.substr(token.equals + 1);
        return findProperty(*elements_.back().node, key) == nullptr &&
               registry_.isRegistered(value);
    }

    void property(const Token& token) {
        const std::string key = token.text.substr(0, token.equals);
        if (key.empty())
            failAt(token.column, token.raw, "a property needs a name before '='");
        // Properties belong to the element written last, also when that element only refers back
        // to an earlier node.
        const Element& e = elements_.back();
        try {
            setProperty(*e.node, e.name, key, token.text.substr(token.equals + 1));
        } catch (const std::invalid_argument& error) {
            failAt(token.column, token.raw, error.what());
        }
    }

    // Reads a token as one of three things, in this order: `name=type` makes a named node,
    // `name.port` with a known name refers to that node, and anything else is a type whose node
    // gets an automatic name.
    void element(const Token& token) {
        const std::string& text = token.text;
        if (token.equals != std::string::npos) {
            const std::string name = text.substr(0, token.equals);
            const std::string type = text.substr(token.equals + 1);
            if (name.empty())
                failAt(token.column, token.raw, "a node needs a name before '='");
            if (type.empty())
                failAt(token.column, token.raw, "node " + name + " needs a type after '='");
            // Without this, `makeChild` would hand back the existing node when the types agree,
            // and one name would quietly stand for two mentions.
            if (childOf(root_, name) != nullptr)
                failAt(token.column, token.raw, "node name " + name + " is taken");
            make(token, name, type);
            return;
        }
        // Split at the first dot, as nodes of this form sit directly under the root. If the part
        // before it is no node, the whole text is a type, since type names may have dots too.
        // `cam.` refers to cam without naming a port, whereas a bare `cam` is read as a type.
        const std::size_t dot = text.find('.');
        if (dot != std::string::npos) {
            const std::string name = text.substr(0, dot);
            if (NodeBase* node = childOf(root_, name)) {
                elements_.push_back(Element{node, name, text.substr(dot + 1), &token});
                return;
            }
        }
        // Reached by a token of nothing but quotes, such as `''`.
        if (text.empty())
            failAt(token.column, token.raw, "an empty node type");
        make(token, automaticName(text), text);
    }

    // The type's last component in lower case, and the number of unnamed nodes of that type
    // made before, counted from 0; a number whose name is taken is skipped.
    std::string automaticName(const std::string& type) {
        const std::size_t dot = type.rfind('.');
        std::string stem = dot == std::string::npos ? type : type.substr(dot + 1);
        for (char& c : stem)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Counted by full type, while the stem drops what precedes the last dot. The first `a.Cam`
        // becomes cam0; the first `b.Cam` also starts at 0, finds cam0 taken and becomes cam1. The
        // reference stores the advance for the next node of that type.
        std::size_t& next = counters_[type];
        std::string name;
        do {
            name = stem + std::to_string(next++);
        } while (childOf(root_, name) != nullptr);
        return name;
    }

    void make(const Token& token, const std::string& name, const std::string& type) {
        try {
            // The parent path is empty because the parent is the root. `type` is passed by address
            // and so is never null here: this form does not make plain nodes.
            NodeBase* node = makeChild(registry_, root_, "", name, &type);
            elements_.push_back(Element{node, name, "", &token});
        } catch (const std::invalid_argument& e) {
            failAt(token.column, token.raw, e.what());
        }
    }

    // The pair of ports that `link` joins: a port named on either side, otherwise every
    // pair whose message types agree; exactly one pair must remain.
    void connect(const Link& link) {
        const Element& left = elements_[link.left];
        const Element& right = elements_[link.right];
        // Points a message at the '!' when the fault lies in the pairing and not in one side's
        // port name.
        auto at = [&](const std::string& message) {
            failAt(link.bang->column, link.bang->raw, message);
        };
        std::vector<std::pair<std::string, OutputBase*>> outputs;
        // A port name is binding here when the element starts its chain or when the name is an
        // output. In `a ! b.in ! c`, with `in` only an input, the link from b to c tries all
        // outputs of b.
        if (!left.port.empty() &&
            (!left.joinedBefore || left.node->outputs().count(left.port) != 0)) {
            auto it = left.node->outputs().find(left.port);
            if (it == left.node->outputs().end() || it->second == nullptr)
                failAt(left.token->column, left.token->raw,
                       "node " + left.name + " has no output " + quote(left.port));
            outputs.emplace_back(it->first, it->second.get());
        } else {
            for (const auto& [name, output] : left.node->outputs()) {
                if (output != nullptr)
                    outputs.emplace_back(name, output.get());
            }
        }
        std::vector<std::pair<std::string, InputBase*>> inputs;
        // The same for the right side: the name binds at the end of a chain or when it is an
        // input, otherwise all inputs are tried.
        if (!right.port.empty() &&
            (!right.joinedAfter || right.node->inputs().count(right.port) != 0)) {
            auto it = right.node->inputs().find(right.port);
            if (it == right.node->inputs().end() || it->second == nullptr)
                failAt(right.token->column, right.token->raw,
                       "node " + right.name + " has no input " + quote(right.port));
            inputs.emplace_back(it->first, it->second.get());
        } else {
            for (const auto& [name, input] : right.node->inputs()) {
                if (input != nullptr)
                    inputs.emplace_back(name, input.get());
            }
        }
        if (outputs.empty())
            at("node " + left.name + " has no output");
        if (inputs.empty())
            at("node " + right.name + " has no input");
        // Places in `outputs` and `inputs` of the pairs that agree. With outputs of types A and B
        // and one input of type B, the single entry is (1, 0).
        std::vector<std::pair<std::size_t, std::size_t>> fits;
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                if (outputs[o].second->messageType() == inputs[i].second->messageType())
                    fits.emplace_back(o, i);
            }
        }
        auto outPath = [&](std::size_t o) { return left.name + "." + outputs[o].first; };
        auto inPath = [&](std::size_t i) { return right.name + "." + inputs[i].first; };
        if (fits.empty()) {
            // With one candidate on each side the message can name both ports and types; with more
            // it stays general.
            if (outputs.size() == 1 && inputs.size() == 1) {
                at("type mismatch: output " + outPath(0) + " sends " +
                   outputs[0].second->messageType() + ", input " + inPath(0) + " requires " +
                   inputs[0].second->messageType());
            }
            at("no output of node " + left.name + " matches an input of node " + right.name +
               " by message type");
        }
        // No pair is preferred by order or name. The message lists the candidates in the form `a.x
        // ! b.in`, ready to be written into the line.
        if (fits.size() > 1) {
            std::string pairs;
            for (const auto& [o, i] : fits)
                pairs += (pairs.empty() ? "" : ", ") + outPath(o) + " ! " + inPath(i);
            at("ambiguous: " + std::to_string(fits.size()) + " pairs of ports fit (" + pairs +
               "); name the ports as NODE.PORT");
        }
        const auto [o, i] = fits.front();
        try {
            // `o` and `i` are copied under their own names because C++17 lambdas can't capture
            // structured bindings.
            join(root_, outputs[o].second, inputs[i].second, outPath(o), inPath(i),
                 [&, o = o, i = i] { return "connection " + outPath(o) + " ! " + inPath(i); });
        } catch (const std::invalid_argument& e) {
            at(e.what());
        }
    }

    NodeRegistry& registry_;
    PipelineRoot& root_;
    std::vector<Element> elements_;
    std::vector<Link> links_;
    // Keyed by the full type as written; see `automaticName`.
    std::map<std::string, std::size_t> counters_;
};

// Made absolute before the file name is cut off: the parent of a bare "p.json" would be an empty
// path, whereas this gives the current directory in full.
boost::filesystem::path fileDirectory(const std::string& path) {
    try {
        return boost::filesystem::absolute(path).parent_path();
    } catch (const boost::filesystem::filesystem_error& e) {
        fail(path + ": " + e.what());
    }
}

// The first character that is not white space decides, and only '{' means JSON; a description
// starting with '[' is read as a line. Blank text gives false, so `LineBuilder` reports it as
// empty.
bool looksLikeJson(const std::string& description) {
    for (char c : description) {
        if (!isSpace(c))
            return c == '{';
    }
    return false;
}

}  // namespace

// The parsed document is a temporary that lives until `buildJson` returns, which its views into
// the text need. With no file to start from, relative library paths are taken from the current
// directory.
std::unique_ptr<NodeBase> buildPipeline(const std::string& description, NodeRegistry& registry) {
    if (looksLikeJson(description))
        return buildJson(parseJson(description).root(), registry, {});
    auto root = std::make_unique<PipelineRoot>();
    LineBuilder(registry, *root).build(description);
    return root;
}

std::unique_ptr<NodeBase> buildPipelineFromFile(const std::string& path, NodeRegistry& registry) {
    // Declared outside the `try` so that reading faults and building faults are caught apart, and
    // so that the document outlives the build that reads from it.
    std::optional<JsonDocument> document;
    try {
        document.emplace(detail::readJsonFileText(path), path);
    } catch (const pt::json_parser::json_parser_error& e) {
        // The line is given only when the error carries one above 0.
        fail(path + ": " + (e.line() > 0 ? "line " + std::to_string(e.line()) + ": " : "") +
             e.message());
    }
    // Puts the file's path before the fault, as in `p.json: node a given twice`.
    try {
        return buildJson(document->root(), registry, fileDirectory(path));
    } catch (const std::invalid_argument& e) {
        fail(path + ": " + e.what());
    }
}

bool namesPipelineFile(const std::string& text) {
    // A file name can't hold a zero byte; the system would read the name as ending there.
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    // With an error code `status` does not throw, so a name that does not exist is an answer here
    // and not a failure.
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(text, error);
    // A whole JSON document or a long line is too long for a name, whatever it ends in.
    if (error == boost::system::errc::filename_too_long)
        return false;
    const std::string suffix = ".json";
    // The size test comes first because the subtraction would wrap around for text shorter than
    // the suffix.
    const bool json = text.size() >= suffix.size() &&
                      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    // Text ending in ".json" counts even if no such file exists, so a mistyped file name is not
    // taken for a description. Other text has to name an existing regular file; a directory does
    // not count.
    return json || (!error && boost::filesystem::is_regular_file(status));
}

}  // namespace nb
