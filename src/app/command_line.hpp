#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "nb/node.hpp"

namespace nb::detail {

/// Every property of the tree below `root` with its dotted path: a node's own properties
/// in key order, then its children depth first in key order; null entries are passed over.
/// The command line's options and the whole-tree config file follow this order.
std::vector<std::pair<std::string, PropertyBase*>> propertiesByPath(NodeBase& root);

/// The line `--help` gives a property beside its option: its description, then its
/// default and what its descriptor allows in parentheses.
std::string helpText(const PropertyBase& property);

/// The command-line options of a tree: "help", "config", "stats", "stats-json", "latency"
/// and one option per distinct dotted property path below the root (properties that share
/// a path share the option); read-only properties are no options.
///
/// Boost.Program_options looks each name up by a linear search of every option, so a
/// parse is given only the options that can match the names on the command line: the one
/// of the same name when there is one, else every option that starts with the name, the
/// set Boost's own guessing chooses from. The outcome, errors and their texts included, is
/// that of one parse with every option.
class CommandLine {
public:
    /// Walks the tree: a node's own properties in key order, then its children depth
    /// first in key order. The tree must not change while this object is used.
    explicit CommandLine(NodeBase& root);

    /// Parses and stores the arguments after the program name, as `parse_command_line`,
    /// `store` and `notify` would with every option in one description. An argument
    /// "--NAME=" (nothing after the first '=') is read as "--NAME" followed by an empty
    /// argument; "--stats" not followed by its value (a number, or an argument that is no
    /// option) is read as "--stats" "1". Throws Boost's errors unchanged, except where the option's
    /// text holds one of Boost's message placeholders ("%option%"...): Boost would never finish
    /// that message, so the text is shown with '?' for each '%'.
    boost::program_options::variables_map parse(int argc, const char* const* argv) const;

    /// Writes the listing of every option, as Boost formats an `options_description`: each
    /// property's option with its type, description, default and what it allows.
    void printHelp(std::ostream& out) const;

    /// Tries every value of `values` on a copy of its property's holder, in walk order:
    /// the first that is refused throws as `apply` would, and nothing changes.
    void check(const boost::program_options::variables_map& values) const;
    /// Sets every property whose option is in `values` from the option's text, in walk
    /// order, once `check` found them all good; properties that share a value holder (a
    /// published property and its target under the same name) are set once. A property's
    /// `std::invalid_argument` comes out as `std::invalid_argument` "bad value for --NAME: "
    /// followed by its text.
    void apply(const boost::program_options::variables_map& values) const;

private:
    struct Entry {
        std::string name;
        PropertyBase* property;
    };

    boost::program_options::variables_map parseArguments(int argc, const char* const* argv) const;
    // Calls `fn` with the option name, holder and text of every property `values` sets.
    void visit(
        const boost::program_options::variables_map& values,
        const std::function<void(const std::string&, ValueBase&, const std::string&)>& fn) const;
    // Adds to `options` (walk order) the options that can match `key`.
    void candidates(const std::string& key, std::vector<std::uint32_t>& options) const;
    // [first, last) of `sorted_` whose names equal `name`.
    std::pair<std::size_t, std::size_t> equalRange(const std::string& name) const;

    std::vector<Entry> entries_;         // walk order
    std::vector<std::uint32_t> sorted_;  // entry indices by name, then walk order
    // The entry whose option an entry shares: the first of its name in walk order.
    std::vector<std::uint32_t> optionOf_;
    // Entries whose names Boost does not read as one plain long name.
    std::vector<std::uint32_t> irregular_;
};

}  // namespace nb::detail
