#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "nb/export.hpp"
#include "nb/node.hpp"

namespace nb {

/// Makes nodes of one type. Node libraries implement it for each node type they offer.
class NB_API NodeFactory {
public:
    virtual ~NodeFactory();
    /// A new node of this factory's type.
    virtual std::unique_ptr<NodeBase> createInstance() const = 0;
};

/// A factory that makes nodes with `new T()`.
template <typename T>
class DefaultNodeFactory final : public NodeFactory {
public:
    std::unique_ptr<NodeBase> createInstance() const override { return std::make_unique<T>(); }
};

/// Factories by type name. Not locked: use one registry from one thread at a time
/// (creating the default registry is safe from several threads).
class NB_API NodeRegistry {
public:
    NodeRegistry();
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;
    /// Destroys every factory it owns.
    ~NodeRegistry();

    /// Registers `factory` under `name`. A taken name changes nothing: the registered
    /// factory stays and the caller keeps `factory`.
    void registerNode(const std::string& name, std::unique_ptr<NodeFactory>&& factory);
    /// The same for a pointer to a derived factory type, so that a factory refused for a
    /// taken name stays with the caller instead of dying in the conversion's temporary.
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<NodeFactory, T>>>
    void registerNode(const std::string& name, std::unique_ptr<T>&& factory) {
        std::unique_ptr<NodeFactory> base(std::move(factory));
        try {
            registerNode(name, std::move(base));
        } catch (...) {
            factory.reset(static_cast<T*>(base.release()));
            throw;
        }
        if (base)  // not taken: the name was registered already
            factory.reset(static_cast<T*>(base.release()));
    }
    /// Removes and destroys the factory under `name`, if any.
    void unregisterNode(const std::string& name);
    /// A new node made by the factory under `name`. Throws `std::out_of_range`
    /// (no node type registered as "NAME") when there is none; the registry is unchanged.
    std::unique_ptr<NodeBase> createNodeInstance(const std::string& name);
    /// Whether a factory is registered under `name`.
    bool isRegistered(const std::string& name) const;
    /// The registered type names, in ascending order.
    const std::map<std::string, std::unique_ptr<NodeFactory>>& factories() const {
        return factories_;
    }

    /// The process-wide registry, created on the first call and never destroyed.
    static NodeRegistry* defaultRegistry();

    /// The node library that registered the type `name`: its path as given to
    /// `loadNodeLibrary`. Empty for a type that the program registered itself, and for a
    /// name under which nothing is registered.
    std::string libraryOf(const std::string& name) const;

private:
    std::map<std::string, std::unique_ptr<NodeFactory>> factories_;

    // Node libraries loaded into this registry and the types they registered
    // (plugin.cpp); made by the first load.
    friend class NodeLibraryLoader;
    struct Libraries;
    std::unique_ptr<Libraries> libraries_;
};

}  // namespace nb
