// Arbitrary command lines for an Application over a small tree, compared with one parse by
// Boost.Program_options holding every option in one description (what the application
// must match: the same error with the same text, or the same values), with the
// application's own rules on top: each option name once, "--NAME=" read as "--NAME" "",
// and a property's refusal of a value named by its option.
//
// An argument "@NAME" adds a root property NAME instead, so that names Boost reads in its
// own way (commas, a '*', a leading '-', a dotted path that a child's property has too)
// meet the command line. Arguments that could select "help" (which ends the process) or
// "config" (which would read and write files at fuzzed paths) are dropped, abbreviations
// included, and so are names that could become either; so are the statistics options.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include <nb/nb.hpp>

#include "command_line_reference.hpp"

namespace {

namespace po = boost::program_options;
using oneDescription::valuesOf;

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// True for "--NAME" or "--NAME=..." where NAME is a non-empty prefix of a host option's
// name: "help", "config", or one of the statistics options, whose values the application
// reads by rules of its own.
bool selectsHostOption(const std::string& arg) {
    if (arg.compare(0, 2, "--") != 0)
        return false;
    const std::string name =
        arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
    if (name.empty())
        return false;
    for (const std::string option : {"help", "config", "stats", "stats-json", "latency"}) {
        if (option.compare(0, name.size(), name) == 0)
            return true;
    }
    return false;
}

// Options p, n, x, flag, c_p, c_q (published from c), c.p, c.q, c.g.r, d.v twice (the
// child's and its link of the same name), and one per extra name.
std::unique_ptr<nb::NodeBase> buildTree(const std::vector<std::string>& extra) {
    auto root = std::make_unique<nb::NodeBase>();
    root->addProperty("p", std::make_unique<nb::Property<std::string>>("p0"));
    root->addProperty("n", std::make_unique<nb::Property<int>>(1));
    root->addProperty("x", std::make_unique<nb::Property<double>>(0.5));
    root->addProperty("flag", std::make_unique<nb::Property<bool>>(false));
    auto child = std::make_unique<nb::NodeBase>();
    child->addProperty("p", std::make_unique<nb::Property<std::string>>("cp0"));
    child->addProperty("q", std::make_unique<nb::Property<int>>(2));
    auto grandchild = std::make_unique<nb::NodeBase>();
    grandchild->addProperty("r", std::make_unique<nb::Property<std::string>>("r0"));
    child->addNode("g", std::move(grandchild));
    root->addNode("c", std::move(child));
    auto other = std::make_unique<nb::NodeBase>();
    other->addProperty("v", std::make_unique<nb::Property<std::string>>("v0"));
    root->addNode("d", std::move(other));
    root->publishChildProperties("c", "c_");
    root->publishChildProperties("d", "d.");
    for (const std::string& name : extra) {
        if (root->properties().count(name) == 0)
            root->addProperty(name, std::make_unique<nb::Property<std::string>>(name + "0"));
    }
    return root;
}

// Boost 1.74 puts the option's text into its message until no placeholder ("%option%"
// and the like) is left: for a text that holds one, Boost's own what() never returns, and
// the application shows such a text with '?' for '%'. Then only the types are compared
// (the application's message is still read: it must come back).
bool textIsSafe = true;

template <typename F>
std::string outcome(F&& f, bool readMessage) {
    try {
        return f();
    } catch (const std::exception& e) {
        const std::string what = readMessage ? e.what() : "";
        return std::string(typeid(e).name()) + (textIsSafe ? ": " + what : "");
    }
}

// One parse with every option, as the application's parse must come out.
std::string reference(nb::NodeBase& root, const std::vector<std::string>& args) {
    po::options_description options;
    oneDescription::describe(root, options, oneDescription::Names::Once);
    const std::vector<std::string> text = oneDescription::splitEmptyValues(args);
    return outcome(
        [&] {
            oneDescription::apply(root, oneDescription::parse(text, options));
            return valuesOf(root);
        },
        textIsSafe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NullBuffer quiet;
    std::cout.rdbuf(&quiet);  // the application's progress lines only slow runs down

    FuzzedDataProvider provider(data, size);
    std::vector<std::string> args{"fuzz_command_line"};
    std::vector<std::string> names;
    while (provider.remaining_bytes() > 0 && args.size() < 24) {
        std::string arg = provider.ConsumeRandomLengthString(64);
        arg.resize(std::strlen(arg.c_str()));  // what a C string of argv can carry
        if (arg.rfind('@', 0) == 0) {
            const std::string name = arg.substr(1);
            if (names.size() < 8 && name.find("help") == std::string::npos &&
                name.find("config") == std::string::npos &&
                name.find("stats") == std::string::npos &&
                name.find("latency") == std::string::npos)
                names.push_back(name);
        } else if (!selectsHostOption(arg)) {
            args.push_back(std::move(arg));
        }
    }
    std::vector<const char*> argv;
    textIsSafe = true;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
        textIsSafe = textIsSafe && arg.find('%') == std::string::npos;
    }
    argv.push_back(nullptr);
    for (const std::string& name : names)
        textIsSafe = textIsSafe && name.find('%') == std::string::npos;

    const std::string ours = outcome(
        [&] {
            nb::Application app(static_cast<int>(args.size()), argv.data(), buildTree(names));
            if (app.state() != nb::Application::Uninitialized)
                __builtin_trap();
            return valuesOf(*app.rootNode());
        },
        true);
    const std::unique_ptr<nb::NodeBase> twin = buildTree(names);
    if (ours != reference(*twin, args)) {
        std::cerr << "application: " << ours
                  << "\none description: " << reference(*buildTree(names), args) << std::endl;
        __builtin_trap();
    }
    return 0;
}
