// Arbitrary command lines for an Application over a small tree: the only outcomes are
// properties set, a Boost.Program_options error with no property changed, or a property's
// own std::invalid_argument.
//
// Arguments that could select "help" (which ends the process) or "config" (which would
// read and write files at fuzzed paths) are dropped, abbreviations included: the parser
// accepts any unambiguous prefix of an option name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>

#include <nb/nb.hpp>

namespace {

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// True for "--NAME" or "--NAME=..." where NAME is a non-empty prefix of "help" or "config".
bool selectsHostOption(const std::string& arg) {
    if (arg.compare(0, 2, "--") != 0)
        return false;
    const std::string name =
        arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
    if (name.empty())
        return false;
    for (const std::string option : {"help", "config"}) {
        if (option.compare(0, name.size(), name) == 0)
            return true;
    }
    return false;
}

// Options p, n, x, flag, c_p, c_q (published from c), c.p, c.q and c.g.r. Every value
// holder counts its changes in `changes`.
std::unique_ptr<nb::NodeBase> buildTree(int& changes) {
    const auto counted = [&changes](auto property) {
        property->onValueChanged([&changes] { ++changes; });
        return property;
    };
    auto root = std::make_unique<nb::NodeBase>();
    root->addProperty("p", counted(std::make_unique<nb::Property<std::string>>("p0")));
    root->addProperty("n", counted(std::make_unique<nb::Property<int>>(1)));
    root->addProperty("x", counted(std::make_unique<nb::Property<double>>(0.5)));
    root->addProperty("flag", counted(std::make_unique<nb::Property<bool>>(false)));
    auto child = std::make_unique<nb::NodeBase>();
    child->addProperty("p", counted(std::make_unique<nb::Property<std::string>>("cp0")));
    child->addProperty("q", counted(std::make_unique<nb::Property<int>>(2)));
    auto grandchild = std::make_unique<nb::NodeBase>();
    grandchild->addProperty("r", counted(std::make_unique<nb::Property<std::string>>("r0")));
    child->addNode("g", std::move(grandchild));
    root->addNode("c", std::move(child));
    root->publishChildProperties("c", "c_");
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NullBuffer quiet;
    std::cout.rdbuf(&quiet);  // the application's progress lines only slow runs down

    FuzzedDataProvider provider(data, size);
    std::vector<std::string> args{"fuzz_command_line"};
    while (provider.remaining_bytes() > 0 && args.size() < 24) {
        std::string arg = provider.ConsumeRandomLengthString(64);
        arg.resize(std::strlen(arg.c_str()));  // what a C string of argv can carry
        if (!selectsHostOption(arg))
            args.push_back(std::move(arg));
    }
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    int changes = 0;
    try {
        nb::Application app(static_cast<int>(args.size()), argv.data(), buildTree(changes));
        if (app.state() != nb::Application::Uninitialized)
            __builtin_trap();
    } catch (const boost::program_options::error&) {
        if (changes != 0)
            __builtin_trap();  // the whole command line is parsed before anything is set
    } catch (const std::invalid_argument&) {
        // A text that the int, double or bool property does not take.
    }
    return 0;
}
