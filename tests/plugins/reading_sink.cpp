// A node library whose node receives test::Reading messages, whichever library made them.
#include <nb/plugin.hpp>

#include "reading.hpp"

namespace {

class Sink final : public nb::NodeBase {
public:
    Sink() { addInput("in", std::make_unique<nb::TypedInput<test::Reading>>()); }
};

}  // namespace

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.ReadingSink", std::make_unique<nb::DefaultNodeFactory<Sink>>());
}
