#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nb/node_registry.hpp"

namespace nb {

// What a registry knows of the node libraries loaded into it.
struct NodeRegistry::Libraries {
    // Type name -> the library that registered it; program types have no entry.
    std::map<std::string, std::string> libraryOf;
    // File identity (device, inode) -> path of each library loaded into the registry.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> loaded;

    // Names passed to registerNode while a library loads.
    struct Journal {
        std::vector<std::string> added;  // registered
        std::vector<std::string> taken;  // refused: the name was registered already
    };
    Journal* journal = nullptr;
};

}  // namespace nb
