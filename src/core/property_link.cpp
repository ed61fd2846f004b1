#include "nb/property_link.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "published_properties.hpp"

namespace nb {

// --- PropertyLink ----------------------------------------------------------------------

PropertyLink::PropertyLink(PropertyBase* target)
    : target_(target), alive_(std::make_shared<const char>('\0')) {}

PropertyLink::~PropertyLink() = default;

ValueBase* PropertyLink::valueBase() const {
    return target_->valueBase();
}
ValueBase* PropertyLink::valueBase() {
    return target_->valueBase();
}
std::string PropertyLink::typeName() const {
    return target_->typeName();
}
std::string PropertyLink::description() const {
    return target_->description();
}
std::string PropertyLink::defaultValue() const {
    return target_->defaultValue();
}
void PropertyLink::resetToDefault() {
    target_->resetToDefault();
}

// --- NodeBase members that publish -----------------------------------------------------

PropertyLink* NodeBase::createPropertyLink(const std::string& name, PropertyBase* target) {
    // A link without target would fail on its first use, far from the cause.
    if (target == nullptr) {
        throw std::invalid_argument("property link \"" + name + "\" needs a target");
    }
    // A replaced property is announced as removed, so that links further up the tree
    // that point at it let go before it is destroyed.
    if (properties_.count(name) != 0) {
        propertyAboutToRemove_(name);
        properties_.erase(name);
        propertyRemoved_(name);
    }
    std::unique_ptr<PropertyLink> link(new PropertyLink(target));
    PropertyLink* raw = link.get();
    properties_[name] = std::move(link);
    propertyAdded_(name);
    return raw;
}

void NodeBase::publishChildProperties(const std::string& childName, const std::string& prefix,
                                      const std::set<std::string>& names, bool exclude) {
    NodeBase* child = node(childName);
    if (child == nullptr) {
        throw std::invalid_argument("child node\"" + childName + "\" not found");
    }
    auto record = std::make_unique<PublishedProperties>(this, child, prefix, names, exclude);
    record->publish();
    std::unique_ptr<PublishedProperties> old = std::move(published_[childName]);
    published_[childName] = std::move(record);
    if (old)
        old->teardown();
}

void NodeBase::unpublishChildProperties(const std::string& childName) {
    auto it = published_.find(childName);
    if (it == published_.end())
        return;
    std::unique_ptr<PublishedProperties> record = std::move(it->second);
    published_.erase(it);
    record->teardown();
}

// --- PublishedProperties ---------------------------------------------------------------

PublishedProperties::PublishedProperties(NodeBase* owner, NodeBase* child, std::string prefix,
                                         std::set<std::string> names, bool exclude)
    : owner_(owner),
      child_(child),
      prefix_(std::move(prefix)),
      names_(std::move(names)),
      exclude_(exclude) {}

PublishedProperties::~PublishedProperties() {
    try {
        teardown();
    } catch (...) {
        // A slot of the owner threw while a link went away; the remaining links are
        // removed with the owner's own properties.
    }
}

bool PublishedProperties::passes(const std::string& name) const {
    if (names_.empty())
        return true;
    bool listed = names_.count(name) != 0;
    return exclude_ ? !listed : listed;
}

void PublishedProperties::link(const std::string& name, PropertyBase* target) {
    PropertyLink* created = owner_->createPropertyLink(prefix_ + name, target);
    links_[created] = LinkEntry{created->alive_};
}

bool PublishedProperties::ownsLink(PropertyBase* property) const {
    auto it = links_.find(property);
    return it != links_.end() && !it->second.alive.expired();
}

void PublishedProperties::publish() {
    auto& props = child_->properties();
    // Re-find the successor after each link: the owner's slots may change the child.
    for (auto it = props.begin(); it != props.end();) {
        const std::string name = it->first;
        if (passes(name))
            link(name, it->second.get());
        it = props.upper_bound(name);
    }
    added_ = child_->onPropertyAdded([this](std::string name) { childPropertyAdded(name); });
    aboutToRemove_ = child_->onPropertyAboutToRemove(
        [this](std::string name) { childPropertyAboutToRemove(name); });
}

void PublishedProperties::childPropertyAdded(const std::string& name) {
    if (!passes(name))
        return;
    auto it = child_->properties().find(name);
    if (it == child_->properties().end())
        return;
    link(name, it->second.get());
}

void PublishedProperties::childPropertyAboutToRemove(const std::string& name) {
    auto& props = owner_->properties();
    auto it = props.find(prefix_ + name);
    if (it == props.end() || !ownsLink(it->second.get()))
        return;
    PropertyBase* linkPtr = it->second.get();
    links_.erase(linkPtr);
    owner_->removeProperty(linkPtr);
}

void PublishedProperties::teardown() {
    // Surviving links in ascending key order, so the removal signals come in a predictable
    // order. Each is checked again just before its removal: a slot of an earlier removal
    // may have destroyed it, and a newer property may now occupy its memory.
    std::vector<std::pair<PropertyBase*, std::weak_ptr<const char>>> alive;
    for (const auto& entry : owner_->properties()) {
        auto it = links_.find(entry.second.get());
        if (it != links_.end() && !it->second.alive.expired()) {
            alive.emplace_back(it->first, it->second.alive);
        }
    }
    for (const auto& [linkPtr, token] : alive) {
        links_.erase(linkPtr);
        if (!token.expired())
            owner_->removeProperty(linkPtr);
    }
    links_.clear();
    added_.disconnect();
    aboutToRemove_.disconnect();
}

}  // namespace nb
