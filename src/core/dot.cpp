#include <cstddef>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nb/node.hpp"
#include "nb/property_link.hpp"

namespace nb {

namespace {

// Where a text goes: a plain quoted string (a cluster or edge label), or a field of a
// record label, where braces, bars, angle brackets and spaces mean something.
enum class Context { Plain, Record };

// Length of the well-formed UTF-8 sequence at `i`, or 0. Graphviz warns about malformed
// input and guesses another charset, so every byte outside such a sequence is written
// as text instead.
std::size_t utf8Length(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return n;
}

// `text` as it must stand between the double quotes of a DOT string to show as itself. A
// backslash is doubled, so that no escape of Graphviz's labels (\N, \l, ...) is formed; a
// line end becomes a centred line break; other control characters and malformed UTF-8
// show as \xHH.
std::string escape(const std::string& text, Context context) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (const std::size_t n = utf8Length(text, i)) {
                out.append(text, i, n);
                i += n;
                continue;
            }
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
            continue;
        } else if (c >= 0x20 && c < 0x7F) {
            if (context == Context::Record &&
                (c == '{' || c == '}' || c == '|' || c == '<' || c == '>' || c == ' '))
                out += '\\';  // a record collapses and trims plain spaces
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += "\\\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        ++i;
    }
    return out;
}

std::string quoted(const std::string& text) {
    return '"' + escape(text, Context::Plain) + '"';
}

// A value as the picture shows it; a holder that cannot give its text must not stop the
// rest.
std::string valueText(const PropertyBase& property) {
    try {
        return property.valueBase()->toString();
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

class DotWriter {
public:
    explicit DotWriter(std::ostream& out) : out_(out) {}

    void write(const NodeBase& root) {
        out_ << "digraph nubelo {\n"
                "  rankdir=LR;\n"
                "  node [fontsize=10];\n"
                "  edge [fontsize=9];\n";
        // Depth first without recursion, so that a deep tree cannot exhaust the stack: a
        // frame is a node whose cluster is open, with the next child to visit.
        struct Frame {
            const NodeBase* node;
            NodeBase::NodeMap::const_iterator next;
        };
        std::vector<Frame> stack;
        open(root, 0);
        stack.push_back({&root, root.nodes().begin()});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.node->nodes().end()) {
                out_ << indent(stack.size() - 1) << "}\n";
                stack.pop_back();
                continue;
            }
            const NodeBase* child = (top.next++)->second.get();
            if (!child)
                continue;
            open(*child, stack.size());
            stack.push_back({child, child->nodes().begin()});
        }
        writeEdges();
        out_ << "}\n";
        out_.flush();
    }

private:
    // Graphviz reads nesting from braces; deep trees get no wider than this.
    static std::string indent(std::size_t depth) {
        return std::string(2 * (depth < 16 ? depth + 1 : 17), ' ');
    }

    std::string newId() { return "n" + std::to_string(nextId_++); }

    // Opens the cluster of `node` and writes its label, ports, properties and methods.
    void open(const NodeBase& node, std::size_t depth) {
        const std::string in = indent(depth);
        const std::string inner = indent(depth + 1);
        std::string label = node.name();
        if (label.empty() && depth == 0)
            label = "(root)";
        if (!node.typeName().empty())
            label += "\n(" + node.typeName() + ")";
        out_ << in << "subgraph cluster_" << nextCluster_++ << " {\n"
             << inner << "label=" << quoted(label) << ";\n";

        bool empty = true;
        for (const auto& [name, input] : node.inputs()) {
            if (!input)
                continue;
            const std::string id = newId();
            inputs_.emplace(input.get(), id);
            port(inner, id, name, input->messageType(), "#dbe9f6");
            empty = false;
        }
        for (const auto& [name, output] : node.outputs()) {
            if (!output)
                continue;
            const std::string id = newId();
            outputs_.emplace_back(output.get(), id);
            port(inner, id, name, output->messageType(), "#fdf1c7");
            empty = false;
        }

        std::string fields;
        const auto field = [&fields](const std::string& text) {
            if (!fields.empty())
                fields += '|';
            fields += escape(text, Context::Record);
        };
        for (const auto& [name, property] : node.properties()) {
            if (!property)
                continue;
            std::string text = name + " = " + valueText(*property);
            if (auto* link = dynamic_cast<const PropertyLink*>(property.get())) {
                const std::string path = link->target() ? link->target()->objectPath() : "";
                text += " -> " + (path.empty() ? std::string("(link)") : path);
            }
            field(text);
        }
        for (const auto& entry : node.methods()) {
            if (entry.second)
                field(entry.first + "()");
        }
        if (!fields.empty()) {
            out_ << inner << newId() << " [shape=Mrecord, label=\"" << fields << "\"];\n";
            empty = false;
        }
        // A cluster is drawn only around something.
        if (empty && node.nodes().empty())
            out_ << inner << newId() << " [shape=point, style=invis];\n";
    }

    void port(const std::string& in, const std::string& id, const std::string& name,
              const std::string& type, const char* colour) {
        out_ << in << id << " [shape=record, style=filled, fillcolor=\"" << colour << "\", label=\""
             << escape(name, Context::Record) << '|' << escape(type, Context::Record) << "\"];\n";
    }

    // One edge per joint, labelled with the message type; an input outside the tree is
    // drawn once, by its path, outside every cluster.
    void writeEdges() {
        for (const auto& [output, id] : outputs_) {
            const std::string type = quoted(output->messageType());
            for (const Joint& joint : output->joints()) {
                auto it = inputs_.find(joint.input);
                if (it == inputs_.end()) {
                    const std::string outside = newId();
                    out_ << "  " << outside
                         << " [shape=plaintext, label=" << quoted(joint.input->objectPath())
                         << "];\n";
                    it = inputs_.emplace(joint.input, outside).first;
                }
                out_ << "  " << id << " -> " << it->second << " [label=" << type << "];\n";
            }
        }
    }

    std::ostream& out_;
    std::size_t nextId_ = 0;
    std::size_t nextCluster_ = 0;
    std::unordered_map<const InputBase*, std::string> inputs_;
    std::vector<std::pair<const OutputBase*, std::string>> outputs_;
};

}  // namespace

void writeDot(std::ostream& out, const NodeBase& node) {
    DotWriter(out).write(node);
}

}  // namespace nb
