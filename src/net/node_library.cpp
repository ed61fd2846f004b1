// The bridge's node types for the built-in message types, as a node library in the plugin
// directory: "net.StringPublisher", "net.StringSubscriber", "net.DoubleVectorPublisher", and
// so on, and "net.ImagePublisher" and "net.ImageSubscriber" for nb::Image.
#include <nb/net.hpp>
#include <nb/plugin.hpp>
#include <vector>

namespace {

template <typename T>
void registerBoth(nb::NodeRegistry& registry, const std::string& name) {
    nb::net::registerPublisher<T>(registry, "net." + name + "Publisher");
    nb::net::registerSubscriber<T>(registry, "net." + name + "Subscriber");
}

}  // namespace

NB_NODE_LIBRARY(registry) {
    registerBoth<std::string>(registry, "String");
    registerBoth<bool>(registry, "Bool");
    registerBoth<int>(registry, "Int");
    registerBoth<long long>(registry, "Int64");
    registerBoth<unsigned long long>(registry, "UInt64");
    registerBoth<float>(registry, "Float");
    registerBoth<double>(registry, "Double");
    registerBoth<std::vector<float>>(registry, "FloatVector");
    registerBoth<std::vector<double>>(registry, "DoubleVector");
    registerBoth<std::vector<int>>(registry, "IntVector");
    registerBoth<nb::Image>(registry, "Image");
}
