/*
 * Implements the named objects that form a tree, the messages passed between them, and the input's
 * side of a connection. An input keeps a table of joints that outputs fill, update and erase
 * through addJoint, movedJoint and eraseJoint, with the slot number as the shared handle. Its
 * mutex guards that table and the count of ended streams. Once enough joints have ended, the input
 * tells the node that is its parent. Properties pass subscriptions and notifications on to their
 * value.
 */
#include "nb/object.hpp"

#include "nb/node.hpp"
#include "nb/output.hpp"
#include "stats_detail.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

namespace nb {

Object::Object(Type type) : type_(type) {}

Object::Object(const Object& other) = default;

// The source keeps its type and parent and loses only its name; the explicit clear is needed
// because a moved-from string has no specified content.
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

// Neither owns the parent nor checks for a cycle; objectPath walks up until it meets null, so a
// cycle would keep it from ending.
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
    // Empty names at the top add no dot, while later ones do: "", "a", "b" gives "a.b", but "a",
    // "", "b" gives "a..b".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '.';
        path += (*it)->name_;
    }
    return path;
}

// Written out because an atomic member cannot be copied by default; relaxed order is enough to
// carry over the value alone.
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

// Hands out the one shared instance instead of a copy.
std::shared_ptr<MessageBase> EndOfStream::clone() const {
    return endOfStream();
}

const std::shared_ptr<MessageBase>& endOfStream() {
    static const std::shared_ptr<MessageBase> end = std::make_shared<EndOfStream>();
    return end;
}

ValueBase::~ValueBase() = default;

// Parses into a clone first, so that text rejected with an exception leaves this value untouched.
// The returned function captures this, so the value must outlive it.
std::function<void()> ValueBase::prepare(const std::string& text) {
    clone()->fromString(text);
    return [this, text] { fromString(text); };
}

InputBase::InputBase() : Object(Input) {}

// Takes over the Object part only: joints stay with the source, since the outputs refer to that
// input by address.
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
    std::vector<Joint> list;
    {
        std::lock_guard<std::mutex> lock(jointsMutex_);
        list.reserve(jointCount_);
        for (const JointNote& note : joints_) {
            if (note.output != nullptr)
                list.push_back(Joint{note.output, const_cast<InputBase*>(this), note.id});
        }
    }
    // Slots are in no order: grouped by output, ascending ids within one.
    std::sort(list.begin(), list.end(), [](const Joint& a, const Joint& b) {
        return std::less<const OutputBase*>()(a.output, b.output) ||
               (a.output == b.output && a.id < b.id);
    });
    return list;
}

void InputBase::disconnectAll() noexcept {
    // One joint at a time, without holding this input's lock while the output takes its
    // own: the output's lock comes first wherever both are held. The search goes on from
    // where it stopped, so that cutting n joints costs O(n).
    std::size_t from = 0;
    for (;;) {
        JointNote joint{};
        std::size_t slot = kNoSlot;
        {
            std::lock_guard<std::mutex> lock(jointsMutex_);
            if (jointCount_ == 0)
                return;
            // Wraps round the table: with 4 slots and from = 2 it looks at 2, 3, 0, 1. A nonzero
            // jointCount_ means a used slot is found, so the index below is valid.
            for (std::size_t k = 0; k < joints_.size() && slot == kNoSlot; ++k) {
                const std::size_t at = (from + k) % joints_.size();
                if (joints_[at].output != nullptr)
                    slot = at;
            }
            joint = joints_[slot];
        }
        from = slot;
        joint.output->cut(joint.id);
        eraseJoint(slot, joint.output, joint.id);  // the output did; this makes sure of progress
    }
}

// Each joint's end is counted, and the one that brings the count up to the number of joints sets
// the flag: with 3 joints the first two calls return early. Later calls return too, so the owner
// is told once until clearEnd. It is told after the lock is released, so inputEnded may use this
// input.
void InputBase::receiveEnd() {
    {
        std::lock_guard<std::mutex> lock(jointsMutex_);
        ++ends_;
        if (ended_.load(std::memory_order_relaxed) || ends_ < jointCount_)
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

// Returns the slot the output must hand back to movedJoint and eraseJoint. Free slots form a list
// threaded through their id fields, last freed first: after erasing slot 1 and then 3, the next
// joints take 3 and then 1. Used slots never shift, so handles stay valid.
std::size_t InputBase::addJoint(OutputBase* output, std::size_t id,
                                const detail::JointCounters* counters) {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    std::size_t slot = freeSlot_;
    if (slot != kNoSlot) {
        freeSlot_ = joints_[slot].id;
        joints_[slot] = JointNote{output, id, counters};
    } else {
        slot = joints_.size();
        joints_.push_back(JointNote{output, id, counters});
    }
    ++jointCount_;
    return slot;
}

// Slot, output and id must all match, since the slot may have been freed or reused already; a
// repeated call therefore does nothing.
void InputBase::eraseJoint(std::size_t slot, OutputBase* output, std::size_t id) noexcept {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    if (slot >= joints_.size() || joints_[slot].output != output || joints_[slot].id != id)
        return;
    // The counters belong to the output's entry, which may go after this call, so their figures
    // are added to retired_ first.
    if (const detail::JointCounters* counted = joints_[slot].counters;
        counted != nullptr && counted->messages.load(std::memory_order_relaxed) != 0) {
        // Allocation failure here only loses the figures of this joint.
        if (retired_ == nullptr)
            retired_.reset(new (std::nothrow) detail::JointCounters());
        if (retired_ != nullptr)
            detail::addCounts(*retired_, *counted);
    }
    joints_[slot] = JointNote{nullptr, freeSlot_, nullptr};
    freeSlot_ = slot;
    --jointCount_;
}

// Called when the output's entry has been copied elsewhere; under the lock a reader sees either
// the old counters or the new ones, and the old ones must stay alive until this returns.
void InputBase::movedJoint(std::size_t slot, const detail::JointCounters* counters) noexcept {
    std::lock_guard<std::mutex> lock(jointsMutex_);
    if (slot < joints_.size())
        joints_[slot].counters = counters;
}

PropertyBase::PropertyBase() : Object(Property) {}
PropertyBase::PropertyBase(const PropertyBase& other) = default;
PropertyBase& PropertyBase::operator=(const PropertyBase& other) = default;
PropertyBase::~PropertyBase() = default;

// Subscriptions are held by the value, not the property, so a change announced on the value
// directly reaches the same subscribers.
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
