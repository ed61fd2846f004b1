// A shared object without an entry point. It registers a type from a static initialiser,
// the way libraries without an entry point sometimes do; the failed load must take it back.
#include <nb/node_registry.hpp>

namespace {

const bool registered = [] {
    nb::NodeRegistry::defaultRegistry()->registerNode(
        "test.Static", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    return true;
}();

}  // namespace

__attribute__((visibility("default"))) bool testNoEntryRegistered() {
    return registered;
}
