#include "command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>

namespace nb::detail {

namespace po = boost::program_options;

namespace {

void addHostOptions(po::options_description& options) {
    options.add_options()("help", "produce help message");
    options.add_options()("config", po::value<std::string>());
    options.add_options()("stats", po::value<std::string>(),
                          "a table of every port every arg seconds (default 1)");
    options.add_options()("stats-json", po::value<std::string>(),
                          "append the figures to the file arg as JSON lines");
    options.add_options()("latency", "measure how old messages are when they arrive");
}

// True when the argument after "--stats" is its value: a number, or anything that is no
// option (which then gets the error of a bad value rather than of a stray argument).
bool isStatsValue(const std::string& arg) {
    if (arg.empty() || arg[0] != '-')
        return true;
    char* end = nullptr;
    std::strtod(arg.c_str(), &end);
    return *end == '\0';
}

// False for a name that Boost does not take as one long name matched by plain comparison:
// a comma splits it into several names (the last may become a short one), a '*' makes it
// match by prefix or changes the key its value is stored under, and the empty name has
// no long name at all.
bool isPlainName(const std::string& name) {
    return !name.empty() && name.find_first_of(",*") == std::string::npos;
}

// True when the parser, whatever it makes of `arg`, never takes the argument after it as
// a value: a positional argument, "--NAME=VALUE", or "-XVALUE" (no option name here has a
// short form, so the rest of "-X..." is its value). A parse can stop after such an
// argument and the next one start where the whole parse would go on.
bool endsStep(const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-')
        return true;
    if (arg[1] != '-')
        return arg.size() > 2;
    const std::size_t equals = arg.find('=');
    return arg.size() > 2 && equals != std::string::npos && equals + 1 < arg.size();
}

// The names the parser may look up for `arg`: the argument itself (when it follows an
// option that needs a value), its long option name, and the one-letter names of a short
// option group.
void addLookups(const std::string& arg, std::vector<std::string>& names) {
    if (arg.empty() || arg[0] != '-')
        return;
    names.push_back(arg);
    if (arg.size() >= 3 && arg[1] == '-') {
        const std::size_t equals = arg.find('=');
        names.push_back(arg.substr(2, equals == std::string::npos ? equals : equals - 2));
    } else if (arg.size() >= 2 && arg[1] != '-') {
        for (std::size_t i = 1; i < arg.size(); ++i)
            names.push_back(std::string{'-', arg[i]});
    }
}

// Has Boost itself raise the error that one parse with every option would give for the
// second occurrence of an option: the two occurrences were found by separate parses.
[[noreturn]] void throwDuplicate(const po::option& first, const po::option& second, int prefix) {
    po::options_description one;
    if (second.string_key == "help")
        one.add_options()("help", "produce help message");
    else
        one.add_options()(second.string_key.c_str(), po::value<std::string>());
    po::parsed_options both(&one, prefix);
    both.options = {first, second};
    po::variables_map scratch;
    po::store(both, scratch);
    throw std::logic_error("option '--" + second.string_key + "' given twice was accepted");
}

// Boost puts the option's text into its message template again and again until none of
// its placeholders is left, so a text that holds one ("--x%option%") makes what() loop for
// ever, or mangles it ("%prefix%" becomes "--"). Such a text is shown with '?' for each
// '%'; every other message stays Boost's own.
void defuse(po::error_with_option_name& error) {
    std::string shown = error.get_option_name();
    bool placeholder = false;
    for (const char* name :
         {"%canonical_option%", "%option%", "%original_token%", "%prefix%", "%value%"})
        placeholder = placeholder || shown.find(name) != std::string::npos;
    if (!placeholder)
        return;
    std::replace(shown.begin(), shown.end(), '%', '?');
    error.set_option_name(shown);
    error.set_original_token(shown);
}

}  // namespace

std::vector<std::pair<std::string, PropertyBase*>> propertiesByPath(NodeBase& root) {
    std::vector<std::pair<std::string, PropertyBase*>> found;
    // Depth first with an explicit stack: a deep tree must not exhaust the call stack.
    struct Pending {
        NodeBase* node;
        std::string prefix;
    };
    std::vector<Pending> pending{{&root, {}}};
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        const std::string head = next.prefix.empty() ? std::string() : next.prefix + ".";
        for (auto& [key, property] : next.node->properties()) {
            if (property != nullptr)
                found.emplace_back(head + key, property.get());
        }
        auto& children = next.node->nodes();
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if (child->second != nullptr)
                pending.push_back({child->second.get(), head + child->first});
        }
    }
    return found;
}

CommandLine::CommandLine(NodeBase& root) {
    // A counter is shown, never set: it is no option.
    for (auto& [name, property] : propertiesByPath(root)) {
        if (!property->readOnly())
            entries_.push_back({std::move(name), property});
    }

    sorted_.resize(entries_.size());
    std::iota(sorted_.begin(), sorted_.end(), 0u);
    std::sort(sorted_.begin(), sorted_.end(), [this](std::uint32_t a, std::uint32_t b) {
        const int order = entries_[a].name.compare(entries_[b].name);
        return order < 0 || (order == 0 && a < b);
    });
    optionOf_.resize(entries_.size());
    for (std::size_t i = 0, first = 0; i < sorted_.size(); ++i) {
        if (entries_[sorted_[i]].name != entries_[sorted_[first]].name)
            first = i;
        optionOf_[sorted_[i]] = sorted_[first];
    }
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        if (optionOf_[i] == i && !isPlainName(entries_[i].name))
            irregular_.push_back(i);
    }
}

std::pair<std::size_t, std::size_t> CommandLine::equalRange(const std::string& name) const {
    const auto range = std::equal_range(
        sorted_.begin(), sorted_.end(), name, [this](const auto& a, const auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::string>)
                return a < entries_[b].name;
            else
                return entries_[a].name < b;
        });
    return {static_cast<std::size_t>(range.first - sorted_.begin()),
            static_cast<std::size_t>(range.second - sorted_.begin())};
}

void CommandLine::candidates(const std::string& key, std::vector<std::uint32_t>& options) const {
    const auto [first, last] = equalRange(key);
    if (first != last) {
        // A full match: Boost then ignores every option that merely starts with the name.
        options.push_back(optionOf_[sorted_[first]]);
        return;
    }
    // Guessing: every option that starts with the name, in one range of the sorted names.
    for (std::size_t i = first;
         i < sorted_.size() && entries_[sorted_[i]].name.compare(0, key.size(), key) == 0; ++i) {
        options.push_back(optionOf_[sorted_[i]]);
    }
}

po::variables_map CommandLine::parse(int argc, const char* const* argv) const {
    try {
        return parseArguments(argc, argv);
    } catch (po::error_with_option_name& e) {
        defuse(e);
        throw;
    }
}

po::variables_map CommandLine::parseArguments(int argc, const char* const* argv) const {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--stats") {
            // Its number is optional: without one it is the default interval.
            args.push_back(std::move(arg));
            if (i + 1 < argc && isStatsValue(argv[i + 1]))
                args.emplace_back(argv[++i]);
            else
                args.emplace_back("1");
            continue;
        }
        // Boost refuses "--NAME=" although it means NAME set to the empty text.
        const std::size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals > 2 && equals + 1 == arg.size()) {
            arg.pop_back();
            args.push_back(std::move(arg));
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }

    // Cut the arguments into runs that the parser handles independently of each other.
    // Irregular names can make more of an argument an option, and after "--" the rest may
    // be positional: one run from there.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    const bool oneRun = !irregular_.empty();
    bool terminated = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        terminated = terminated || args[i] == "--";
        if (!oneRun && !terminated && endsStep(args[i])) {
            runs.emplace_back(begin, i + 1);
            begin = i + 1;
        }
    }
    if (begin < args.size())
        runs.emplace_back(begin, args.size());

    std::vector<std::unique_ptr<po::options_description>> descriptions;
    std::vector<po::parsed_options> parsed;
    std::vector<std::string> lookups;
    std::vector<std::uint32_t> picked;
    for (const auto& [from, to] : runs) {
        lookups.clear();
        picked.clear();
        for (std::size_t i = from; i < to; ++i)
            addLookups(args[i], lookups);
        for (const std::uint32_t option : irregular_) {
            // Such an option is always offered; its value is stored under its first name
            // (or its short one), which the parser looks up again.
            picked.push_back(option);
            const std::string& name = entries_[option].name;
            for (std::size_t at = 0; at <= name.size();) {
                const std::size_t comma = std::min(name.find(',', at), name.size());
                lookups.push_back(name.substr(at, comma - at));
                lookups.push_back("-" + lookups.back());
                at = comma + 1;
            }
        }
        for (const std::string& name : lookups)
            candidates(name, picked);
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());

        auto options = std::make_unique<po::options_description>();
        addHostOptions(*options);
        for (const std::uint32_t option : picked)
            options->add_options()(entries_[option].name.c_str(), po::value<std::string>());
        const std::vector<std::string> run(args.begin() + from, args.begin() + to);
        parsed.push_back(po::command_line_parser(run).options(*options).run());
        descriptions.push_back(std::move(options));
    }

    // One store would refuse an option given twice; separate ones would keep the first.
    if (parsed.size() > 1) {
        std::unordered_map<std::string, const po::option*> seen;
        for (const po::parsed_options& part : parsed) {
            for (const po::option& option : part.options) {
                if (option.string_key.empty() || option.unregistered)
                    continue;
                const auto [earlier, fresh] = seen.emplace(option.string_key, &option);
                if (!fresh)
                    throwDuplicate(*earlier->second, option, part.m_options_prefix);
            }
        }
    }
    po::variables_map values;
    for (const po::parsed_options& part : parsed)
        po::store(part, values);
    po::notify(values);
    return values;
}

std::string helpText(const PropertyBase& property) {
    std::string text = property.description();
    std::string defaultText;
    try {
        defaultText = property.defaultValue();
    } catch (const std::exception& e) {
        defaultText = std::string("<") + e.what() + ">";
    }
    if (defaultText.empty() || defaultText.find_first_of(" \t") != std::string::npos)
        defaultText = '"' + defaultText + '"';
    std::string details = "default " + defaultText;
    if (const PropertyDescriptor* described = property.descriptor()) {
        const std::string allowed = described->allowed();
        if (!allowed.empty())
            details += "; " + allowed;
        if (described->changeableWhileRunning)
            details += "; changes while running";
    }
    return (text.empty() ? std::string() : text + " ") + "(" + details + ")";
}

void CommandLine::printHelp(std::ostream& out) const {
    po::options_description options;
    addHostOptions(options);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        if (optionOf_[i] != i)
            continue;
        const PropertyBase& property = *entries_[i].property;
        std::string type;
        try {
            type = property.typeName();
        } catch (const std::exception&) {
            type = "arg";
        }
        options.add_options()(entries_[i].name.c_str(),
                              po::value<std::string>()->value_name(type.empty() ? "arg" : type),
                              helpText(property).c_str());
    }
    out << options;
}

void CommandLine::check(const po::variables_map& values) const {
    visit(values, [](const std::string& name, ValueBase& holder, const std::string& text) {
        try {
            holder.clone()->fromString(text);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("bad value for --" + name + ": " + e.what());
        }
    });
}

void CommandLine::apply(const po::variables_map& values) const {
    check(values);
    visit(values, [](const std::string& name, ValueBase& holder, const std::string& text) {
        try {
            holder.fromString(text);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("bad value for --" + name + ": " + e.what());
        }
    });
}

void CommandLine::visit(
    const po::variables_map& values,
    const std::function<void(const std::string&, ValueBase&, const std::string&)>& fn) const {
    std::vector<char> given(entries_.size(), 0);
    for (const auto& value : values) {
        const auto [first, last] = equalRange(value.first);
        for (std::size_t i = first; i < last; ++i)
            given[sorted_[i]] = 1;
    }
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        if (given[i] == 0)
            continue;
        const Entry& entry = entries_[i];
        ValueBase* holder = entry.property->valueBase();
        // A published property of the same name as its target leads to the same holder.
        bool done = false;
        const auto [first, last] = equalRange(entry.name);
        for (std::size_t k = first; k < last && sorted_[k] < i && !done; ++k)
            done = entries_[sorted_[k]].property->valueBase() == holder;
        if (done)
            continue;
        fn(entry.name, *holder, values.find(entry.name)->second.as<std::string>());
    }
}

}  // namespace nb::detail
