#include "nb/object.hpp"

#include "nb/node.hpp"
#include "nb/output.hpp"
#include "stats_detail.hpp"

#include <new>
#include <utility>

namespace nb {

Object::Object(Type type) : type_(type) {}

Object::Object(const Object& other) = default;

Object::Object(Object&& other) noexcept
    : type_(other.type_), name_(std::move(other.name_)), parent_(other.parent_) {
    other.name_.clear();
}

Object& Object::operator=(const Object& other) = default;

Object& Object::operator=(Object&& other) noexcept {
    type_ = other.type_;
    parent_ = other.parent_;
    name_ = std::move(other.name_);
    other.name_.clear();
    return *this;
}

std::string Object::name() const {
    return name_;
}

void Object::setName(const std::string& name) {
    name_ = name;
}

Object* Object::parent() const {
    return parent_;
}

void Object::setParent(Object* parent) {
    parent_ = parent;
}

Object::Type Object::objectType() const {
    return type_;
}

std::string Object::objectPath() const {
    // Up the chain first and then down, without recursion: a tree may be very deep.
    std::vector<const Object*> chain;
    for (const Object* object = this; object != nullptr; object = object->parent_)
        chain.push_back(object);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '.';
        path += (*it)->name_;
    }
    return path;
}

MessageBase::MessageBase(const MessageBase& other) noexcept
    : endOfStream_(other.endOfStream_), origin_(other.origin_.load(std::memory_order_relaxed)) {}

MessageBase& MessageBase::operator=(const MessageBase& other) noexcept {
    endOfStream_ = other.endOfStream_;
    origin_.store(other.origin_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

MessageBase::~MessageBase() = default;

EndOfStream::EndOfStream() : MessageBase(EndMark{}) {}

EndOfStream::~EndOfStream() = default;

std::string EndOfStream::typeName() const {
    return "nb::EndOfStream";
}

std::string EndOfStream::describe() const {
    return "end of stream";
}

std::shared_ptr<MessageBase> EndOfStream::clone() const {
    return endOfStream();
}

const std::shared_ptr<MessageBase>& endOfStream() {
    static const std::shared_ptr<MessageBase> end = std::make_shared<EndOfStream>();
    return end;
}

ValueBase::~ValueBase() = default;

InputBase::InputBase() : Object(Input) {}

InputBase::InputBase(const InputBase& other) : Object(other) {}

InputBase& InputBase::operator=(const InputBase& other) {
    Object::operator=(other);
    return *this;
}

InputBase::~InputBase() {
    disconnectAll();
    // No joint is left, so no delivery can be recording any more.
    delete latency_.load(std::memory_order_acquire);
}

std::vector<Joint> InputBase::joints() const {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    std::vector<Joint> list;
    list.reserve(joints_.size());
    for (const auto& [joint, counters] : joints_)
        list.push_back(Joint{joint.first, const_cast<InputBase*>(this), joint.second});
    return list;
}

void InputBase::disconnectAll() noexcept {
    // One joint at a time, without holding this input's lock while the output takes its
    // own: the output's lock comes first wherever both are held.
    for (;;) {
        std::pair<OutputBase*, std::size_t> joint;
        {
            std::lock_guard<std::mutex> lock(jointsMutex_);
            if (joints_.empty())
                return;
            joint = joints_.begin()->first;
        }
        joint.first->cut(joint.second);
        eraseJoint(joint.first, joint.second);  // the output did; this makes sure of progress
    }
}

void InputBase::receiveEnd() {
    {
        std::lock_guard<std::mutex> lock(jointsMutex_);
        ++ends_;
        if (ended_.load(std::memory_order_relaxed) || ends_ < joints_.size())
            return;
        ended_.store(true, std::memory_order_release);
    }
    Object* owner = parent();
    if (owner != nullptr && owner->objectType() == Object::Node)
        static_cast<NodeBase*>(owner)->inputEnded(*this);
}

void InputBase::clearEnd() noexcept {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    ends_ = 0;
    ended_.store(false, std::memory_order_release);
}

void InputBase::addJoint(OutputBase* output, std::size_t id,
                         const detail::JointCounters* counters) {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    joints_.emplace(std::make_pair(output, id), counters);
}

void InputBase::eraseJoint(OutputBase* output, std::size_t id) noexcept {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    auto it = joints_.find(std::make_pair(output, id));
    if (it == joints_.end())
        return;
    if (const detail::JointCounters* counted = it->second;
        counted != nullptr && counted->messages.load(std::memory_order_relaxed) != 0) {
        // Allocation failure here only loses the figures of this joint.
        if (retired_ == nullptr)
            retired_.reset(new (std::nothrow) detail::JointCounters());
        if (retired_ != nullptr)
            detail::addCounts(*retired_, *counted);
    }
    joints_.erase(it);
}

PropertyBase::PropertyBase() : Object(Property) {}
PropertyBase::PropertyBase(const PropertyBase& other) = default;
PropertyBase& PropertyBase::operator=(const PropertyBase& other) = default;
PropertyBase::~PropertyBase() = default;

sigslot::connection PropertyBase::onValueAboutToChange(const std::function<void()>& fn) {
    return valueBase()->onValueAboutToChange(fn);
}

void PropertyBase::notifyAboutToChange() {
    valueBase()->notifyAboutToChange();
}

sigslot::connection PropertyBase::onValueChanged(const std::function<void()>& fn) {
    return valueBase()->onValueChanged(fn);
}

void PropertyBase::notifyChanged() {
    valueBase()->notifyChanged();
}

MethodBase::MethodBase() : Object(Method) {}
MethodBase::MethodBase(const MethodBase& other) = default;
MethodBase& MethodBase::operator=(const MethodBase& other) = default;
MethodBase::~MethodBase() = default;

}  // namespace nb
