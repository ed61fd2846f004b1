#include "nb/node.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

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
    // Under its name first; only a child renamed after it was added needs the scan.
    auto it = map.find(child->name());
    if (it == map.end() || it->second.get() != child) {
        it = std::find_if(map.begin(), map.end(),
                          [child](const auto& entry) { return entry.second.get() == child; });
        if (it == map.end())
            return;
    }
    const std::string name = it->first;
    beforeRemoval(name);
    aboutToRemove(name);
    eraseChild(map, name, child);
    removed(name);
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

// Marks a lifecycle call under way on a node; the node's destructor sets `gone`, so that
// a call whose callback or slot destroyed the node stops touching it.
struct NodeBase::LifeGuard {
    explicit LifeGuard(NodeBase& n) : node(&n), next(n.lifeGuards_) { n.lifeGuards_ = this; }
    LifeGuard(const LifeGuard&) = delete;
    LifeGuard& operator=(const LifeGuard&) = delete;
    ~LifeGuard() {
        if (gone)
            return;
        LifeGuard** link = &node->lifeGuards_;
        while (*link != this)
            link = &(*link)->next;
        *link = next;
    }

    NodeBase* node;
    LifeGuard* next;
    bool gone = false;
};

NodeBase::NodeBase() : Object(Node) {}

namespace {

// How many node destructors may nest before children are handed to the destruction
// under way instead: a tree of any depth then tears down in bounded stack.
constexpr int kNestedTeardowns = 64;

thread_local int teardownDepth = 0;
// Nodes whose parent is gone, waiting for the deepest destructor that may still nest;
// last in, first out, so that the order is the one nesting would give.
thread_local std::vector<std::unique_ptr<NodeBase>>* orphans = nullptr;

void destroyChildren(NodeBase::NodeMap& nodes) {
    if (orphans != nullptr && teardownDepth >= kNestedTeardowns) {
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            if (it->second) {
                it->second->setParent(nullptr);  // this node is about to go
                orphans->push_back(std::move(it->second));
            }
        }
        nodes.clear();
        return;
    }
    ++teardownDepth;
    std::vector<std::unique_ptr<NodeBase>> pending;
    std::vector<std::unique_ptr<NodeBase>>* const outer = orphans;
    if (teardownDepth == kNestedTeardowns)
        orphans = &pending;
    // One child at a time, in ascending key order, each out of the map before it goes.
    while (!nodes.empty()) {
        std::unique_ptr<NodeBase> child = std::move(nodes.begin()->second);
        nodes.erase(nodes.begin());
        child.reset();
        while (!pending.empty()) {
            std::unique_ptr<NodeBase> orphan = std::move(pending.back());
            pending.pop_back();
            orphan.reset();  // may push its own children
        }
    }
    orphans = outer;
    --teardownDepth;
}

}  // namespace

NodeBase::~NodeBase() {
    for (LifeGuard* guard = lifeGuards_; guard != nullptr; guard = guard->next)
        guard->gone = true;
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
    // other maps (empty unless a slot threw) and finally the child nodes, through
    // `childTeardown_`.
}

NodeBase::ChildTeardown::~ChildTeardown() {
    destroyChildren(nodes);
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

// The four lifecycle steps as one walk with an explicit stack, so that the depth of a tree
// costs heap and not stack. After each child the walk finds its successor by key again:
// callbacks and slots may have changed the map, or destroyed the child or its parent.
struct NodeBase::Walk {
    enum Outcome { descend, finish, succeeded, failed, gone };

    struct Frame {
        explicit Frame(NodeBase& n) : guard(n) {}
        LifeGuard guard;
        std::string child;  // key of the child being walked
        bool begun = false;
    };

    // Calls a callback through a copy: the callback may replace itself or destroy the node.
    template <typename Fn>
    static auto call(const Fn& fn) {
        Fn copy = fn;
        return copy();
    }

    static Outcome enterInit(NodeBase& n, const LifeGuard& g) {
        if (n.state_ == Idle)
            return succeeded;
        if (n.state_ != Uninitialized) {
            throw std::runtime_error("initializing failed: state != Uninitialized");
        }
        n.setState(Initializing);
        if (g.gone)
            return gone;
        if (n.initCallback_) {
            const bool ok = call(n.initCallback_);
            if (g.gone)
                return gone;
            if (!ok)
                return failed;
        }
        return descend;
    }

    static Outcome enterStart(NodeBase& n, const LifeGuard& g) {
        if (n.state_ == Running)
            return succeeded;
        if (n.state_ == Uninitialized) {
            const bool ok = n.init();
            if (g.gone)
                return gone;
            if (!ok)
                return failed;
        }
        if (n.state_ != Idle)
            throw std::runtime_error("starting failed: state != Idle");
        n.setState(Starting);
        if (g.gone)
            return gone;
        if (n.startCallback_) {
            const bool ok = call(n.startCallback_);
            if (g.gone)
                return gone;
            if (!ok)
                return failed;
        }
        return descend;
    }

    static Outcome enterStop(NodeBase& n, const LifeGuard& g) {
        if (n.state_ == Idle)
            return succeeded;
        if (n.state_ != Running)
            throw std::runtime_error("stopping failed: state != Running");
        n.setState(Stopping);
        if (g.gone)
            return gone;
        if (n.stopCallback_) {
            call(n.stopCallback_);
            return g.gone ? gone : finish;
        }
        return descend;
    }

    static Outcome enterDeinit(NodeBase& n, const LifeGuard& g) {
        if (n.state_ == Uninitialized)
            return succeeded;
        if (n.state_ == Running) {
            n.stop();
            if (g.gone)
                return gone;
        }
        if (n.state_ != Idle)
            throw std::runtime_error("deinitializing failed: state != Idle");
        n.setState(Deinitializing);
        if (g.gone)
            return gone;
        if (n.deinitCallback_) {
            call(n.deinitCallback_);
            return g.gone ? gone : finish;
        }
        return descend;
    }

    // Runs one step over `top` and its subtree: `enter` does a node's part before its
    // children, `done` is the state it ends in, `failure` the text its parent writes when
    // it fails (null where a step cannot fail). True when `top` completed the step.
    static bool run(NodeBase& top, Outcome (*enter)(NodeBase&, const LifeGuard&), State done,
                    const char* failure) {
        std::deque<Frame> frames;  // a deque: the guards must not move
        frames.emplace_back(top);
        Outcome outcome = enter(top, frames.back().guard);
        for (;;) {
            if (outcome == descend) {
                Frame& frame = frames.back();
                NodeMap& children = frame.guard.node->nodes_;
                auto it = frame.begun ? children.upper_bound(frame.child) : children.begin();
                while (it != children.end() && !it->second)
                    ++it;
                if (it != children.end()) {
                    frame.child = it->first;
                    frame.begun = true;
                    NodeBase& child = *it->second;
                    frames.emplace_back(child);
                    outcome = enter(child, frames.back().guard);
                    continue;
                }
                outcome = finish;
            }
            if (outcome == finish) {
                frames.back().guard.node->setState(done);
                outcome = succeeded;
            }
            // The top frame is done: report to its parent.
            frames.pop_back();
            if (frames.empty())
                return outcome == succeeded;
            const Frame& parent = frames.back();
            if (parent.guard.gone) {
                outcome = gone;
            } else if (outcome == failed) {
                std::cerr << failure << parent.child << std::endl;
            } else {
                outcome = descend;  // a child that succeeded or went away
            }
        }
    }
};

void NodeBase::setState(State state) {
    state_ = state;
    stateChanged_();
}

// Each step first answers the call that has nothing to do without setting up a walk: every
// node's destructor calls `deinit`.
bool NodeBase::init() {
    if (state_ == Idle)
        return true;
    return Walk::run(*this, Walk::enterInit, Idle, "failed to initialize node ");
}

bool NodeBase::start() {
    if (state_ == Running)
        return true;
    return Walk::run(*this, Walk::enterStart, Running, "failed to start node ");
}

void NodeBase::stop() {
    if (state_ != Idle)
        Walk::run(*this, Walk::enterStop, Idle, nullptr);
}

void NodeBase::deinit() {
    if (state_ != Uninitialized)
        Walk::run(*this, Walk::enterDeinit, Uninitialized, nullptr);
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
