#include "nb/property_link.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "published_properties.hpp"
#include "stats_detail.hpp"

namespace nb {

// --- PropertyLink ----------------------------------------------------------------------

PropertyLink::PropertyLink(PropertyBase* target, NodeBase* owner, std::string key)
    : target_(target),
      alive_(std::make_shared<const char>('\0')),
      owner_(owner),
      key_(std::move(key)) {}

PropertyLink::~PropertyLink() {
    LinkFollowers::forget(this);
}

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
const PropertyDescriptor* PropertyLink::descriptor() const {
    return target_->descriptor();
}

// --- NodeBase members that publish -----------------------------------------------------

void NodeBase::checkLink(const std::string& name, const PropertyBase* target) const {
    auto it = properties_.find(name);
    if (it == properties_.end())
        return;
    // The replaced property is destroyed: a chain through it would end in freed memory,
    // and in the caller's eyes it leads back to the new link.
    const PropertyBase* replaced = it->second.get();
    for (const PropertyBase* p = target; p != nullptr;) {
        if (p == replaced) {
            throw std::invalid_argument("property link \"" + name + "\" would lead back to itself");
        }
        const auto* link = dynamic_cast<const PropertyLink*>(p);
        p = link != nullptr ? link->target_ : nullptr;
    }
}

namespace {
// Erases `it` under the lock that snapshots hold (see nb/stats.hpp) and destroys what it
// held after letting go: a link's teardown may remove other links.
void eraseUnderTreeLock(NodeBase::PropertyMap& map, NodeBase::PropertyMap::iterator it) {
    std::unique_ptr<PropertyBase> doomed;
    {
        std::lock_guard<std::mutex> lock(detail::treeMutex());
        doomed = std::move(it->second);
        map.erase(it);
    }
}
}  // namespace

PropertyLink* NodeBase::storeLink(const std::string& name, PropertyBase* target, bool follow) {
    // A link without target would fail on its first use, far from the cause.
    if (target == nullptr) {
        throw std::invalid_argument("property link \"" + name + "\" needs a target");
    }
    checkLink(name, target);
    // A replaced property is announced as removed, so that links further up the tree
    // that point at it let go before it is destroyed.
    if (properties_.count(name) != 0) {
        propertyAboutToRemove_(name);
        auto it = properties_.find(name);  // a slot may have changed the map
        if (it != properties_.end()) {
            childIndex_.remove(it->second.get());
            eraseUnderTreeLock(properties_, it);
        }
        propertyRemoved_(name);
    }
    std::unique_ptr<PropertyLink> link(new PropertyLink(target, this, name));
    PropertyLink* raw = link.get();
    if (follow)
        LinkFollowers::follow(raw, target);
    childIndex_.add(raw, name);
    std::unique_ptr<PropertyBase> replaced;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(detail::treeMutex());
        std::unique_ptr<PropertyBase>& slot = properties_[name];
        if (slot)
            childIndex_.remove(slot.get());
        replaced = std::exchange(slot, std::move(link));
    }
    return raw;
}

void NodeBase::removeLink(const std::string& key, const PropertyBase* link) {
    auto it = properties_.find(key);
    if (it == properties_.end() || it->second.get() != link)
        return;
    propertyAboutToRemove_(key);
    it = properties_.find(key);  // a slot may have changed the map
    if (it != properties_.end() && it->second.get() == link) {
        childIndex_.remove(link);
        eraseUnderTreeLock(properties_, it);
    }
    propertyRemoved_(key);
}

PropertyLink* NodeBase::createPropertyLink(const std::string& name, PropertyBase* target) {
    PropertyLink* link = storeLink(name, target, true);
    propertyAdded_(name);
    return link;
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

std::vector<NodeBase::Publication> NodeBase::publications() const {
    std::vector<Publication> result;
    result.reserve(published_.size());
    for (const auto& [child, record] : published_) {
        if (record)
            result.push_back(
                Publication{child, record->prefix(), record->names(), record->exclude()});
    }
    return result;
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
    const std::string key = prefix_ + name;
    PropertyLink* created = owner_->storeLink(key, target, false);
    // Noted before it is announced: a slot of the owner may remove it at once.
    links_[key] = LinkEntry{created, created->alive_};
    owner_->propertyAdded_(key);
}

void PublishedProperties::publish() {
    auto& props = child_->properties();
    // Refused as a whole, before the first link, rather than half published.
    for (const auto& [name, property] : props) {
        if (passes(name))
            owner_->checkLink(prefix_ + name, property.get());
    }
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
    const std::string key = prefix_ + name;
    auto it = links_.find(key);
    if (it == links_.end())
        return;
    const LinkEntry entry = it->second;
    links_.erase(it);
    // A link removed or replaced meanwhile is gone; an owner's own property that merely
    // shares the key is not the link, and removeLink leaves it alone.
    if (!entry.alive.expired())
        owner_->removeLink(key, entry.link);
}

void PublishedProperties::teardown() {
    // Ascending key order, so the removal signals come in a predictable order. Each link
    // leaves the table just before its removal and the next one is found afresh: a slot
    // of an earlier removal may have destroyed it, or made a new one.
    while (!links_.empty()) {
        auto it = links_.begin();
        const std::string key = it->first;
        const LinkEntry entry = it->second;
        links_.erase(it);
        if (!entry.alive.expired())
            owner_->removeLink(key, entry.link);
    }
    added_.disconnect();
    aboutToRemove_.disconnect();
}

// --- LinkFollowers ---------------------------------------------------------------------

LinkFollowers::LinkFollowers(NodeBase& holder)
    : holder_(holder),
      aboutToRemove_(
          holder.onPropertyAboutToRemove([this](std::string key) { aboutToRemove(key); })) {}

void LinkFollowers::follow(PropertyLink* link, PropertyBase* target) {
    // The node that holds the target, and the key it holds it under: a link knows both,
    // a property added to a node has that node as parent and its key as name.
    NodeBase* holder = nullptr;
    std::string key;
    if (const auto* targetLink = dynamic_cast<const PropertyLink*>(target)) {
        holder = targetLink->owner_;
        key = targetLink->key_;
    } else if (Object* parent = target->parent();
               parent != nullptr && parent->objectType() == Object::Node) {
        holder = static_cast<NodeBase*>(parent);
        key = target->name();
    }
    if (holder == nullptr)
        return;
    auto held = holder->properties_.find(key);
    if (held == holder->properties_.end() || held->second.get() != target)
        return;  // not (or no longer) held where it says: its keeper answers for it
    std::shared_ptr<LinkFollowers>& table = holder->followers_;
    if (!table)
        table = std::make_shared<LinkFollowers>(*holder);
    const std::uint64_t seq = table->nextSeq_++;
    table->links_.emplace(Key{target, seq}, link);
    link->followed_ = table;
    link->followSeq_ = seq;
}

void LinkFollowers::forget(PropertyLink* link) {
    if (std::shared_ptr<LinkFollowers> table = link->followed_.lock())
        table->links_.erase(Key{link->target_, link->followSeq_});
    link->followed_.reset();
}

void LinkFollowers::aboutToRemove(const std::string& key) {
    if (links_.empty())
        return;
    auto held = holder_.properties_.find(key);
    if (held == holder_.properties_.end() || !held->second)
        return;
    const PropertyBase* target = held->second.get();
    // One follower at a time, found afresh: each removal runs slots that may remove or
    // add other followers.
    for (auto it = links_.lower_bound(Key{target, 0});
         it != links_.end() && it->first.first == target; it = links_.lower_bound(Key{target, 0})) {
        PropertyLink* link = it->second;
        links_.erase(it);
        link->followed_.reset();
        NodeBase* owner = link->owner_;
        const std::string linkKey = link->key_;
        owner->removeLink(linkKey, link);
    }
}

}  // namespace nb
