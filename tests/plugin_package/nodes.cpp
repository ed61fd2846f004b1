// A node library built against the installed package.
#include <nb/plugin.hpp>

NB_NODE_LIBRARY(registry) {
    registry.registerNode("package.Node", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
}
