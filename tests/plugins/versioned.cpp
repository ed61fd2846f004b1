// A node library that claims another version of nubelo_core, as a library built against
// that version would: the entry point is written out with a shifted version.
#include <nb/plugin.hpp>

static void registerTypes(nb::NodeRegistry& registry) {
    registry.registerNode("test.Versioned",
                          std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
}

extern "C" NB_NODE_LIBRARY_EXPORT const nb::NodeLibraryInfo* nb_node_library_info() {
    static const nb::NodeLibraryInfo info{NB_VERSION_MAJOR + NB_TEST_MAJOR_SHIFT,
                                          NB_VERSION_MINOR + NB_TEST_MINOR_SHIFT, &registerTypes};
    return &info;
}
