#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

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
    /// the child's property signals.
    void publish();
    /// Removes the record's surviving links from the owner (ascending key order, each with
    /// the owner's two removal signals) and cuts the handlers. Slot exceptions pass through.
    void teardown();

private:
    struct LinkEntry {
        std::weak_ptr<const char> alive;  // expired once the link is destroyed, by anybody
    };

    bool passes(const std::string& name) const;
    void link(const std::string& name, PropertyBase* target);
    void childPropertyAdded(const std::string& name);
    void childPropertyAboutToRemove(const std::string& name);
    bool ownsLink(PropertyBase* property) const;

    NodeBase* owner_;
    NodeBase* child_;
    std::string prefix_;
    std::map<PropertyBase*, LinkEntry> links_;
    sigslot::scoped_connection added_;
    sigslot::scoped_connection aboutToRemove_;
    std::set<std::string> names_;
    bool exclude_;
};

}  // namespace nb
