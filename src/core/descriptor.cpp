// What properties accept, and changes from outside while a tree runs.
#include <stdexcept>
#include <string>

#include "nb/node.hpp"
#include "nb/object.hpp"
#include "nb/typed.hpp"

namespace nb {

// Choices win over bounds and step. A minimum of 0, a maximum of 10 and a step of 2 give "0 to 10
// in steps of 2"; with nothing set the text is empty, and `refusalLine` then drops its
// parentheses.
std::string PropertyDescriptor::allowed() const {
    std::string text;
    if (!choices.empty()) {
        text = "one of ";
        for (std::size_t i = 0; i < choices.size(); ++i)
            text += (i == 0 ? "" : ", ") + choices[i];
        return text;
    }
    if (!minimum.empty() && !maximum.empty())
        text = minimum + " to " + maximum;
    else if (!minimum.empty())
        text = "at least " + minimum;
    else if (!maximum.empty())
        text = "at most " + maximum;
    if (!step.empty())
        text += (text.empty() ? "" : " ") + std::string("in steps of ") + step;
    return text;
}

std::string refusalLine(const PropertyBase& property, const std::string& text,
                        const std::string& allowed) {
    const std::string path = property.objectPath();
    return "property " + (path.empty() ? std::string("?") : path) + ": \"" + text +
           "\" is not allowed" + (allowed.empty() ? std::string() : " (" + allowed + ")");
}

// By default nothing is described, which `readOnly` takes as writable.
const PropertyDescriptor* PropertyBase::descriptor() const {
    return nullptr;
}

bool PropertyBase::readOnly() const {
    const PropertyDescriptor* described = descriptor();
    return described != nullptr && described->readOnly;
}

namespace detail {

// Starting and stopping count as running. The type check must come before the cast, since a parent
// need not be a node.
bool ownerRunning(const PropertyBase& property) {
    const Object* owner = property.parent();
    if (owner == nullptr || owner->objectType() != Object::Node)
        return false;
    const NodeBase::State state = static_cast<const NodeBase*>(owner)->state();
    return state == NodeBase::Starting || state == NodeBase::Running || state == NodeBase::Stopping;
}

}  // namespace detail

// Returns an empty string on success, otherwise the reason as text.
std::string NodeBase::requestChange(const std::string& name, const std::string& text) {
    PropertyBase* target = nullptr;
    try {
        // A name that throws and one that yields null end in the same answer below.
        target = property(name);
    } catch (const std::out_of_range&) {
    }
    if (target == nullptr) {
        const std::string path = objectPath();
        return (path.empty() ? std::string("the node") : "node " + path) + " has no property " +
               name;
    }
    try {
        // Only `std::invalid_argument` becomes a returned reason; any other exception reaches the
        // caller.
        target->valueBase()->fromString(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace nb
