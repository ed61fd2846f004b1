// Writing a tree back as a JSON description that builds it again.
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../app/json_file.hpp"
#include "nb/pipeline.hpp"
#include "nb/property_link.hpp"
#include "nb/queue.hpp"
#include "pipeline_root.hpp"

namespace nb {

namespace detail {

const std::string& nodeTypeName(const NodeBase& node) {
    return node.typeName();
}

// Ports are compared by address, so an input of the same name elsewhere in the tree does not
// count. The walk ends at the first joint that leads to `input`.
bool joined(OutputBase& output, const InputBase& input) {
    // A fresh output, the common case, needs no listing.
    if (output.subscriberCount() == 0)
        return false;
    for (const Joint& joint : output.joints()) {
        if (joint.input == &input)
            return true;
    }
    return false;
}

}  // namespace detail

namespace {

namespace pt = boost::property_tree;

[[noreturn]] void fail(const std::string& message) {
    throw std::invalid_argument(message);
}

// The root's path is empty, so its child `a` gets the path "a" and not ".a"; below that, "a" and
// "b" give "a.b".
std::string joinPath(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "." + name;
}

// Members are added with push_back: put() would take a '.' in a key for a path.
pt::ptree& add(pt::ptree& tree, const std::string& key, pt::ptree value = {}) {
    // The reference leads into `tree`, so a caller can go on filling the new child in place, as
    // publications() does with "names". An empty key makes an array element: the JSON writer turns
    // a list whose keys are all empty into an array.
    return tree.push_back(pt::ptree::value_type(key, std::move(value)))->second;
}

pt::ptree text(const std::string& value) {
    return pt::ptree(value);
}

// Serves for one call of describe(): ports() appends to `outputs_`, so a second call would write
// every connection twice. The maps hold plain pointers into the tree, which must stay unchanged
// meanwhile.
class Describer {
public:
    explicit Describer(const NodeBase& root) : root_(root) {}

    pt::ptree describe() {
        // Runs over the whole tree first, because a joint may lead to a node anywhere in it and
        // both its ends need a path.
        ports(root_, "");
        pt::ptree document;
        // Only what lies below the root is written, with its publications; its own type and
        // properties are left out.
        pt::ptree children = nodes(root_, "", false);
        if (!children.empty())
            add(document, "nodes", std::move(children));
        pt::ptree published = publications(root_);
        if (!published.empty())
            add(document, "publications", std::move(published));
        pt::ptree joints;
        // Each joint becomes a pair of paths, output first: ["camera.image", "viewer.input"]. The
        // order follows the outputs in the tree and then the joints of each output, not the
        // addresses by which `inputs_` is sorted.
        for (const auto& [output, path] : outputs_) {
            for (const Joint& joint : output->joints()) {
                auto it = inputs_.find(joint.input);
                if (it == inputs_.end())
                    continue;  // leads out of the tree
                pt::ptree pair;
                add(pair, "", text(path));
                add(pair, "", text(it->second));
                add(joints, "", std::move(pair));
            }
        }
        if (!joints.empty())
            add(document, "connections", std::move(joints));
        return document;
    }

private:
    // Notes the path of every port below `node`, outputs in the order the tree holds them.
    void ports(const NodeBase& node, const std::string& path) {
        for (const auto& [name, output] : node.outputs()) {
            if (output != nullptr)
                outputs_.emplace_back(output.get(), joinPath(path, name));
        }
        for (const auto& [name, input] : node.inputs()) {
            if (input != nullptr)
                inputs_.emplace(input.get(), joinPath(path, name));
        }
        for (const auto& [name, child] : node.nodes()) {
            if (child != nullptr)
                ports(*child, joinPath(path, name));
        }
    }

    pt::ptree nodes(const NodeBase& parent, const std::string& parentPath, bool parentTyped) {
        pt::ptree list;
        for (const auto& [name, child] : parent.nodes()) {
            if (child == nullptr)
                continue;
            const std::string path = joinPath(parentPath, name);
            // The '.' separates the levels of a path: a child "b.c" of "a" would get the path
            // "a.b.c", the same as a node "c" inside "b" inside "a".
            if (name.empty() || name.find('.') != std::string::npos)
                fail("node " + path + ": a name with a '.' or none cannot be described");
            add(list, name, node(*child, path, parentTyped));
        }
        return list;
    }

    pt::ptree node(const NodeBase& node, const std::string& path, bool parentTyped) {
        pt::ptree entry;
        const std::string type = detail::nodeTypeName(node);
        if (!type.empty()) {
            // A plain NodeBase needs no type. A derived class without one passes only directly
            // below a typed parent, which is taken to make it. Since `parentTyped` looks one level
            // up, a typed node holding a plain group that holds such a child is refused.
            add(entry, "type", text(type));
        } else if (typeid(node) != typeid(NodeBase) && !parentTyped) {
            fail("node " + path + " has no type name, so nothing would make it again");
        }
        pt::ptree values;
        for (const auto& [key, property] : node.properties()) {
            if (property == nullptr || dynamic_cast<const PropertyLink*>(property.get()))
                continue;  // a link comes back with its publication
            if (property->readOnly())
                continue;  // a counter: nothing to set when the tree is built again
            // Values are written as text whatever their type, so a number 1.5 stands in the
            // document as "1.5".
            add(values, key, text(property->valueBase()->toString()));
        }
        if (!values.empty())
            add(entry, "properties", std::move(values));
        pt::ptree children = nodes(node, path, !type.empty());
        if (!children.empty())
            add(entry, "nodes", std::move(children));
        pt::ptree published = publications(node);
        if (!published.empty())
            add(entry, "publications", std::move(published));
        return entry;
    }

    static pt::ptree publications(const NodeBase& node) {
        pt::ptree list;
        for (const NodeBase::Publication& publication : node.publications()) {
            pt::ptree entry;
            add(entry, "child", text(publication.child));
            add(entry, "prefix", text(publication.prefix));
            // Without names the entry holds just the child and the prefix; "exclude" says how to
            // take the names, so it is written only beside them and only when true.
            if (!publication.names.empty()) {
                pt::ptree& names = add(entry, "names");
                for (const std::string& name : publication.names)
                    add(names, "", text(name));
                if (publication.exclude)
                    add(entry, "exclude", text("true"));
            }
            add(list, "", std::move(entry));
        }
        return list;
    }

    const NodeBase& root_;
    std::vector<std::pair<const OutputBase*, std::string>> outputs_;
    std::map<const InputBase*, std::string> inputs_;
};

}  // namespace

std::string describePipeline(const NodeBase& root) {
    const pt::ptree document = Describer(root).describe();
    std::ostringstream out;
    // The writer's own error becomes the std::invalid_argument that fail() throws, so a caller
    // meets one exception type for every refusal made here.
    try {
        pt::write_json(out, document, true);
    } catch (const pt::json_parser_error& e) {
        fail("the tree cannot be described: " + e.message());
    }
    std::string result = out.str();
    // The writer passes any byte above 0x7F on, and the reader refuses text that is not
    // UTF-8: a description must build again.
    if (detail::invalidUtf8(result) != std::string::npos)
        fail("the tree holds text that is not UTF-8, which a description cannot hold");
    return result;
}

}  // namespace nb
