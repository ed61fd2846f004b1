#include "nb/node.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "nb/property_link.hpp"
#include "published_properties.hpp"

namespace nb {

namespace {

using ChildSignal = sigslot::signal_base<std::mutex, std::string>;

template <typename Map>
void addChild(NodeBase& self, Map& map, const char* kind, const std::string& name,
              typename Map::mapped_type&& child, ChildSignal& added) {
    if (map.count(name) != 0)
        throw std::runtime_error(kind + name + " already exists");
    child->setName(name);
    child->setParent(&self);
    map.emplace(name, std::move(child));
    added(name);
}

// Erases the entry under `name` if it still holds `child`: a slot of the about-to-remove
// signal may already have changed the map.
template <typename Map, typename T>
void eraseChild(Map& map, const std::string& name, T* child) {
    auto it = map.find(name);
    if (it != map.end() && it->second.get() == child)
        map.erase(it);
}

template <typename Map, typename T, typename BeforeRemoval>
void removeChild(Map& map, T* child, ChildSignal& aboutToRemove, ChildSignal& removed,
                 BeforeRemoval&& beforeRemoval) {
    if (child == nullptr)
        return;
    for (auto& entry : map) {
        if (entry.second.get() != child)
            continue;
        const std::string name = entry.first;
        beforeRemoval(name);
        aboutToRemove(name);
        eraseChild(map, name, child);
        removed(name);
        return;
    }
}

template <typename Map, typename BeforeRemoval>
void removeAllChildren(Map& map, ChildSignal& aboutToRemove, ChildSignal& removed,
                       BeforeRemoval&& beforeRemoval) {
    // The successor is found again after each removal, so slots that change the map
    // cannot leave the walk on a dead iterator.
    for (auto it = map.begin(); it != map.end();) {
        const std::string name = it->first;
        auto* child = it->second.get();
        beforeRemoval(name);
        aboutToRemove(name);
        eraseChild(map, name, child);
        removed(name);
        it = map.upper_bound(name);
    }
}

const auto noExtraStep = [](const std::string&) {};

const std::string& missingKey() {
    static const std::string text = "invalid map<K, T> key";
    return text;
}

// Resolves a dotted name: returns the node that holds the last level and sets `offset` to
// where that level starts in `name`. The levels above are cut out as fresh short strings
// (no allocation for short names) and the dots found by a plain scan: these names are a
// few characters long, too short for a library search to pay off.
const NodeBase* descend(const NodeBase* node, const std::string& name, std::size_t& offset) {
    const char* const begin = name.data();
    const char* const end = begin + name.size();
    const char* start = begin;
    for (const char* dot = std::find(start, end, '.'); dot != end;
         dot = std::find(start, end, '.')) {
        const std::string level(start, dot);
        auto it = node->nodes().find(level);
        if (it == node->nodes().end())
            throw std::out_of_range(missingKey());
        if (!it->second) {
            throw std::invalid_argument("child node \"" + it->first + "\" is null");
        }
        node = it->second.get();
        start = dot + 1;
    }
    offset = static_cast<std::size_t>(start - begin);
    return node;
}

template <typename Map>
auto lookUp(const Map& map, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end())
        throw std::out_of_range(missingKey());
    return it->second.get();
}

// Looks up a possibly dotted `name` in the map that `mapOf` picks from the node holding
// its last level. A name without a dot is searched as it is, without a copy.
template <typename MapOf>
auto lookUpPath(const NodeBase* self, const std::string& name, MapOf&& mapOf) {
    std::size_t offset = 0;
    const NodeBase* holder = descend(self, name, offset);
    if (offset == 0)
        return lookUp(mapOf(*holder), name);
    return lookUp(mapOf(*holder), std::string(name, offset));
}

}  // namespace

NodeBase::NodeBase() : Object(Node) {}

NodeBase::~NodeBase() {
    try {
        deinit();
    } catch (...) {
        // A node caught in a transitional state (or whose callback threw) cannot be
        // deinitialised; the rest of the teardown still has to happen.
    }
    // A throwing slot must not leave the destructor; what it leaves behind is freed with
    // the maps below.
    try {
        removeAllInputs();
    } catch (...) {
    }
    try {
        removeAllOutputs();
    } catch (...) {
    }
    try {
        removeAllMethods();
    } catch (...) {
    }
    try {
        removeAllProperties();
    } catch (...) {
    }
    // A slot that threw above can leave published links behind, and their records remove
    // them through this node's signals: the records go now, while the signals still live.
    // A record swallows the exceptions of the slots it runs.
    while (!published_.empty()) {
        std::unique_ptr<PublishedProperties> record = std::move(published_.begin()->second);
        published_.erase(published_.begin());
        record.reset();
    }
    // Members then go in reverse order: callbacks, signals, the emptied published map, the
    // other maps (empty unless a slot threw) and finally the child nodes.
}

// --- children ---------------------------------------------------------------------------

void NodeBase::addNode(const std::string& name, std::unique_ptr<NodeBase>&& node) {
    addChild(*this, nodes_, "node ", name, std::move(node), nodeAdded_);
}
void NodeBase::addInput(const std::string& name, std::unique_ptr<InputBase>&& input) {
    addChild(*this, inputs_, "input ", name, std::move(input), inputAdded_);
}
void NodeBase::addOutput(const std::string& name, std::unique_ptr<OutputBase>&& output) {
    addChild(*this, outputs_, "output ", name, std::move(output), outputAdded_);
}
void NodeBase::addMethod(const std::string& name, std::unique_ptr<MethodBase>&& method) {
    addChild(*this, methods_, "method ", name, std::move(method), methodAdded_);
}
void NodeBase::addProperty(const std::string& name, std::unique_ptr<PropertyBase>&& property) {
    addChild(*this, properties_, "property ", name, std::move(property), propertyAdded_);
}

void NodeBase::removeNode(NodeBase* node) {
    removeChild(nodes_, node, nodeAboutToRemove_, nodeRemoved_,
                [this](const std::string& name) { unpublishChildProperties(name); });
}
void NodeBase::removeInput(InputBase* input) {
    removeChild(inputs_, input, inputAboutToRemove_, inputRemoved_, noExtraStep);
}
void NodeBase::removeOutput(OutputBase* output) {
    removeChild(outputs_, output, outputAboutToRemove_, outputRemoved_, noExtraStep);
}
void NodeBase::removeMethod(MethodBase* method) {
    removeChild(methods_, method, methodAboutToRemove_, methodRemoved_, noExtraStep);
}
void NodeBase::removeProperty(PropertyBase* property) {
    removeChild(properties_, property, propertyAboutToRemove_, propertyRemoved_, noExtraStep);
}

void NodeBase::removeAllNodes() {
    removeAllChildren(nodes_, nodeAboutToRemove_, nodeRemoved_,
                      [this](const std::string& name) { unpublishChildProperties(name); });
}
void NodeBase::removeAllInputs() {
    removeAllChildren(inputs_, inputAboutToRemove_, inputRemoved_, noExtraStep);
}
void NodeBase::removeAllOutputs() {
    removeAllChildren(outputs_, outputAboutToRemove_, outputRemoved_, noExtraStep);
}
void NodeBase::removeAllMethods() {
    removeAllChildren(methods_, methodAboutToRemove_, methodRemoved_, noExtraStep);
}
void NodeBase::removeAllProperties() {
    removeAllChildren(properties_, propertyAboutToRemove_, propertyRemoved_, noExtraStep);
}

NodeBase* NodeBase::node(const std::string& name) const {
    return lookUpPath(
        this, name, [](const NodeBase& n) -> const auto& { return n.nodes(); });
}
InputBase* NodeBase::input(const std::string& name) const {
    return lookUpPath(
        this, name, [](const NodeBase& n) -> const auto& { return n.inputs(); });
}
OutputBase* NodeBase::output(const std::string& name) const {
    return lookUpPath(
        this, name, [](const NodeBase& n) -> const auto& { return n.outputs(); });
}
MethodBase* NodeBase::method(const std::string& name) const {
    return lookUpPath(
        this, name, [](const NodeBase& n) -> const auto& { return n.methods(); });
}
PropertyBase* NodeBase::property(const std::string& name) const {
    return lookUpPath(
        this, name, [](const NodeBase& n) -> const auto& { return n.properties(); });
}

// --- signals ----------------------------------------------------------------------------

sigslot::connection NodeBase::onNodeAdded(const ChildSlot& fn) {
    return nodeAdded_.connect(fn);
}
sigslot::connection NodeBase::onNodeAboutToRemove(const ChildSlot& fn) {
    return nodeAboutToRemove_.connect(fn);
}
sigslot::connection NodeBase::onNodeRemoved(const ChildSlot& fn) {
    return nodeRemoved_.connect(fn);
}
sigslot::connection NodeBase::onPropertyAdded(const ChildSlot& fn) {
    return propertyAdded_.connect(fn);
}
sigslot::connection NodeBase::onPropertyAboutToRemove(const ChildSlot& fn) {
    return propertyAboutToRemove_.connect(fn);
}
sigslot::connection NodeBase::onPropertyRemoved(const ChildSlot& fn) {
    return propertyRemoved_.connect(fn);
}
sigslot::connection NodeBase::onInputAdded(const ChildSlot& fn) {
    return inputAdded_.connect(fn);
}
sigslot::connection NodeBase::onInputAboutToRemove(const ChildSlot& fn) {
    return inputAboutToRemove_.connect(fn);
}
sigslot::connection NodeBase::onInputRemoved(const ChildSlot& fn) {
    return inputRemoved_.connect(fn);
}
sigslot::connection NodeBase::onOutputAdded(const ChildSlot& fn) {
    return outputAdded_.connect(fn);
}
sigslot::connection NodeBase::onOutputAboutToRemove(const ChildSlot& fn) {
    return outputAboutToRemove_.connect(fn);
}
sigslot::connection NodeBase::onOutputRemoved(const ChildSlot& fn) {
    return outputRemoved_.connect(fn);
}
sigslot::connection NodeBase::onMethodAdded(const ChildSlot& fn) {
    return methodAdded_.connect(fn);
}
sigslot::connection NodeBase::onMethodAboutToRemove(const ChildSlot& fn) {
    return methodAboutToRemove_.connect(fn);
}
sigslot::connection NodeBase::onMethodRemoved(const ChildSlot& fn) {
    return methodRemoved_.connect(fn);
}

// --- lifecycle --------------------------------------------------------------------------

void NodeBase::setState(State state) {
    state_ = state;
    stateChanged_();
}

bool NodeBase::init() {
    if (state_ == Idle)
        return true;
    if (state_ != Uninitialized) {
        throw std::runtime_error("initializing failed: state != Uninitialized");
    }
    setState(Initializing);
    if (initCallback_ && !initCallback_())
        return false;
    for (auto& [name, child] : nodes_) {
        if (!child->init()) {
            std::cerr << "failed to initialize node " << name << std::endl;
            return false;
        }
    }
    setState(Idle);
    return true;
}

bool NodeBase::start() {
    if (state_ == Running)
        return true;
    if (state_ == Uninitialized && !init())
        return false;
    if (state_ != Idle)
        throw std::runtime_error("starting failed: state != Idle");
    setState(Starting);
    if (startCallback_ && !startCallback_())
        return false;
    for (auto& [name, child] : nodes_) {
        if (!child->start()) {
            std::cerr << "failed to start node " << name << std::endl;
            return false;
        }
    }
    setState(Running);
    return true;
}

void NodeBase::stop() {
    if (state_ == Idle)
        return;
    if (state_ != Running)
        throw std::runtime_error("stopping failed: state != Running");
    setState(Stopping);
    if (stopCallback_) {
        stopCallback_();
    } else {
        for (auto& entry : nodes_)
            entry.second->stop();
    }
    setState(Idle);
}

void NodeBase::deinit() {
    if (state_ == Uninitialized)
        return;
    if (state_ == Running)
        stop();
    if (state_ != Idle)
        throw std::runtime_error("deinitializing failed: state != Idle");
    setState(Deinitializing);
    if (deinitCallback_) {
        deinitCallback_();
    } else {
        for (auto& entry : nodes_)
            entry.second->deinit();
    }
    setState(Uninitialized);
}

void NodeBase::setInitCallback(const std::function<bool()>& fn) {
    initCallback_ = fn;
}
void NodeBase::setStartCallback(const std::function<bool()>& fn) {
    startCallback_ = fn;
}
void NodeBase::setStopCallback(const std::function<void()>& fn) {
    stopCallback_ = fn;
}
void NodeBase::setDeinitCallback(const std::function<void()>& fn) {
    deinitCallback_ = fn;
}

sigslot::connection NodeBase::onStateChanged(const std::function<void()>& fn) {
    return stateChanged_.connect(fn);
}

}  // namespace nb
