// A node library that registers a type name of good.cpp beside one of its own.
#include <nb/plugin.hpp>

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.Mine", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    registry.registerNode("test.Good", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
}
