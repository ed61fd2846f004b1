// Loads the node libraries of its installation, found from the loaded libnubelo_core.so,
// and prints where its node type came from.
#include <iostream>

#include <nb/nb.hpp>

int main() {
    const nb::NodeLibraryLoadResult result = nb::loadNodeLibraries();
    for (const auto& failure : result.failures)
        std::cerr << failure.message << std::endl;
    nb::NodeRegistry& registry = *nb::NodeRegistry::defaultRegistry();
    if (!result.failures.empty() || !registry.isRegistered("package.Node"))
        return 1;
    std::cout << registry.createNodeInstance("package.Node")->typeName() << " from "
              << registry.libraryOf("package.Node") << std::endl;
    return 0;
}
