#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nb/export.hpp"
#include "nb/object.hpp"

namespace nb {

class LinkFollowers;
class NodeBase;

/// A property that holds no value of its own and passes every operation on to its
/// target, typically a child node's property published on its parent. Links are made by
/// `NodeBase::createPropertyLink`; a link's own name is empty, it is known by its key in
/// the owner's property map.
///
/// A link never leads back to itself, and one made by `createPropertyLink` to a property
/// that a node holds leaves its owner when that property goes.
class NB_API PropertyLink : public PropertyBase {
public:
    /// Stops following the target; the target itself is not touched.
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
    /// Forwarded to the target.
    const PropertyDescriptor* descriptor() const override;

    /// The linked property. Not owned, never null.
    PropertyBase* target() const { return target_; }

private:
    friend class LinkFollowers;
    friend class NodeBase;
    friend class PublishedProperties;
    PropertyLink(PropertyBase* target, NodeBase* owner, std::string key);

    PropertyBase* target_;
    // Lives exactly as long as the link: whoever remembers the link keeps a weak_ptr to
    // it and so can tell a dead link from a newer property at the same address.
    std::shared_ptr<const char> alive_;
    // Where the link is held, so that whoever follows it can find and remove it.
    NodeBase* owner_;
    std::string key_;
    // The table of the target's node that this link is entered in, if any, and its entry.
    std::weak_ptr<LinkFollowers> followed_;
    std::uint64_t followSeq_ = 0;
};

}  // namespace nb
