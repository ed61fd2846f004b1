/*
 * Lists the node types in a registry and describes a single type, as aligned text or as JSON. Both
 * descriptions create an instance of the type and read its inputs, outputs, properties, methods
 * and child nodes from it, so describing a type runs its construction. For text, rowsOf turns each
 * map into rows of strings, which section measures and prints. For JSON, entriesOf builds one
 * object per element, addList hangs them under the root, and the whole tree is written at the end.
 */
#include "catalog.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <nb/node.hpp>

namespace launch {

namespace {

// The placeholder is for readers of the text output; describeTypeJson writes the library name
// unchanged, so there it stays an empty string.
std::string libraryText(const nb::NodeRegistry& registry, const std::string& type) {
    const std::string library = registry.libraryOf(type);
    return library.empty() ? "(built in)" : library;
}

// Writes `rows` under `title`, their columns aligned, or "  (none)".
void section(std::ostream& out, const char* title,
             const std::vector<std::vector<std::string>>& rows) {
    out << '\n' << title << ":\n";
    if (rows.empty()) {
        out << "  (none)\n";
        return;
    }
    // A first pass finds the widest cell of each column, because no line can be padded before all
    // rows are known.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Grows to the longest row so far and never shrinks, so rows may differ in length and the
        // second pass finds a width for every cell.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += ' ' + row[i];
            // The last cell gets no padding. With widths 4 and 3, the row "in", "int" pads "in" by
            // 4 - 2 + 1 = 3 spaces, and the space before the next cell makes the gap 4, so columns
            // are at least two spaces apart.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 1, ' ');
        }
        // An empty last cell, such as a missing description, would leave blanks at the end of the
        // line. When the line is all blanks, npos + 1 wraps to 0 and an empty line is written.
        out << line.substr(0, line.find_last_not_of(' ') + 1) << '\n';
    }
}

// One row per element of `map` (null ones left out), made by `row`.
template <typename Map, typename Row>
std::vector<std::vector<std::string>> rowsOf(const Map& map, Row&& row) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, element] : map) {
        if (element)
            rows.push_back(row(name, *element));
    }
    return rows;
}

// A property's default as the command line would take it back: quoted when it is empty or
// has spaces.
std::string defaultText(const nb::PropertyBase& property) {
    // An exception from defaultValue() becomes the cell's text, so one property cannot cut the
    // table short.
    try {
        const std::string text = property.defaultValue();
        if (text.empty() || text.find_first_of(" \t") != std::string::npos)
            return '"' + text + '"';
        return text;
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

// What the property's descriptor allows, or "-".
std::string allowedText(const nb::PropertyBase& property) {
    const nb::PropertyDescriptor* described = property.descriptor();
    // A property without a descriptor and one whose descriptor returns an empty text both show as
    // "-".
    const std::string allowed = described != nullptr ? described->allowed() : std::string();
    return allowed.empty() ? "-" : allowed;
}

// "read-only", "live" (may change while running), or "-".
std::string flagsText(const nb::PropertyBase& property) {
    const nb::PropertyDescriptor* described = property.descriptor();
    // Tested first, so a property with both flags set shows as "read-only".
    if (described != nullptr && described->readOnly)
        return "read-only";
    if (described != nullptr && described->changeableWhileRunning)
        return "live";
    return "-";
}

namespace pt = boost::property_tree;

// Adds a member without reading a '.' in the key as a path, as put() would.
pt::ptree& add(pt::ptree& tree, const std::string& key, pt::ptree value = {}) {
    // push_back appends even when the key is already there, so members keep the order of the
    // calls. The reference returned is to the child inside the tree, which lets callers fill it in
    // place.
    return tree.push_back(pt::ptree::value_type(key, std::move(value)))->second;
}

// Makes a leaf: the text is the node's own data, and it has no children.
void add(pt::ptree& tree, const std::string& key, const std::string& text) {
    add(tree, key).put_value(text);
}

// Adds `list` as an array under `key`; an empty one is left out, since a property tree
// writes an empty array as "".
void addList(pt::ptree& tree, const std::string& key, std::vector<pt::ptree> list) {
    if (list.empty())
        return;
    // write_json prints a node whose children all have empty keys as a JSON array, hence the ""
    // given to each entry.
    pt::ptree& array = add(tree, key);
    for (auto& entry : list)
        array.push_back(pt::ptree::value_type("", std::move(entry)));
}

// The JSON counterpart of rowsOf: one object per element that is not null, with "name" as its
// first member. `entry` then adds the other members to the same object.
template <typename Map, typename Entry>
std::vector<pt::ptree> entriesOf(const Map& map, Entry&& entry) {
    std::vector<pt::ptree> list;
    for (const auto& [name, element] : map) {
        if (!element)
            continue;
        pt::ptree item;
        add(item, "name", name);
        entry(item, *element);
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace

// Goes over the factories twice, first for the longest name, then to print. With the names "a" and
// "abcd" the width is 4, so "a" is followed by 3 spaces and the 2 that separate the columns. An
// empty registry prints nothing.
void listTypes(const nb::NodeRegistry& registry, std::ostream& out) {
    std::size_t width = 0;
    for (const auto& entry : registry.factories())
        width = std::max(width, entry.first.size());
    for (const auto& entry : registry.factories()) {
        out << entry.first << std::string(width - entry.first.size(), ' ') << "  "
            << libraryText(registry, entry.first) << '\n';
    }
    out.flush();
}

// The instance is made before the first write, so if creation throws, `out` is untouched. Later
// sections are written as they are made.
void describeType(nb::NodeRegistry& registry, const std::string& type, std::ostream& out) {
    const std::unique_ptr<nb::NodeBase> node = registry.createNodeInstance(type);
    out << type << "\n  library: " << libraryText(registry, type) << '\n';
    using Row = std::vector<std::string>;
    section(out, "inputs", rowsOf(node->inputs(), [](const std::string& name, const auto& input) {
                return Row{name, input.messageType(), input.description()};
            }));
    section(out, "outputs",
            rowsOf(node->outputs(), [](const std::string& name, const auto& output) {
                return Row{name, output.messageType()};
            }));
    // The headings are an ordinary first row, so section aligns them with the values below.
    std::vector<Row> properties = {{"NAME", "TYPE", "DEFAULT", "ALLOWED", "FLAGS", "DESCRIPTION"}};
    for (auto& row : rowsOf(node->properties(), [](const std::string&name, const auto&property) {
             return Row{name,
                        property.typeName(),
                        defaultText(property),
                        allowedText(property),
                        flagsText(property),
                        property.description()};
         }))
        properties.push_back(std::move(row));
    // A size of 1 means only the headings are there; passing no rows instead makes section print
    // "(none)".
    section(out, "properties", properties.size() > 1 ? properties : std::vector<Row>{});
    // Methods and child nodes get no section at all when there are none, unlike the three above,
    // which then say "(none)".
    if (!node->methods().empty()) {
        section(out, "methods",
                rowsOf(node->methods(), [](const std::string& name, const auto& method) {
                    return Row{name, method.signature(), method.description()};
                }));
    }
    if (!node->nodes().empty()) {
        section(out, "nodes", rowsOf(node->nodes(), [](const std::string& name, const auto& child) {
                    return Row{name, child.typeName().empty() ? std::string("(plain node)")
                                                              : child.typeName()};
                }));
    }
    out.flush();
}

// Builds the complete tree before writing, so an exception while reading the node leaves `out`
// without partial JSON.
void describeTypeJson(nb::NodeRegistry& registry, const std::string& type, std::ostream& out) {
    const std::unique_ptr<nb::NodeBase> node = registry.createNodeInstance(type);
    pt::ptree root;
    add(root, "type", type);
    add(root, "library", registry.libraryOf(type));
    addList(root, "inputs", entriesOf(node->inputs(), [](pt::ptree& item, const auto& input) {
                add(item, "message_type", input.messageType());
                add(item, "description", input.description());
            }));
    addList(root, "outputs", entriesOf(node->outputs(), [](pt::ptree& item, const auto& output) {
                add(item, "message_type", output.messageType());
            }));
    addList(root, "properties",
            entriesOf(node->properties(), [](pt::ptree& item, const nb::PropertyBase& property) {
                add(item, "type", property.typeName());
                add(item, "default", property.defaultValue());
                add(item, "description", property.description());
                const nb::PropertyDescriptor* described = property.descriptor();
                // A default descriptor takes the place of an absent one, so the code below needs
                // no further null tests. It must live as long as `d`, which may refer to it.
                const nb::PropertyDescriptor none;
                const nb::PropertyDescriptor& d = described != nullptr ? *described : none;
                // The bounds are texts, and only an empty one is left out: a minimum of "0" is
                // still written.
                if (!d.minimum.empty())
                    add(item, "minimum", d.minimum);
                if (!d.maximum.empty())
                    add(item, "maximum", d.maximum);
                if (!d.step.empty())
                    add(item, "step", d.step);
                // Each choice is a leaf without a name, so the array holds plain strings rather
                // than objects.
                std::vector<pt::ptree> choices;
                for (const std::string& choice : d.choices) {
                    choices.emplace_back();
                    choices.back().put_value(choice);
                }
                addList(item, "choices", std::move(choices));
                // write_json quotes every value, so a reader gets the strings "true" and "false",
                // not JSON booleans.
                add(item, "read_only", d.readOnly ? "true" : "false");
                add(item, "changeable_while_running", d.changeableWhileRunning ? "true" : "false");
            }));
    addList(root, "methods", entriesOf(node->methods(), [](pt::ptree& item, const auto& method) {
                add(item, "signature", method.signature());
                add(item, "description", method.description());
            }));
    // A child without a type name keeps an empty "type" here, where the text form says "(plain
    // node)".
    addList(root, "nodes", entriesOf(node->nodes(), [](pt::ptree& item, const auto& child) {
                add(item, "type", child.typeName());
            }));
    pt::write_json(out, root, true);
    out.flush();
}

}  // namespace launch
