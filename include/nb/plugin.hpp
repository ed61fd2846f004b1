#pragma once

#include <string>
#include <vector>

#include "nb/export.hpp"
#include "nb/node_registry.hpp"
#include "nb/version.hpp"

/// @file
/// Node libraries: shared objects, loaded at run time, that register node types.
///
/// A node library defines its entry point once, with `NB_NODE_LIBRARY`:
///
/// ```cpp
/// #include <nb/plugin.hpp>
///
/// NB_NODE_LIBRARY(registry) {
///     registry.registerNode("camera.Grabber",
///                           std::make_unique<nb::DefaultNodeFactory<Grabber>>());
/// }
/// ```
///
/// A host loads it with `nb::loadNodeLibrary` or `nb::loadNodeLibraries` and then creates
/// its nodes by type name. A loaded library stays loaded until the process ends: its
/// factories and the code of every node it made live in it, so it is never unloaded.

/// Marks the entry point of a node library as exported, whatever the library's default
/// symbol visibility.
#define NB_NODE_LIBRARY_EXPORT __attribute__((visibility("default")))

/// Defines the entry point of a node library. Follow it with the body of a function that
/// takes `nb::NodeRegistry& registry` and registers the library's node types in it. Use it
/// once per library. The library also records the major.minor version of nubelo_core it
/// was built against, so that another major is refused before its code runs.
///
/// The body may throw: the load then fails and every type it registered is taken back.
#define NB_NODE_LIBRARY(registry)                                                           \
    static void nbRegisterNodeTypes(::nb::NodeRegistry& registry);                          \
    extern "C" NB_NODE_LIBRARY_EXPORT const ::nb::NodeLibraryInfo* nb_node_library_info() { \
        static const ::nb::NodeLibraryInfo info{NB_VERSION_MAJOR, NB_VERSION_MINOR,         \
                                                &nbRegisterNodeTypes};                      \
        return &info;                                                                       \
    }                                                                                       \
    static void nbRegisterNodeTypes(::nb::NodeRegistry& registry)

namespace nb {

/// What the entry point of a node library returns. The version comes first and keeps its
/// place in every version, so that a loader can read it from any library.
struct NodeLibraryInfo {
    /// Major version of nubelo_core the library was built against.
    int versionMajor;
    /// Minor version of nubelo_core the library was built against.
    int versionMinor;
    /// Registers the library's node types in the registry it is given.
    void (*registerTypes)(NodeRegistry& registry);
};

/// Name of the function that `NB_NODE_LIBRARY` exports.
inline constexpr const char* nodeLibraryEntryPoint = "nb_node_library_info";

/// Loads the node library at `path` (opened as given: a path without a slash is taken
/// relative to the working directory, not searched for) and registers its node types in
/// `registry`, which remembers the library of each type (`NodeRegistry::libraryOf`).
///
/// Returns true when it loaded the library, false when the same file (by device and inode,
/// whatever the path) is already loaded into `registry`; then nothing happens.
///
/// Throws `std::runtime_error` naming `path` and the cause: no such file; not a regular file
/// (a pipe, a device, a directory: refused before it is opened); not a loadable shared
/// object (with the loader's message); no entry point; built against another major version
/// of nubelo_core, or a newer minor one (only the version at the start of its
/// `NodeLibraryInfo` is read before that is decided); an exception thrown by the entry
/// point; a type name already registered (by another library, or by the program itself),
/// naming its owner; "it is already being loaded", for a library loaded into `registry`
/// again from its own entry point (directly or through another library it loads). After an
/// error `registry` is as it was before the call: the types the library registered are
/// taken back, also those registered by its static initialisers, and the library is
/// unloaded. A library that loaded stays loaded until the process ends.
///
/// Use one registry from one thread at a time, as for every other registry call.
NB_API bool loadNodeLibrary(const std::string& path,
                            NodeRegistry& registry = *NodeRegistry::defaultRegistry());

/// The default search path of node libraries: `$NUBELO_PLUGIN_PATH` when it is set and not
/// empty, then the plugin directory of this installation (`nubelo/plugins` beside the
/// loaded `libnubelo_core.so`, so that a moved installation still finds its own).
NB_API std::string defaultNodeLibraryPath();

/// The plugin directory of this installation: `nubelo/plugins` in the directory of the
/// loaded `libnubelo_core.so`.
NB_API std::string installedNodeLibraryDirectory();

/// The result of `loadNodeLibraries`.
struct NodeLibraryLoadResult {
    /// A library that failed to load.
    struct Failure {
        /// The file (or the directory that could not be read).
        std::string path;
        /// What went wrong, as `loadNodeLibrary` reports it.
        std::string message;
    };
    /// Every library that is loaded into the registry, including those loaded before, in
    /// the order they were found.
    std::vector<std::string> loaded;
    /// Every file that failed, in the order it was found.
    std::vector<Failure> failures;
};

/// Loads every `*.so` file in each directory of `searchPath` (separated by colons, taken in
/// order, each directory's files in ascending order of name) with `loadNodeLibrary`.
/// Empty entries and missing directories are skipped. A file that fails is recorded in
/// the result and does not stop the others. A file found twice (through another directory
/// or a link) registers nothing the second time.
NB_API NodeLibraryLoadResult
loadNodeLibraries(const std::string& searchPath = defaultNodeLibraryPath(),
                  NodeRegistry& registry = *NodeRegistry::defaultRegistry());

}  // namespace nb
