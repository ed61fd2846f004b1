#pragma once

// The plain Boost.Program_options parse of a command line over a node tree: every
// property's option in one description, one parse. The command line test, its fuzzer and
// its benchmark hold the application's parse against it.

#include <cstddef>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>

#include <nb/node.hpp>

namespace oneDescription {

namespace po = boost::program_options;

/// Calls `fn` with the path and property of every property of `node` and its children,
/// in the order of the options: a node's properties by key, then its children by key.
inline void forEachProperty(nb::NodeBase& node, const std::string& prefix,
                            const std::function<void(const std::string&, nb::PropertyBase&)>& fn) {
    const std::string head = prefix.empty() ? std::string() : prefix + ".";
    for (auto& [key, property] : node.properties())
        fn(head + key, *property);
    for (auto& [key, child] : node.nodes())
        forEachProperty(*child, head + key, fn);
}

/// Every property of the tree as "path=value" lines, in the walk's order.
inline std::string valuesOf(nb::NodeBase& root) {
    std::string text;
    forEachProperty(root, {}, [&](const std::string& name, nb::PropertyBase& property) {
        text += name + "=" + property.valueBase()->toString() + "\n";
    });
    return text;
}

/// How often a path that several properties share (a child's and a link published under
/// the same path) becomes an option.
enum class Names { Once, AsWalked };

/// Adds "help", "config", the statistics options and an option per property path of
/// `root` to `options`.
inline void describe(nb::NodeBase& root, po::options_description& options, Names names) {
    options.add_options()("help", "produce help message");
    options.add_options()("config", po::value<std::string>());
    options.add_options()("stats", po::value<std::string>(),
                          "a table of every port every arg seconds (default 1)");
    options.add_options()("stats-json", po::value<std::string>(),
                          "append the figures to the file arg as JSON lines");
    options.add_options()("latency", "measure how old messages are when they arrive");
    std::set<std::string> seen;
    // Each with its type and default, as --help shows them (these trees declare no ranges).
    forEachProperty(root, {}, [&](const std::string& name, nb::PropertyBase& property) {
        if (names == Names::AsWalked || seen.insert(name).second) {
            const std::string text = property.description();
            options.add_options()(
                name.c_str(), po::value<std::string>()->value_name(property.typeName()),
                ((text.empty() ? text : text + " ") + "(default " + property.defaultValue() + ")")
                    .c_str());
        }
    });
}

/// `args` (the program's name first) with each "--NAME=" after the name split into
/// "--NAME" and "", the way the application reads it.
inline std::vector<std::string> splitEmptyValues(const std::vector<std::string>& args) {
    std::vector<std::string> text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i > 0 && arg.rfind("--", 0) == 0 && arg.size() > 3 && arg.find('=') == arg.size() - 1) {
            text.push_back(arg.substr(0, arg.size() - 1));
            text.emplace_back();
        } else {
            text.push_back(arg);
        }
    }
    return text;
}

/// One parse of the command line with `options`, stored and notified; throws what Boost
/// throws.
inline po::variables_map parse(int argc, const char* const* argv,
                               const po::options_description& options) {
    po::variables_map values;
    po::store(po::parse_command_line(argc, argv, options), values);
    po::notify(values);
    return values;
}

/// The same for a command line held as text.
inline po::variables_map parse(const std::vector<std::string>& args,
                               const po::options_description& options) {
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    return parse(static_cast<int>(argv.size()), argv.data(), options);
}

/// Sets each property of `root` that `values` holds an option for; a value the property
/// refuses throws std::invalid_argument naming the option, as the application does.
inline void apply(nb::NodeBase& root, const po::variables_map& values) {
    forEachProperty(root, {}, [&](const std::string& name, nb::PropertyBase& property) {
        const auto found = values.find(name);
        if (found == values.end())
            return;
        try {
            property.valueBase()->fromString(found->second.as<std::string>());
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("bad value for --" + name + ": " + e.what());
        }
    });
}

}  // namespace oneDescription
