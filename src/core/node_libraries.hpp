#pragma once

#include <cstdint>
#include <map>
#include <set>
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
    // Identities of the libraries whose load is under way: an entry point that loads its
    // own file (or one that loads it back) is refused instead of recursing.
    std::set<std::pair<std::uint64_t, std::uint64_t>> loading;

    // Names passed to registerNode while a library loads.
    struct Journal {
        std::vector<std::string> added;  // registered
        std::vector<std::string> taken;  // refused: the name was registered already
    };
    Journal* journal = nullptr;
};

}  // namespace nb
