#include "nb/node_registry.hpp"

#include <stdexcept>

namespace nb {

NodeFactory::~NodeFactory() = default;

NodeRegistry::NodeRegistry() = default;

NodeRegistry::~NodeRegistry() = default;

void NodeRegistry::registerNode(const std::string& name, std::unique_ptr<NodeFactory>&& factory) {
    if (!factory)
        throw std::invalid_argument("no factory given for node type \"" + name + "\"");
    if (factories_.count(name) != 0)
        return;  // the caller keeps its factory
    factories_.emplace(name, std::move(factory));
}

void NodeRegistry::unregisterNode(const std::string& name) {
    factories_.erase(name);
}

std::unique_ptr<NodeBase> NodeRegistry::createNodeInstance(const std::string& name) {
    auto it = factories_.find(name);
    if (it == factories_.end()) {
        throw std::out_of_range("no node type registered as \"" + name + "\"");
    }
    return it->second->createInstance();
}

bool NodeRegistry::isRegistered(const std::string& name) const {
    return factories_.count(name) != 0;
}

NodeRegistry* NodeRegistry::defaultRegistry() {
    // Never destroyed, so factories registered by node libraries outlive every user;
    // a function-local static makes concurrent first calls safe.
    static NodeRegistry* const registry = new NodeRegistry;
    return registry;
}

}  // namespace nb
