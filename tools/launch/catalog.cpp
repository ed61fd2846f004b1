#include "catalog.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <nb/node.hpp>

namespace launch {

namespace {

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
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += ' ' + row[i];
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 1, ' ');
        }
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
    try {
        const std::string text = property.defaultValue();
        if (text.empty() || text.find_first_of(" \t") != std::string::npos)
            return '"' + text + '"';
        return text;
    } catch (const std::exception& e) {
        return std::string("<") + e.what() + ">";
    }
}

}  // namespace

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
    std::vector<Row> properties = {{"NAME", "TYPE", "DEFAULT", "DESCRIPTION"}};
    for (auto& row : rowsOf(node->properties(), [](const std::string&name, const auto&property) {
             return Row{name, property.typeName(), defaultText(property), property.description()};
         }))
        properties.push_back(std::move(row));
    section(out, "properties", properties.size() > 1 ? properties : std::vector<Row>{});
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

}  // namespace launch
