// nubelo-launch: builds any pipeline from its description and runs it, no compiling needed.
//
//   nubelo-launch pipeline.json                 run the file's pipeline until Ctrl-C
//   nubelo-launch 'src=pipeline.FrameSource rate=60 ! rot=pipeline.Rotator !
//   sink=pipeline.Reporter' nubelo-launch pipeline.json --duration 10 --source.rate 60 --config
//   settings.json nubelo-launch --list                        every node type on the plugin path
//   nubelo-launch --describe pipeline.Rotator   one type's ports and properties
//   nubelo-launch pipeline.json --print-tree    the built tree with its values
//   nubelo-launch pipeline.json --dot tree.dot  the built tree as Graphviz DOT
//
// Node libraries come from the plugin path ($NUBELO_PLUGIN_PATH, then the installation's
// lib/nubelo/plugins) and from the description's own "libraries". Every property of the
// built tree is an option, by its dotted path; --config FILE reads the root's properties
// from FILE (written there when it does not exist).
//
// Exit status: 0 after a clean run (its duration, or SIGINT/SIGTERM); 1 when a node refuses
// to start or the tree does not stop cleanly; 2 for a bad description or option.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nb/nb.hpp>
#include <nb/pipeline.hpp>

#include "catalog.hpp"

namespace {

/// In front of each line the program writes to standard error.
constexpr const char* kProgram = "nubelo-launch";

constexpr const char* kUsage =
    "Usage: nubelo-launch DESCRIPTION [--duration S] [--config FILE] [--PROPERTY VALUE]...\n"
    "       nubelo-launch DESCRIPTION --print-tree | --dot FILE\n"
    "       nubelo-launch --list | --describe TYPE\n"
    "\n"
    "DESCRIPTION is a pipeline description file (.json), or the one-line form, for example\n"
    "  'src=pipeline.FrameSource rate=60 ! rot=pipeline.Rotator ! sink=pipeline.Reporter'\n"
    "\n"
    "  --duration S      stop after S seconds (0, the default, runs until Ctrl-C)\n"
    "  --config FILE     read the root's properties from FILE (written when missing)\n"
    "  --print-tree      list the built tree with its values and exit\n"
    "  --dot FILE        write the built tree as Graphviz DOT to FILE (- for standard output)\n"
    "                    and exit\n"
    "  --list            list every node type on the plugin path with its library\n"
    "  --describe TYPE   show a node type's inputs, outputs and properties\n"
    "  --help            this text; with a DESCRIPTION also every property's option\n"
    "\n"
    "Node libraries are loaded from $NUBELO_PLUGIN_PATH (directories separated by ':'),\n"
    "then from the installation's plugin directory.\n";

int fail(int status, const std::string& what) {
    std::cerr << kProgram << ": " << what << std::endl;
    return status;
}

/// A bad command line: ends the program with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The program's own options, taken out before the library sees the command line.
struct Arguments {
    std::vector<const char*> argv;  ///< what the Application parses: the property options
    std::string description;
    bool haveDescription = false;
    bool help = false;
    bool list = false;
    bool printTree = false;
    std::string describe;
    bool haveDescribe = false;
    std::string dotFile;
    bool haveDot = false;
    double duration = 0;
    std::string configFile;  ///< from --config, for messages
};

double parseDuration(const std::string& text) {
    const std::string bad = "bad value for --duration: \"" + text +
                            "\" (seconds from 0 to 1000000; 0 runs until interrupted)";
    std::size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        throw UsageError(bad);
    }
    if (used != text.size() || !(seconds >= 0 && seconds <= nb::QuitRequest::kMaxSeconds))
        throw UsageError(bad);
    return seconds;
}

Arguments splitArguments(int argc, char** argv) {
    Arguments args;
    args.argv.push_back(argv[0]);
    // An option of ours with its value, as "--name VALUE" or "--name=VALUE".
    const auto value = [&](int& i, const std::string& name, std::string& into) {
        const std::string arg = argv[i];
        if (arg.rfind(name + "=", 0) == 0) {
            into = arg.substr(name.size() + 1);
            return true;
        }
        if (arg != name)
            return false;
        if (i + 1 >= argc)
            throw UsageError("option " + name + " needs a value (see --help)");
        into = argv[++i];
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string text;
        if (arg == "--list") {
            args.list = true;
        } else if (arg == "--print-tree") {
            args.printTree = true;
        } else if (value(i, "--describe", args.describe)) {
            args.haveDescribe = true;
        } else if (value(i, "--dot", args.dotFile)) {
            args.haveDot = true;
        } else if (value(i, "--duration", text)) {
            args.duration = parseDuration(text);
        } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
            // A property option or --config, with its value unless given with '='.
            const bool help = arg == "--help" || arg == "-h";
            args.help = args.help || help;
            args.argv.push_back(help ? "--help" : argv[i]);
            const bool takesValue = !help && arg.find('=') == std::string::npos;
            if (arg == "--config" && i + 1 < argc)
                args.configFile = argv[i + 1];
            if (arg.rfind("--config=", 0) == 0)
                args.configFile = arg.substr(9);
            if (takesValue && i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
                args.argv.push_back(argv[++i]);
        } else if (!args.haveDescription) {
            args.description = arg;
            args.haveDescription = true;
        } else {
            throw UsageError("unexpected argument \"" + arg +
                             "\": give one description, quoted when it has spaces (see --help)");
        }
    }
    args.argv.push_back(nullptr);
    return args;
}

/// Loads every node library on the plugin path; a library that fails is reported and
/// skipped, so that the others stay usable.
void loadPlugins() {
    const nb::NodeLibraryLoadResult result = nb::loadNodeLibraries();
    for (const auto& failure : result.failures)
        std::cerr << kProgram << ": warning: " << failure.message << std::endl;
}

std::unique_ptr<nb::NodeBase> build(const std::string& description) {
    if (nb::namesPipelineFile(description))
        return nb::buildPipelineFromFile(description);
    return nb::buildPipeline(description);
}

void writeDot(const nb::NodeBase& root, const std::string& path, std::ostream& stdOut) {
    if (path == "-") {
        nb::writeDot(stdOut, root);
        return;
    }
    std::ofstream out(path);
    if (out)
        nb::writeDot(out, root);
    if (!out || !out.flush()) {
        throw UsageError("cannot write " + path + ": " +
                         (errno != 0 ? std::strerror(errno) : "write failed"));
    }
}

/// Sends what is written to std::cout to std::cerr while it lives, so that a DOT picture
/// on standard output gets no state lines around it.
class CoutToCerr {
public:
    explicit CoutToCerr(bool active)
        : old_(active ? std::cout.rdbuf(std::cerr.rdbuf()) : nullptr) {}
    CoutToCerr(const CoutToCerr&) = delete;
    CoutToCerr& operator=(const CoutToCerr&) = delete;
    ~CoutToCerr() {
        if (old_)
            std::cout.rdbuf(old_);
    }

private:
    std::streambuf* old_;
};

int launchPipeline(const Arguments& args) {
    // Taken by the signal thread below, never by a handler; blocked before anything else
    // starts a thread, so that every thread inherits the mask.
    nb::blockQuitSignals();
    loadPlugins();

    std::unique_ptr<nb::NodeBase> root;
    try {
        root = build(args.description);
    } catch (const std::invalid_argument& e) {
        return fail(2, e.what());
    } catch (const std::exception& e) {
        return fail(1, std::string("the pipeline could not be built: ") + e.what());
    }

    // Standard output itself, for the listings; std::cout may be turned aside below.
    std::ostream stdOut(std::cout.rdbuf());
    // Declared before the application, so that its last state lines are turned aside too.
    CoutToCerr quiet(args.haveDot && args.dotFile == "-");
    std::unique_ptr<nb::Application> app;
    try {
        app = std::make_unique<nb::Application>(static_cast<int>(args.argv.size()) - 1,
                                                args.argv.data(), std::move(root));
    } catch (const std::exception& e) {
        return fail(2, nb::startupErrorLine(e, args.configFile));
    }

    if (args.printTree || args.haveDot) {
        if (args.printTree)
            nb::printTree(stdOut, *app->rootNode());
        if (args.haveDot) {
            try {
                writeDot(*app->rootNode(), args.dotFile, stdOut);
            } catch (const UsageError& e) {
                return fail(2, e.what());
            }
        }
        return 0;
    }

    // Quits on the thread that started the tree, after the start: see runUntilQuit.
    nb::QuitRequest request;
    nb::SignalThread signals(request);
    return nb::runUntilQuit(*app, request, args.duration, std::cerr, kProgram);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = splitArguments(argc, argv);
    } catch (const UsageError& e) {
        return fail(2, e.what());
    }

    if (args.help) {
        std::cout << kUsage;
        if (!args.haveDescription)
            return 0;
        std::cout << "\nOptions of this pipeline:\n";  // the Application lists them
    }

    if (args.list || args.haveDescribe) {
        loadPlugins();
        nb::NodeRegistry& registry = *nb::NodeRegistry::defaultRegistry();
        if (args.list)
            launch::listTypes(registry, std::cout);
        if (args.haveDescribe) {
            if (!registry.isRegistered(args.describe))
                return fail(
                    2, "no node type \"" + args.describe + "\" on the plugin path (see --list)");
            try {
                launch::describeType(registry, args.describe, std::cout);
            } catch (const std::exception& e) {
                return fail(1, "cannot make a node of type " + args.describe + ": " + e.what());
            }
        }
        return 0;
    }

    if (!args.haveDescription)
        return fail(2, "no pipeline description given (see --help)");
    return launchPipeline(args);
}
