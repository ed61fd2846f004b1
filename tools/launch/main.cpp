// nubelo-launch: builds any pipeline from its description and runs it, no compiling needed.
//
//   nubelo-launch pipeline.json                 run the file's pipeline until Ctrl-C
//   nubelo-launch 'src=pipeline.FrameSource ! rot=pipeline.Rotator ! sink=pipeline.Reporter'
//                                               the one-line form
//   nubelo-launch pipeline.json --duration 10 --source.rate 60 --config settings.json
//                                               ten seconds, a setting, a config file
//   nubelo-launch --list                        every node type on the plugin path
//   nubelo-launch --describe pipeline.Rotator   one type's ports and properties (--json: as JSON)
//   nubelo-launch pipeline.json --print-tree    the built tree with its values
//   nubelo-launch pipeline.json --dot tree.dot  the built tree as Graphviz DOT
//   nubelo-launch pipeline.json --duration 5 --dot tree.dot
//                                               run, the picture once started and at the end
//   nubelo-launch pipeline.json --duration 5 --stats --latency
//                                               run, a table of every port once a second
//   nubelo-launch pipeline.json --serve 8080    run, a live view on http://127.0.0.1:8080/
//
// The library's console lines (state lines, config file lines) go to standard error, or
// nowhere with -q: standard output carries only what was asked for.
//
// Node libraries come from the plugin path ($NUBELO_PLUGIN_PATH, then the installation's
// lib/nubelo/plugins) and from the description's own "libraries". Every property of the
// built tree is an option, by its dotted path; --config FILE reads the settings of every node
// from FILE, nested by node (written there when it does not exist); an option given on the
// command line wins over the file.
//
// Exit status: 0 after a clean run (its duration, SIGINT/SIGTERM, or the end of every
// stream); 1 when a node refuses to start, the tree does not stop cleanly or standard output
// cannot be written; 2 for a bad description or option.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nb/nb.hpp>
#include <nb/pipeline.hpp>
#include <nb/web.hpp>

#include "catalog.hpp"

namespace {

/// In front of each line the program writes to standard error.
constexpr const char* kProgram = "nubelo-launch";

constexpr const char* kUsage =
    "Usage: nubelo-launch DESCRIPTION [--duration S] [--config FILE] [--PROPERTY VALUE]...\n"
    "       nubelo-launch DESCRIPTION [--duration S] --print-tree | --dot FILE\n"
    "       nubelo-launch DESCRIPTION --serve [ADDRESS:]PORT [--serve-read-only]\n"
    "       nubelo-launch --list | --describe TYPE [--json]\n"
    "       nubelo-launch --version\n"
    "\n"
    "DESCRIPTION is a pipeline description file (.json), or the one-line form, for example\n"
    "  'src=pipeline.FrameSource rate=60 ! rot=pipeline.Rotator ! sink=pipeline.Reporter'\n"
    "\n"
    "  --duration S      stop after S seconds (0, the default, runs until Ctrl-C or\n"
    "                    until every stream has ended)\n"
    "  --config FILE     read every node's settings from FILE (written when missing);\n"
    "                    an option on the command line wins over the file\n"
    "  --stats [S]       print a table of every port on standard error every S seconds\n"
    "                    (default 1) while the pipeline runs, and once at its end\n"
    "  --stats-json FILE append the same figures to FILE as one JSON line each time\n"
    "  --latency         measure how old messages are when they arrive (shown by --stats)\n"
    "  --serve [ADDRESS:]PORT  serve a live view of the running pipeline in the browser\n"
    "                    on PORT (0: any free one) of ADDRESS (default 127.0.0.1); the\n"
    "                    address to open, with its token, goes to standard error\n"
    "  --serve-read-only with --serve: show the pipeline without allowing changes\n"
    "  --print-tree      list the built tree with its values and exit; with --duration,\n"
    "                    run and list it once started and again after the stop\n"
    "  --dot FILE        write the built tree as Graphviz DOT to FILE (- for standard output)\n"
    "                    and exit; with --duration, run and write it once started and again\n"
    "                    after the stop, with the final values\n"
    "  --list            list every node type on the plugin path with its library\n"
    "  --describe TYPE   show a node type's inputs, outputs and properties: each with\n"
    "                    what it allows and its flags (read-only, or live: may change\n"
    "                    while running); with --json, as one JSON object\n"
    "  -q, --quiet       drop the library's progress lines (standard error otherwise)\n"
    "  --version         print the version and exit\n"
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
    bool json = false;
    std::string dotFile;
    bool haveDot = false;
    double duration = 0;
    bool haveDuration = false;
    std::string configFile;  ///< from --config, for messages
    bool haveConfig = false;
    bool quiet = false;
    bool version = false;
    std::string firstPropertyOption;  ///< the first option left for the Application
    std::string statsOption;          ///< the first of --stats, --stats-json, --latency
    std::string serveAddress = "127.0.0.1";
    unsigned short servePort = 0;
    bool haveServe = false;
    bool serveReadOnly = false;
    std::string extra;  ///< an argument after the description, or beside --list
};

/// "[ADDRESS:]PORT" of --serve into `args`; an IPv6 address goes in brackets.
void parseServe(const std::string& text, Arguments& args) {
    const std::string bad =
        "bad value for --serve: \"" + text + "\" ([ADDRESS:]PORT, PORT from 0 to 65535)";
    const auto colon = text.rfind(':');
    std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos) {
        std::string address = text.substr(0, colon);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        if (address.empty())
            throw UsageError(bad);
        args.serveAddress = address;
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
        throw UsageError(bad);
    args.servePort = static_cast<unsigned short>(std::stoul(port));
    args.haveServe = true;
}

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

bool isNumber(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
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
        } else if (arg == "--version") {
            args.version = true;
        } else if (arg == "-q" || arg == "--quiet") {
            args.quiet = true;
        } else if (arg == "--print-tree") {
            args.printTree = true;
        } else if (arg == "--json") {
            args.json = true;
        } else if (value(i, "--describe", args.describe)) {
            args.haveDescribe = true;
        } else if (value(i, "--serve", text)) {
            parseServe(text, args);
        } else if (arg == "--serve-read-only") {
            args.serveReadOnly = true;
        } else if (value(i, "--dot", args.dotFile)) {
            args.haveDot = true;
        } else if (value(i, "--duration", text)) {
            args.duration = parseDuration(text);
            args.haveDuration = true;
        } else if (arg == "--stats" || arg.rfind("--stats=", 0) == 0 || arg == "--latency") {
            // The library's: --stats takes the next argument only when it is a number (a
            // description may follow), --latency takes none.
            args.argv.push_back(argv[i]);
            if (arg == "--stats" && i + 1 < argc && isNumber(argv[i + 1]))
                args.argv.push_back(argv[++i]);
            if (args.statsOption.empty())
                args.statsOption = arg.substr(0, arg.find('='));
        } else if (value(i, "--stats-json", text)) {
            if (arg == "--stats-json")
                args.argv.push_back(argv[i - 1]);  // and its value, taken by value()
            args.argv.push_back(argv[i]);
            if (args.statsOption.empty())
                args.statsOption = "--stats-json";
        } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
            // A property option or --config, with its value unless given with '='.
            const bool help = arg == "--help" || arg == "-h";
            args.help = args.help || help;
            args.argv.push_back(help ? "--help" : argv[i]);
            const bool takesValue = !help && arg.find('=') == std::string::npos;
            const bool config = arg == "--config" || arg.rfind("--config=", 0) == 0;
            args.haveConfig = args.haveConfig || config;
            if (arg == "--config" && i + 1 < argc)
                args.configFile = argv[i + 1];
            if (arg.rfind("--config=", 0) == 0)
                args.configFile = arg.substr(9);
            if (!help && !config && args.firstPropertyOption.empty())
                args.firstPropertyOption = arg.substr(0, arg.find('='));
            if (takesValue && i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
                args.argv.push_back(argv[++i]);
        } else if (!args.haveDescription) {
            args.description = arg;
            args.haveDescription = true;
        } else if (args.extra.empty()) {
            args.extra = arg;
        }
    }
    args.argv.push_back(nullptr);
    if (args.version || args.help)
        return args;  // they print and end, whatever else was given
    if (args.list || args.haveDescribe) {
        // These show the plugin path alone: anything of a pipeline would be ignored.
        const std::string what = args.haveDescribe ? "--describe" : "--list";
        const auto refuse = [&](const std::string& given) {
            throw UsageError(given + " does not go with " + what + " (see --help)");
        };
        if (args.haveDescription) {
            if (args.haveDescribe)
                throw UsageError("unexpected argument \"" + args.description +
                                 "\": --describe takes one node type (see --help)");
            throw UsageError("unexpected argument \"" + args.description +
                             "\": --list takes no argument (see --help)");
        }
        if (args.haveDuration)
            refuse("--duration");
        if (args.printTree)
            refuse("--print-tree");
        if (args.haveDot)
            refuse("--dot");
        if (args.haveConfig)
            refuse("--config");
        if (!args.statsOption.empty())
            refuse(args.statsOption);
        if (args.haveServe)
            refuse("--serve");
        if (args.serveReadOnly)
            refuse("--serve-read-only");
        if (args.json && !args.haveDescribe)
            refuse("--json");
        if (!args.firstPropertyOption.empty())
            throw UsageError("command line: unrecognised option '" + args.firstPropertyOption +
                             "' (see --help)");
        return args;
    }
    if (args.json)
        throw UsageError("--json goes with --describe only (see --help)");
    if (args.serveReadOnly && !args.haveServe)
        throw UsageError("--serve-read-only goes with --serve (see --help)");
    if (!args.extra.empty())
        throw UsageError("unexpected argument \"" + args.extra +
                         "\": give one description, quoted when it has spaces (see --help)");
    if (!args.haveDescription && !args.firstPropertyOption.empty())
        throw UsageError("command line: unrecognised option '" + args.firstPropertyOption +
                         "' (see --help)");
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

/// Writes the picture of `root` to `path`, "-" being standard output. Throws UsageError for
/// a file that cannot be written, std::runtime_error for standard output.
void writeDot(const nb::NodeBase& root, const std::string& path) {
    if (path == "-") {
        std::ostringstream picture;
        nb::writeDot(picture, root);
        nb::writeStandardOutput(picture.str());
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

/// What --print-tree and --dot ask for, of the tree as it is now.
void show(const Arguments& args, const nb::NodeBase& root) {
    if (args.printTree) {
        std::ostringstream tree;
        nb::printTree(tree, root);
        nb::writeStandardOutput(tree.str());
    }
    if (args.haveDot)
        writeDot(root, args.dotFile);
}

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

    std::unique_ptr<nb::Application> app;
    try {
        // The file holds every node's settings, as the command line does: a description
        // need not publish a setting for it to be kept.
        app = std::make_unique<nb::Application>(static_cast<int>(args.argv.size()) - 1,
                                                args.argv.data(), std::move(root), std::string(),
                                                nb::Application::ConfigScope::Tree);
    } catch (const std::exception& e) {
        return fail(2, nb::startupErrorLine(e, args.configFile));
    }

    const bool showing = args.printTree || args.haveDot;
    if (showing && !args.haveDuration) {
        // The built tree alone: nothing runs.
        try {
            show(args, *app->rootNode());
        } catch (const UsageError& e) {
            return fail(2, e.what());
        } catch (const std::exception& e) {
            return fail(1, e.what());
        }
        return 0;
    }

    // Quits on the thread that started the tree, after the start: see runUntilQuit.
    nb::QuitRequest request;
    nb::SignalThread signals(request);
    bool shown = false;
    std::function<void()> started;
    if (showing) {
        started = [&] {
            show(args, *app->rootNode());
            shown = true;
        };
    }
    std::unique_ptr<nb::web::LiveView> view;
    if (args.haveServe) {
        nb::web::Options options;
        options.address = args.serveAddress;
        options.port = args.servePort;
        options.readOnly = args.serveReadOnly;
        try {
            view = std::make_unique<nb::web::LiveView>(*app->rootNode(), options);
        } catch (const std::exception& e) {
            return fail(1, std::string("the live view could not start: ") + e.what());
        }
        std::cerr << kProgram << ": live view at " << view->url()
                  << (args.serveReadOnly ? " (read-only)" : "") << std::endl;
    }
    int status = nb::runUntilQuit(*app, request, args.duration, std::cerr, kProgram, started);
    view.reset();  // before the tree it shows goes
    if (shown) {
        // Again once stopped, with the values the run ended with.
        try {
            show(args, *app->rootNode());
        } catch (const std::exception& e) {
            status = fail(1, e.what());
        }
    }
    return status;
}

/// Standard output's part of main(): the usage, the version, the plugin path's types.
int listings(const Arguments& args) {
    if (args.version) {
        nb::writeStandardOutput(std::string(kProgram) + " " + NB_VERSION_STRING + "\n");
        return 0;
    }
    if (args.help) {
        std::string text = kUsage;
        if (args.haveDescription)
            text += "\nOptions of this pipeline:\n";  // the Application lists them
        nb::writeStandardOutput(text);
        return args.haveDescription ? -1 : 0;
    }
    if (!args.list && !args.haveDescribe)
        return -1;
    loadPlugins();
    nb::NodeRegistry& registry = *nb::NodeRegistry::defaultRegistry();
    std::ostringstream out;
    if (args.list)
        launch::listTypes(registry, out);
    int status = 0;
    if (args.haveDescribe) {
        if (!registry.isRegistered(args.describe)) {
            status =
                fail(2, "no node type \"" + args.describe + "\" on the plugin path (see --list)");
        } else {
            try {
                if (args.json)
                    launch::describeTypeJson(registry, args.describe, out);
                else
                    launch::describeType(registry, args.describe, out);
            } catch (const std::exception& e) {
                status = fail(1, "cannot make a node of type " + args.describe + ": " + e.what());
            }
        }
    }
    // What was listed before a failure is still written, as it was.
    nb::writeStandardOutput(out.str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = splitArguments(argc, argv);
    } catch (const UsageError& e) {
        return fail(2, e.what());
    }

    // The library's console lines are progress, not output: standard error, or nowhere.
    if (args.quiet)
        nb::setConsoleSink([](const std::string&) {});
    else
        nb::setConsoleSink([](const std::string& line) { std::cerr << line + '\n' << std::flush; });

    try {
        const int status = listings(args);
        if (status >= 0)
            return status;
    } catch (const std::exception& e) {
        return fail(1, e.what());
    }

    if (!args.haveDescription)
        return fail(2, "no pipeline description given (see --help)");
    return launchPipeline(args);
}
