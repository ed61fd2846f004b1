#include "nb/plugin.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "nb/filesystem.hpp"
#include "node_libraries.hpp"

#ifndef NB_PLUGIN_RELATIVE_DIR
#error "NB_PLUGIN_RELATIVE_DIR (the plugin directory relative to the library's) is not set"
#endif

namespace nb {

static_assert(offsetof(NodeLibraryInfo, versionMajor) == 0 &&
                  offsetof(NodeLibraryInfo, versionMinor) == sizeof(int),
              "the version opens the block, where the loader reads it first");

namespace {

std::string versionText(int major, int minor) {
    return "nubelo_core " + std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

// Reaches into the registry's library records; declared a friend by NodeRegistry.
class NodeLibraryLoader {
    using Libraries = NodeRegistry::Libraries;
    using Journal = Libraries::Journal;

    // Points the registry's journal at `journal` for the lifetime of the guard; a library that
    // loads another one from its entry point gets its own journal and gives the outer one back.
    class JournalGuard {
    public:
        JournalGuard(Libraries& libraries, Journal& journal)
            : libraries_(libraries), previous_(libraries.journal) {
            libraries_.journal = &journal;
        }
        JournalGuard(const JournalGuard&) = delete;
        JournalGuard& operator=(const JournalGuard&) = delete;
        ~JournalGuard() { libraries_.journal = previous_; }

    private:
        Libraries& libraries_;
        Journal* previous_;
    };

    using Id = std::pair<std::uint64_t, std::uint64_t>;

    // Marks a library as being loaded for the lifetime of the guard.
    class LoadingGuard {
    public:
        LoadingGuard(Libraries& libraries, const Id& id) : libraries_(libraries), id_(id) {
            libraries_.loading.insert(id_);
        }
        LoadingGuard(const LoadingGuard&) = delete;
        LoadingGuard& operator=(const LoadingGuard&) = delete;
        ~LoadingGuard() { libraries_.loading.erase(id_); }

    private:
        Libraries& libraries_;
        Id id_;
    };

public:
    static bool load(const std::string& path, NodeRegistry& registry) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int error = errno;
            fail(path, error == ENOENT || error == ENOTDIR ? std::string("no such file")
                                                           : std::strerror(error));
        }
        // dlopen would wait for ever on a pipe nobody writes to.
        if (!S_ISREG(st.st_mode))
            fail(path, "not a regular file");
        const Id id(st.st_dev, st.st_ino);
        if (!registry.libraries_)
            registry.libraries_ = std::make_unique<Libraries>();
        Libraries& libraries = *registry.libraries_;
        if (libraries.loaded.count(id) != 0)
            return false;
        if (libraries.loading.count(id) != 0)
            fail(path, "it is already being loaded (loaded again from its own entry point)");
        LoadingGuard loading(libraries, id);

        // The journal covers dlopen too: static initialisers that register types are
        // taken back with the rest when the load fails.
        Journal journal;
        std::string reason;
        void* handle = nullptr;
        {
            JournalGuard guard(libraries, journal);
            reason = open(path, handle, registry);
        }
        if (reason.empty())
            reason = clash(journal, registry);
        if (!reason.empty()) {
            // Factories first: their code lives in the library.
            for (const std::string& name : journal.added)
                registry.factories_.erase(name);
            if (handle)
                ::dlclose(handle);
            fail(path, reason);
        }

        for (const std::string& name : journal.added)
            if (registry.factories_.count(name) != 0)
                libraries.libraryOf[name] = path;
        libraries.loaded.emplace(id, path);
        return true;  // the handle is never closed: nodes and factories run its code
    }

private:
    [[noreturn]] static void fail(const std::string& path, const std::string& reason) {
        throw std::runtime_error("cannot load node library \"" + path + "\": " + reason);
    }

    // Opens the library and runs its entry point; returns why it failed, or nothing.
    // `handle` is set as soon as the library is open.
    static std::string open(const std::string& path, void*& handle, NodeRegistry& registry) {
        // A bare file name would be searched for in the system's library directories.
        const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
        handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            return std::string("not a loadable shared object: ") +
                   (error ? error : "unknown error");
        }
        void* symbol = ::dlsym(handle, nodeLibraryEntryPoint);
        if (!symbol) {
            return std::string("no entry point ") + nodeLibraryEntryPoint +
                   " (define one with NB_NODE_LIBRARY)";
        }
        using Entry = const NodeLibraryInfo* (*)();
        const NodeLibraryInfo* info = reinterpret_cast<Entry>(symbol)();
        const std::string nothing =
            std::string("its entry point ") + nodeLibraryEntryPoint + " describes nothing";
        if (!info)
            return nothing;

        // Only the version is common to every major: another major's block may be shorter
        // than ours, so nothing after the version is read before it is accepted.
        struct Version {
            int major;
            int minor;
        } version{};
        std::memcpy(&version, static_cast<const void*>(info), sizeof version);
        const std::string built = versionText(version.major, version.minor);
        const std::string ours = versionText(NB_VERSION_MAJOR, NB_VERSION_MINOR);
        if (version.major != NB_VERSION_MAJOR)
            return "built against " + built + ", but this is " + ours + " (another major version)";
        if (version.minor > NB_VERSION_MINOR)
            return "built against " + built + ", newer than this " + ours;
        if (!info->registerTypes)
            return nothing;

        // The message is copied out before the exception dies, and the exception dies
        // before the library is closed: its type may live in the library.
        try {
            info->registerTypes(registry);
        } catch (const std::exception& e) {
            return std::string("its entry point threw: ") + e.what();
        } catch (...) {
            return "its entry point threw an exception that is not a std::exception";
        }
        return {};
    }

    // A type name the library tried to take from another owner; nothing when there is none.
    static std::string clash(const Journal& journal, const NodeRegistry& registry) {
        if (journal.taken.empty())
            return {};
        const std::set<std::string> added(journal.added.begin(), journal.added.end());
        for (const std::string& name : journal.taken) {
            if (added.count(name) != 0)
                continue;  // its own name twice: the first registration stands
            const std::string owner = registry.libraryOf(name);
            return "node type \"" + name + "\" is already registered by " +
                   (owner.empty() ? std::string("the program") : "node library \"" + owner + "\"");
        }
        return {};
    }
};

bool loadNodeLibrary(const std::string& path, NodeRegistry& registry) {
    return NodeLibraryLoader::load(path, registry);
}

std::string installedNodeLibraryDirectory() {
    // Any object of this library tells the loader which file it came from.
    static const char anchor = 0;
    return nb::filesystem::besideLibrary(&anchor, NB_PLUGIN_RELATIVE_DIR);
}

std::string defaultNodeLibraryPath() {
    std::string path;
    if (const char* env = std::getenv("NUBELO_PLUGIN_PATH"); env && *env)
        path = env;
    const std::string installed = installedNodeLibraryDirectory();
    if (!installed.empty())
        path += (path.empty() ? "" : ":") + installed;
    return path;
}

NodeLibraryLoadResult loadNodeLibraries(const std::string& searchPath, NodeRegistry& registry) {
    namespace fs = std::filesystem;
    NodeLibraryLoadResult result;
    std::string::size_type begin = 0;
    while (begin <= searchPath.size()) {
        std::string::size_type end = searchPath.find(':', begin);
        if (end == std::string::npos)
            end = searchPath.size();
        const std::string directory = searchPath.substr(begin, end - begin);
        begin = end + 1;
        if (directory.empty())
            continue;

        std::error_code ec;
        fs::directory_iterator it(directory, ec);
        std::vector<std::string> files;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& file = it->path();
            std::error_code typeError;
            if (file.extension() == ".so" && !it->is_directory(typeError))
                files.push_back(file.string());
        }
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            continue;
        if (ec) {  // the files listed before the error still load
            result.failures.push_back({directory, "cannot read node library directory \"" +
                                                      directory + "\": " + ec.message()});
        }
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            try {
                loadNodeLibrary(file, registry);
                result.loaded.push_back(file);
            } catch (const std::exception& e) {
                result.failures.push_back({file, e.what()});
            }
        }
    }
    return result;
}

}  // namespace nb
