#include <ostream>
#include <string>
#include <vector>

#include "nb/node.hpp"
#include "nb/property_link.hpp"

namespace nb {

namespace {

// A value as a listing shows it; a holder that cannot give its text must not stop the
// listing of the rest.
std::string valueText(const PropertyBase& property) {
    try {
        return property.valueBase()->toString();
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

// The elements of `node` other than its child nodes, at one indentation.
void printElements(std::ostream& out, const NodeBase& node, const std::string& indent) {
    for (const auto& [name, input] : node.inputs()) {
        out << indent << "input " << name;
        if (input)
            out << " : " << input->messageType();
        out << '\n';
    }
    for (const auto& [name, output] : node.outputs()) {
        out << indent << "output " << name;
        if (output) {
            std::size_t n = output->subscriberCount();
            out << " : " << output->messageType() << " (" << n
                << (n == 1 ? " subscriber)" : " subscribers)");
        }
        out << '\n';
    }
    for (const auto& entry : node.methods())
        out << indent << "method " << entry.first << '\n';
    for (const auto& [name, property] : node.properties()) {
        out << indent << "property " << name;
        if (property) {
            out << " = " << valueText(*property);
            if (auto* link = dynamic_cast<const PropertyLink*>(property.get())) {
                std::string path = link->target()->objectPath();
                out << " -> " << (path.empty() ? "(link)" : path);
            }
        }
        out << '\n';
    }
}

// Depth first with a stack of its own, so that a deep tree does not exhaust the call stack.
void printNode(std::ostream& out, const NodeBase& top) {
    struct Level {
        const NodeBase* node;
        NodeBase::NodeMap::const_iterator next;
    };
    std::vector<Level> stack;
    std::string indent = "  ";
    printElements(out, top, indent);
    stack.push_back({&top, top.nodes().begin()});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.node->nodes().end()) {
            stack.pop_back();
            indent.resize(indent.size() - 2);
            continue;
        }
        const auto& [name, child] = *level.next++;
        out << indent << "node " << name << '\n';
        if (!child)
            continue;  // a null stored through the modifiable map: nothing below it
        indent += "  ";
        printElements(out, *child, indent);
        stack.push_back({child.get(), child->nodes().begin()});
    }
}

}  // namespace

void printTree(std::ostream& out, const NodeBase& node) {
    const std::string name = node.name();
    out << (name.empty() ? "(root)" : name) << '\n';
    printNode(out, node);
    out.flush();
}

}  // namespace nb
