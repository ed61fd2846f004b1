// A well-formed node library with two node types.
#include <nb/plugin.hpp>

namespace {

class Counter final : public nb::NodeBase {};

}  // namespace

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.Good", std::make_unique<nb::DefaultNodeFactory<Counter>>());
    registry.registerNode("test.Other", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
}
