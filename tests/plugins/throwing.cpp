// A node library whose entry point throws after registering a type; the exception's type
// lives in the library, which is unloaded after the failure.
#include <stdexcept>

#include <nb/plugin.hpp>

namespace {

class LibraryError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.Partial", std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    throw LibraryError("camera driver missing");
}
