#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "nb/node.hpp"
#include "nb/property_link.hpp"
#include "nb/sigslot.hpp"

namespace nb {

/// The record of one published child: the links it made in the owner, and its handlers
/// on the child's property signals that keep those links in step with the child.
class PublishedProperties {
public:
    PublishedProperties(NodeBase* owner, NodeBase* child, std::string prefix,
                        std::set<std::string> names, bool exclude);
    PublishedProperties(const PublishedProperties&) = delete;
    PublishedProperties& operator=(const PublishedProperties&) = delete;
    /// Tears down whatever `teardown()` has not; swallows exceptions of the owner's slots.
    ~PublishedProperties();

    /// Links every current property of the child that passes the filter, then follows
    /// the child's property signals. A link that would lead back to itself is refused
    /// before the first one is made.
    void publish();
    /// Removes the record's surviving links from the owner (ascending key order, each with
    /// the owner's two removal signals) and cuts the handlers. Slot exceptions pass through.
    void teardown();

    /// The prefix given.
    const std::string& prefix() const { return prefix_; }
    /// The names given.
    const std::set<std::string>& names() const { return names_; }
    /// Whether the names given are left out.
    bool exclude() const { return exclude_; }

private:
    struct LinkEntry {
        PropertyLink* link;
        std::weak_ptr<const char> alive;  // expired once the link is destroyed, by anybody
    };

    bool passes(const std::string& name) const;
    void link(const std::string& name, PropertyBase* target);
    void childPropertyAdded(const std::string& name);
    void childPropertyAboutToRemove(const std::string& name);

    NodeBase* owner_;
    NodeBase* child_;
    std::string prefix_;
    // By the key each link was stored under in the owner, so that the handlers and the
    // teardown reach a link without walking the owner's own properties.
    std::map<std::string, LinkEntry> links_;
    sigslot::scoped_connection added_;
    sigslot::scoped_connection aboutToRemove_;
    std::set<std::string> names_;
    bool exclude_;
};

/// The links that follow properties of one node (the holder), by the property they lead
/// to, in the order they were made. The holder's property-about-to-remove signal removes
/// the followers of the property that goes from their owners.
class LinkFollowers {
public:
    explicit LinkFollowers(NodeBase& holder);
    LinkFollowers(const LinkFollowers&) = delete;
    LinkFollowers& operator=(const LinkFollowers&) = delete;

    /// Makes `link` follow `target` if a node holds the target; nothing otherwise.
    static void follow(PropertyLink* link, PropertyBase* target);
    /// Takes `link` out of the table it is entered in, if any.
    static void forget(PropertyLink* link);

private:
    using Key = std::pair<const PropertyBase*, std::uint64_t>;

    void aboutToRemove(const std::string& key);

    NodeBase& holder_;
    std::map<Key, PropertyLink*> links_;
    std::uint64_t nextSeq_ = 1;
    sigslot::scoped_connection aboutToRemove_;
};

}  // namespace nb
