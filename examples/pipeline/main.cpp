// nubelo-pipeline: a small but real processing pipeline built on nubelo_core.
//
// A source makes synthetic frames (a moving gradient and a rotation vector) at a set rate,
// a rotator turns a cube by each frame's rotation, and a reporter prints the frame rate and
// the latency once a second. Every property is a command-line option (see --help), and the
// root's properties live in a JSON config file that the first run writes.
//
//   nubelo-pipeline                      run for the configured duration
//   nubelo-pipeline --source.rate 60     a property from the command line
//   nubelo-pipeline --duration 0         run until Ctrl-C
//   nubelo-pipeline --print-tree         list the tree with its values and exit
//   nubelo-pipeline --stats --latency    a table of every port once a second (the library's)
//   nubelo-pipeline -q                   without the library's progress lines
//   nubelo-pipeline --version            the version
//
// The library's console lines (state lines, config file lines) go to standard error, or
// nowhere with -q (--quiet): standard output carries the reporter's lines and the listings.
//
// Exit status: 0 when the run ended after its duration or on SIGINT/SIGTERM (the tree is
// stopped and the process exits normally either way), 1 when the pipeline did not start
// (a setting out of range, for example) or did not stop cleanly, 2 for a bad command line
// or config file; 1 too when standard output cannot be written.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser/error.hpp>

#include <nb/nb.hpp>

#include "pipeline_nodes.hpp"

namespace {

/// In front of each line the host writes to standard error.
constexpr const char* kProgram = "nubelo-pipeline";

int fail(int status, const std::string& what) {
    std::cerr << kProgram << ": " << what << std::endl;
    return status;
}

/// The program's own options, taken out before the library sees the command line.
struct Arguments {
    std::vector<const char*> argv;  ///< what the library parses
    bool printTree = false;
    bool quiet = false;
    bool version = false;
    std::string configFile;  ///< from --config, else the default
};

Arguments splitArguments(int argc, char** argv, std::string defaultConfig) {
    Arguments args;
    args.configFile = std::move(defaultConfig);
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i > 0 && arg == "--print-tree") {
            args.printTree = true;
            continue;
        }
        if (i > 0 && (arg == "-q" || arg == "--quiet")) {
            args.quiet = true;
            continue;
        }
        if (i > 0 && arg == "--version") {
            args.version = true;
            continue;
        }
        if (arg == "--config" && i + 1 < argc)
            args.configFile = argv[i + 1];
        if (arg.rfind("--config=", 0) == 0)
            args.configFile = arg.substr(9);
        args.argv.push_back(argv[i]);
    }
    return args;
}

/// Checks every property value given on the command line with a copy of its holder, so
/// that a bad value is reported with the option that carried it.
void checkValues(const nb::NodeBase& node, const std::string& prefix,
                 const std::vector<const char*>& argv) {
    for (const auto& [key, property] : node.properties()) {
        const std::string option = "--" + prefix + key;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            const std::string arg = argv[i];
            std::string value;
            if (arg == option && i + 1 < argv.size()) {
                value = argv[i + 1];
            } else if (arg.rfind(option + "=", 0) == 0) {
                value = arg.substr(option.size() + 1);
            } else {
                continue;
            }
            try {
                property->valueBase()->clone()->fromString(value);
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument("bad value for " + option + ": " + e.what());
            }
        }
    }
    for (const auto& [key, child] : node.nodes())
        checkValues(*child, prefix + key + ".", argv);
}

}  // namespace

int main(int argc, char** argv) {
    // Ctrl-C is taken by the signal thread below, never by a handler; blocked before
    // anything starts a thread, so that every thread inherits the mask.
    nb::blockQuitSignals();

    nb::NodeRegistry& registry = *nb::NodeRegistry::defaultRegistry();
    pipeline::registerPipelineNodes(registry);

    const std::string defaultConfig = nb::filesystem::configDirectory() + "/nubelo/pipeline.json";
    Arguments args = splitArguments(argc, argv, defaultConfig);
    // The library's console lines are progress, not output: standard error, or nowhere.
    if (args.quiet)
        nb::setConsoleSink([](const std::string&) {});
    else
        nb::setConsoleSink([](const std::string& line) { std::cerr << line + '\n' << std::flush; });
    if (args.version) {
        try {
            nb::writeStandardOutput(std::string(kProgram) + " " + NB_VERSION_STRING + "\n");
        } catch (const std::exception& e) {
            return fail(1, e.what());
        }
        return 0;
    }
    std::unique_ptr<nb::Application> app;
    // A directory that cannot be made is reported only when the file is needed: --help,
    // which ends inside the Application's constructor, needs none.
    std::string directoryError;
    try {
        auto root = registry.createNodeInstance(pipeline::kPipelineType);
        checkValues(*root, "", args.argv);
        if (args.configFile == defaultConfig) {
            try {
                nb::filesystem::createDirectory(nb::filesystem::directory(defaultConfig));
            } catch (const std::exception& e) {
                directoryError = e.what();
            }
        }
        app = std::make_unique<nb::Application>(static_cast<int>(args.argv.size()),
                                                args.argv.data(), std::move(root), defaultConfig);
    } catch (const boost::property_tree::json_parser::json_parser_error& e) {
        if (!directoryError.empty())  // the file could not be written for want of it
            return fail(2, "cannot create the config directory: " + directoryError);
        return fail(2, nb::startupErrorLine(e, args.configFile));
    } catch (const std::exception& e) {
        // Command-line values were checked above, so a bad value came from the file.
        return fail(2, nb::startupErrorLine(e, args.configFile));
    }

    if (args.printTree) {
        std::ostringstream tree;
        nb::printTree(tree, *app->rootNode());
        try {
            nb::writeStandardOutput(tree.str());
        } catch (const std::exception& e) {
            return fail(1, e.what());
        }
        return 0;
    }

    // Quits on the thread that started the tree, after the start: see runUntilQuit.
    nb::QuitRequest request;
    nb::SignalThread signals(request);
    const double duration = static_cast<pipeline::Pipeline*>(app->rootNode())->duration();
    return nb::runUntilQuit(*app, request, duration, std::cerr, kProgram);
}
