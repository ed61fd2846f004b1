#pragma once

#include <memory>
#include <string>

#include "nb/export.hpp"
#include "nb/object.hpp"

namespace nb {

class NodeBase;

/// A property that holds no value of its own and passes every operation on to its
/// target, typically a child node's property published on its parent. Links are made by
/// `NodeBase::createPropertyLink`; a link's own name is empty, it is known by its key in
/// the owner's property map.
class NB_API PropertyLink : public PropertyBase {
public:
    ~PropertyLink() override;

    /// The target's value holder (for a chain of links, the holder at its end).
    ValueBase* valueBase() const override;
    /// The target's value holder.
    ValueBase* valueBase() override;
    /// Forwarded to the target.
    std::string typeName() const override;
    /// Forwarded to the target.
    std::string description() const override;
    /// Forwarded to the target.
    std::string defaultValue() const override;
    /// Forwarded to the target.
    void resetToDefault() override;

    /// The linked property. Not owned, never null.
    PropertyBase* target() const { return target_; }

private:
    friend class NodeBase;
    friend class PublishedProperties;
    explicit PropertyLink(PropertyBase* target);

    PropertyBase* target_;
    // Lives exactly as long as the link: whoever remembers the link keeps a weak_ptr to
    // it and so can tell a dead link from a newer property at the same address.
    std::shared_ptr<const char> alive_;
};

}  // namespace nb
