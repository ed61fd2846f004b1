/*
 * Keeps a table from node type names to factories and builds instances from it. The library
 * records stay null until the loader creates them; while a load runs, registration also notes each
 * name in the current journal, from which the loader undoes a failed load or records the owner. No
 * lock is taken here, so callers must keep changes apart from other use.
 */
#include "nb/node_registry.hpp"

#include <stdexcept>

#include "node_libraries.hpp"

namespace nb {

NodeFactory::~NodeFactory() = default;

NodeRegistry::NodeRegistry() = default;

NodeRegistry::~NodeRegistry() = default;

void NodeRegistry::registerNode(const std::string& name, std::unique_ptr<NodeFactory>&& factory) {
    if (!factory)
        throw std::invalid_argument("no factory given for node type \"" + name + "\"");
    // The first registration wins; a refused name goes to the journal, where the loader looks for
    // clashes between libraries.
    if (factories_.count(name) != 0) {
        if (libraries_ && libraries_->journal)
            libraries_->journal->taken.push_back(name);
        return;  // the caller keeps its factory
    }
    factories_.emplace(name, std::move(factory));
    if (libraries_ && libraries_->journal)
        libraries_->journal->added.push_back(name);
}

// The library's file stays marked as loaded, so loading it again does not bring the type back.
void NodeRegistry::unregisterNode(const std::string& name) {
    factories_.erase(name);
    if (libraries_)
        libraries_->libraryOf.erase(name);
}

std::unique_ptr<NodeBase> NodeRegistry::createNodeInstance(const std::string& name) {
    auto it = factories_.find(name);
    if (it == factories_.end()) {
        throw std::out_of_range("no node type registered as \"" + name + "\"");
    }
    // A factory may return null, which is passed on.
    auto node = it->second->createInstance();
    if (node)
        node->typeName_ = name;
    return node;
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

std::string NodeRegistry::libraryOf(const std::string& name) const {
    if (!libraries_)
        return {};
    auto it = libraries_->libraryOf.find(name);
    return it == libraries_->libraryOf.end() ? std::string() : it->second;
}

}  // namespace nb
