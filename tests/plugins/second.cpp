// Another well-formed node library, for search paths with several.
#include <nb/plugin.hpp>

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.Second", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
}
