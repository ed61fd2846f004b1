#include "nb/node.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nb/property_link.hpp"
#include "nb/stats.hpp"
#include "published_properties.hpp"
#include "stats_detail.hpp"

namespace nb {

std::mutex& detail::treeMutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

namespace {

using ChildSignal = sigslot::lazy_signal<std::mutex, std::string>;

// `Index` is the node's ChildIndex.
template <typename Map, typename Index>
void addChild(NodeBase& self, Map& map, Index& index, const char* kind, const std::string& name,
              typename Map::mapped_type&& child, ChildSignal& added) {
    if (map.count(name) != 0)
        throw std::runtime_error(kind + name + " already exists");
    child->setName(name);
    child->setParent(&self);
    // Noted before the map takes the child: should the map fail, the entry is only a stale
    // hint, which removal checks against the map anyway.
    index.add(child.get(), name);
    {
        std::lock_guard<std::mutex> lock(detail::treeMutex());
        map.emplace(name, std::move(child));
    }
    added(name);
}

// Whether a snapshot may be reading the node whose map changes. A node in its destructor is
// out of every tree that a snapshot can walk (its parent let go of it under the lock, or
// is going itself), so its own teardown needs the lock no more.
enum class Reach { shared, gone };

// Erases the entry under `name` if it still holds `child`: a slot of the about-to-remove
// signal may already have changed the map.
template <typename Map, typename Index, typename T>
void eraseChild(Map& map, Index& index, const std::string& name, T* child, Reach reach) {
    auto it = map.find(name);
    if (it != map.end() && it->second.get() == child) {
        index.remove(child);
        // Out of the map under the lock that snapshots hold, destroyed after it: the
        // child's own teardown takes that lock again.
        typename Map::mapped_type doomed;
        if (reach == Reach::shared) {
            std::lock_guard<std::mutex> lock(detail::treeMutex());
            doomed = std::move(it->second);
            map.erase(it);
        } else {
            doomed = std::move(it->second);
            map.erase(it);
        }
        doomed.reset();
    }
}

// The entry that holds `child`, found by address alone: `child` may point to freed memory
// (a child already removed) and is not dereferenced.
template <typename Map, typename Index, typename T>
typename Map::iterator findChild(const NodeBase& owner, Map& map, Index& index, const T* child) {
    if (const std::string* key = index.find(owner, map.size(), child)) {
        auto it = map.find(*key);
        if (it != map.end() && it->second.get() == child)
            return it;
    }
    // A short map, or a child stored through the modifiable map.
    return std::find_if(map.begin(), map.end(),
                        [child](const auto& entry) { return entry.second.get() == child; });
}

template <typename Map, typename Index, typename T, typename BeforeRemoval>
void removeChild(const NodeBase& owner, Map& map, Index& index, T* child,
                 ChildSignal& aboutToRemove, ChildSignal& removed, BeforeRemoval&& beforeRemoval) {
    if (child == nullptr)
        return;
    auto it = findChild(owner, map, index, child);
    if (it == map.end())
        return;
    const std::string name = it->first;
    beforeRemoval(name);
    aboutToRemove(name);
    eraseChild(map, index, name, child, Reach::shared);
    removed(name);
}

template <typename Map, typename Index, typename BeforeRemoval>
void removeAllChildren(Map& map, Index& index, ChildSignal& aboutToRemove, ChildSignal& removed,
                       BeforeRemoval&& beforeRemoval, Reach reach = Reach::shared) {
    // The successor is found again after each removal, so slots that change the map
    // cannot leave the walk on a dead iterator.
    for (auto it = map.begin(); it != map.end();) {
        const std::string name = it->first;
        auto* child = it->second.get();
        beforeRemoval(name);
        aboutToRemove(name);
        eraseChild(map, index, name, child, reach);
        removed(name);
        it = map.upper_bound(name);
    }
}

// A map this short is scanned faster than an index is kept up.
constexpr std::size_t kIndexedFrom = 16;

template <typename Map>
void noteKeys(std::unordered_map<const void*, std::string>& keys, const Map& map) {
    for (const auto& [key, child] : map) {
        if (child)
            keys.insert_or_assign(child.get(), key);
    }
}

const auto noExtraStep = [](const std::string&) {};

const std::string& missingKey() {
    static const std::string text = "invalid map<K, T> key";
    return text;
}

// Resolves a dotted name: returns the node that holds the last level and sets `offset` to
// where that level starts in `name`. Each level is searched as a view into `name`, so that
// a lookup copies no text; the dots are found by a plain scan: these names are a few
// characters long, too short for a library search to pay off.
const NodeBase* descend(const NodeBase* node, std::string_view name, std::size_t& offset) {
    const char* const begin = name.data();
    const char* const end = begin + name.size();
    const char* start = begin;
    for (const char* dot = std::find(start, end, '.'); dot != end;
         dot = std::find(start, end, '.')) {
        const std::string_view level(start, static_cast<std::size_t>(dot - start));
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

template <typename Map, typename Key>
auto lookUp(const Map& map, const Key& name) {
    auto it = map.find(name);
    if (it == map.end())
        throw std::out_of_range(missingKey());
    return it->second.get();
}

// Looks up a possibly dotted `name` in the map that `mapOf` picks from the node holding
// its last level. A name without a dot is searched as it is.
template <typename MapOf>
auto lookUpPath(const NodeBase* self, const std::string& name, MapOf&& mapOf) {
    std::size_t offset = 0;
    const NodeBase* holder = descend(self, name, offset);
    if (offset == 0)
        return lookUp(mapOf(*holder), name);
    return lookUp(mapOf(*holder), std::string_view(name).substr(offset));
}

}  // namespace

// Opened once the start walk that started a node is over, or as the node stops: what a
// node's own sending thread waits for before its first message (waitForTreeStart).
struct NodeBase::StartGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void openNow() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }

    // The gate of the start walk under way on this thread, if any.
    static thread_local std::shared_ptr<StartGate>* current;
};

thread_local std::shared_ptr<NodeBase::StartGate>* NodeBase::StartGate::current = nullptr;

// Marks a lifecycle call under way on a node; the node's destructor sets `gone`, so that
// a call whose callback or slot destroyed the node stops touching it.
struct NodeBase::LifeGuard {
    explicit LifeGuard(NodeBase& n, bool forStart = false)
        : node(&n), next(n.lifeGuards_), starting(forStart) {
        n.lifeGuards_ = this;
    }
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
    const bool starting;  // a start is under way on the node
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
        removeAllChildren(inputs_, childIndex_, inputAboutToRemove_, inputRemoved_, noExtraStep,
                          Reach::gone);
    } catch (...) {
    }
    try {
        removeAllChildren(outputs_, childIndex_, outputAboutToRemove_, outputRemoved_, noExtraStep,
                          Reach::gone);
    } catch (...) {
    }
    try {
        removeAllChildren(methods_, childIndex_, methodAboutToRemove_, methodRemoved_, noExtraStep,
                          Reach::gone);
    } catch (...) {
    }
    try {
        removeAllChildren(properties_, childIndex_, propertyAboutToRemove_, propertyRemoved_,
                          noExtraStep, Reach::gone);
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
    // The index goes before the child nodes, table and all: a large one freed only after
    // them made the teardown of a wide node over twice as slow, all of it in the
    // allocator. A removal from here on scans.
    childIndex_.release();
    // Members then go in reverse order: callbacks, signals, the emptied published map, the
    // other maps (empty unless a slot threw) and finally the child nodes, through
    // `childTeardown_`.
}

NodeBase::ChildTeardown::~ChildTeardown() {
    destroyChildren(nodes);
}

// --- children ---------------------------------------------------------------------------

void NodeBase::ChildIndex::add(const void* child, const std::string& key) {
    if (keys)
        keys->insert_or_assign(child, key);
}

void NodeBase::ChildIndex::remove(const void* child) {
    if (keys)
        keys->erase(child);
}

void NodeBase::ChildIndex::release() {
    keys.reset();
    released = true;
}

const std::string* NodeBase::ChildIndex::find(const NodeBase& owner, std::size_t mapSize,
                                              const void* child) {
    if (!keys) {
        if (mapSize < kIndexedFrom || released)
            return nullptr;
        // Once, for the node's whole life: from here on every change keeps it up.
        auto made = std::make_unique<std::unordered_map<const void*, std::string>>();
        noteKeys(*made, owner.nodes_);
        noteKeys(*made, owner.inputs_);
        noteKeys(*made, owner.outputs_);
        noteKeys(*made, owner.methods_);
        noteKeys(*made, owner.properties_);
        keys = std::move(made);
    }
    auto it = keys->find(child);
    return it != keys->end() ? &it->second : nullptr;
}

void NodeBase::addNode(const std::string& name, std::unique_ptr<NodeBase>&& node) {
    NodeBase* const added = node.get();
    addChild(*this, nodes_, childIndex_, "node ", name, std::move(node), nodeAdded_);
    // Looked up again: a slot of the added signal may have removed it.
    if (tracing_.load(std::memory_order_relaxed)) {
        auto it = nodes_.find(name);
        if (it != nodes_.end() && it->second.get() == added && added != nullptr)
            setLatencyTracing(*added, true);
    }
}
void NodeBase::addInput(const std::string& name, std::unique_ptr<InputBase>&& input) {
    InputBase* const added = input.get();
    addChild(*this, inputs_, childIndex_, "input ", name, std::move(input), inputAdded_);
    if (tracing_.load(std::memory_order_relaxed)) {
        auto it = inputs_.find(name);
        if (it != inputs_.end() && it->second.get() == added && added != nullptr)
            detail::StatsAccess::tracing(*added).store(true, std::memory_order_relaxed);
    }
}
void NodeBase::addOutput(const std::string& name, std::unique_ptr<OutputBase>&& output) {
    addChild(*this, outputs_, childIndex_, "output ", name, std::move(output), outputAdded_);
}
void NodeBase::addMethod(const std::string& name, std::unique_ptr<MethodBase>&& method) {
    addChild(*this, methods_, childIndex_, "method ", name, std::move(method), methodAdded_);
}
void NodeBase::addProperty(const std::string& name, std::unique_ptr<PropertyBase>&& property) {
    addChild(*this, properties_, childIndex_, "property ", name, std::move(property),
             propertyAdded_);
}

void NodeBase::removeNode(NodeBase* node) {
    removeChild(*this, nodes_, childIndex_, node, nodeAboutToRemove_, nodeRemoved_,
                [this](const std::string& name) { unpublishChildProperties(name); });
}
void NodeBase::removeInput(InputBase* input) {
    removeChild(*this, inputs_, childIndex_, input, inputAboutToRemove_, inputRemoved_,
                noExtraStep);
}
void NodeBase::removeOutput(OutputBase* output) {
    removeChild(*this, outputs_, childIndex_, output, outputAboutToRemove_, outputRemoved_,
                noExtraStep);
}
void NodeBase::removeMethod(MethodBase* method) {
    removeChild(*this, methods_, childIndex_, method, methodAboutToRemove_, methodRemoved_,
                noExtraStep);
}
void NodeBase::removeProperty(PropertyBase* property) {
    removeChild(*this, properties_, childIndex_, property, propertyAboutToRemove_, propertyRemoved_,
                noExtraStep);
}

void NodeBase::removeAllNodes() {
    removeAllChildren(nodes_, childIndex_, nodeAboutToRemove_, nodeRemoved_,
                      [this](const std::string& name) { unpublishChildProperties(name); });
}
void NodeBase::removeAllInputs() {
    removeAllChildren(inputs_, childIndex_, inputAboutToRemove_, inputRemoved_, noExtraStep);
}
void NodeBase::removeAllOutputs() {
    removeAllChildren(outputs_, childIndex_, outputAboutToRemove_, outputRemoved_, noExtraStep);
}
void NodeBase::removeAllMethods() {
    removeAllChildren(methods_, childIndex_, methodAboutToRemove_, methodRemoved_, noExtraStep);
}
void NodeBase::removeAllProperties() {
    removeAllChildren(properties_, childIndex_, propertyAboutToRemove_, propertyRemoved_,
                      noExtraStep);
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

    // Calls a callback through a copy: the callback may replace itself or destroy the node.
    template <typename Fn>
    static auto call(const Fn& fn) {
        Fn copy = fn;
        return copy();
    }

    struct Frame {
        Frame(NodeBase& n, bool starting) : guard(n, starting) {}
        LifeGuard guard;
        std::string child;  // key of the child being walked
        bool begun = false;
        // For a start: whether the node's own part succeeded, and the children this start
        // brought to Running, by key, to be stopped again should a later child fail.
        bool ownStarted = false;
        std::vector<std::pair<std::string, const NodeBase*>> started;
    };

    // A node's own thread may wait for the start to be over: a stop lets it go first.
    static void openGate(NodeBase& n) {
        if (n.callbacks_ && n.callbacks_->gate)
            n.callbacks_->gate->openNow();
    }

    // Left Starting by a start that failed (or threw), not by one still under way, such as
    // one whose callback destroys the node.
    static bool startFailed(const NodeBase& n) {
        if (n.state_ != Starting)
            return false;
        for (const LifeGuard* g = n.lifeGuards_; g != nullptr; g = g->next) {
            if (g->starting)
                return false;
        }
        return true;
    }

    // A child of the frame's node failed to start: undoes what this start did there, as a
    // stop would, but leaves the node Starting. Its stop callback, if set, runs in place
    // of stopping the children it started.
    static void undoStart(Frame& frame) {
        NodeBase& n = *frame.guard.node;
        if (!frame.ownStarted)
            return;
        if (n.callbacks_ && n.callbacks_->stop) {
            openGate(n);
            call(n.callbacks_->stop);
            return;
        }
        for (const auto& [key, child] : frame.started) {
            if (frame.guard.gone)
                return;
            auto it = n.nodes_.find(key);
            if (it != n.nodes_.end() && it->second.get() == child && child->state_ == Running)
                it->second->stop();
        }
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
        if (n.callbacks_ && n.callbacks_->init) {
            const bool ok = call(n.callbacks_->init);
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
        if (n.callbacks_ && StartGate::current != nullptr)
            n.callbacks_->gate = *StartGate::current;
        if (n.callbacks_ && n.callbacks_->start) {
            const bool ok = call(n.callbacks_->start);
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
        if (startFailed(n)) {
            // What the failed start began was undone then, stop callback and all: only the
            // states are left to walk down.
            n.setState(Stopping);
            return g.gone ? gone : descend;
        }
        if (n.state_ != Running)
            throw std::runtime_error("stopping failed: state != Running");
        n.setState(Stopping);
        if (g.gone)
            return gone;
        if (n.callbacks_ && n.callbacks_->stop) {
            openGate(n);
            call(n.callbacks_->stop);
            return g.gone ? gone : finish;
        }
        return descend;
    }

    static Outcome enterDeinit(NodeBase& n, const LifeGuard& g) {
        if (n.state_ == Uninitialized)
            return succeeded;
        if (n.state_ == Running || startFailed(n)) {
            n.stop();
            if (g.gone)
                return gone;
        }
        if (n.state_ != Idle)
            throw std::runtime_error("deinitializing failed: state != Idle");
        n.setState(Deinitializing);
        if (g.gone)
            return gone;
        if (n.callbacks_ && n.callbacks_->deinit) {
            call(n.callbacks_->deinit);
            return g.gone ? gone : finish;
        }
        return descend;
    }

    // Runs one step over `top` and its subtree: `enter` does a node's part before its
    // children, `done` is the state it ends in, `failure` the text its parent writes when
    // it fails (null where a step cannot fail). True when `top` completed the step.
    static bool run(NodeBase& top, Outcome (*enter)(NodeBase&, const LifeGuard&), State done,
                    const char* failure) {
        const bool starting = enter == enterStart;
        // A start's gate opens when this walk is over, however it ends; a start inside a
        // callback of another has a gate of its own.
        struct GateScope {
            std::shared_ptr<StartGate> gate;
            std::shared_ptr<StartGate>* outer = StartGate::current;
            explicit GateScope(bool starting)
                : gate(starting ? std::make_shared<StartGate>() : nullptr) {
                if (starting)
                    StartGate::current = &gate;
            }
            ~GateScope() {
                if (gate) {
                    StartGate::current = outer;
                    gate->openNow();
                }
            }
        } gateScope(starting);
        std::deque<Frame> frames;  // a deque: the guards must not move
        frames.emplace_back(top, starting);
        Outcome outcome = enter(top, frames.back().guard);
        frames.back().ownStarted = outcome == descend;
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
                    frames.emplace_back(child, starting);
                    outcome = enter(child, frames.back().guard);
                    frames.back().ownStarted = outcome == descend;
                    continue;
                }
                outcome = finish;
            }
            bool brought = false;  // to the state `done` by this walk
            if (outcome == finish) {
                frames.back().guard.node->setState(done);
                outcome = succeeded;
                brought = !frames.back().guard.gone;
            }
            // The top frame is done: report to its parent.
            const NodeBase* const node = frames.back().guard.node;
            frames.pop_back();
            if (frames.empty())
                return outcome == succeeded;
            Frame& parent = frames.back();
            if (parent.guard.gone) {
                outcome = gone;
            } else if (outcome == failed) {
                std::cerr << failure << parent.child << std::endl;
                // Nothing this start began may keep running: a started sibling would hold
                // on to what it opened (a publisher to its port) until the tree is gone.
                if (starting) {
                    undoStart(parent);
                    if (parent.guard.gone)
                        outcome = gone;
                }
            } else {
                if (starting && brought)
                    parent.started.emplace_back(parent.child, node);
                outcome = descend;  // a child that succeeded or went away
            }
        }
    }
};

void NodeBase::waitForTreeStart() const {
    std::shared_ptr<StartGate> gate = callbacks_ ? callbacks_->gate : nullptr;
    if (gate)
        gate->wait();
}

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
    clearStreamState();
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

NodeBase::Callbacks& NodeBase::callbacks() {
    if (!callbacks_)
        callbacks_ = std::make_unique<Callbacks>();
    return *callbacks_;
}

void NodeBase::setInitCallback(const std::function<bool()>& fn) {
    callbacks().init = fn;
}
void NodeBase::setStartCallback(const std::function<bool()>& fn) {
    callbacks().start = fn;
}
void NodeBase::setStopCallback(const std::function<void()>& fn) {
    callbacks().stop = fn;
}
void NodeBase::setDeinitCallback(const std::function<void()>& fn) {
    callbacks().deinit = fn;
}

sigslot::connection NodeBase::onStateChanged(const std::function<void()>& fn) {
    return stateChanged_.connect(fn);
}

// --- end of stream ----------------------------------------------------------------------

namespace {

NodeBase* parentNode(const NodeBase& node) {
    Object* up = node.parent();
    return up != nullptr && up->objectType() == Object::Node ? static_cast<NodeBase*>(up) : nullptr;
}

NodeBase& topOf(NodeBase& node) {
    NodeBase* top = &node;
    while (NodeBase* up = parentNode(*top))
        top = up;
    return *top;
}

bool takesPart(NodeBase& node) {
    for (auto& [name, input] : node.inputs()) {
        if (input != nullptr && !input->joints().empty())
            return true;
    }
    for (auto& [name, output] : node.outputs()) {
        if (output != nullptr && output->subscriberCount() != 0)
            return true;
    }
    return false;
}

// Calls `fn` on `root` and every node below it; no recursion, so a deep tree is safe.
template <typename Fn>
bool allNodes(NodeBase& root, Fn fn) {
    std::vector<NodeBase*> pending{&root};
    while (!pending.empty()) {
        NodeBase* node = pending.back();
        pending.pop_back();
        if (!fn(*node))
            return false;
        for (auto& [name, child] : node->nodes()) {
            if (child != nullptr)
                pending.push_back(child.get());
        }
    }
    return true;
}

}  // namespace

void NodeBase::endStream() {
    // One caller sends the ends, also when two inputs end at once on two threads. The node
    // counts as finished only after they are out, so that the tree cannot end before the
    // nodes downstream have seen them.
    if (ending_.exchange(true, std::memory_order_acq_rel))
        return;
    for (auto& [name, output] : outputs_) {
        if (output != nullptr)
            output->sendEnd();
    }
    finishStream();
}

void NodeBase::finishStream() {
    if (finished_.exchange(true, std::memory_order_acq_rel))
        return;
    checkStreamEnded();
}

void NodeBase::setEndCallback(const std::function<void(InputBase&)>& fn) {
    callbacks().end = fn;
}

sigslot::connection NodeBase::onStreamEnded(const std::function<void()>& fn) {
    return streamEnded_.connect(fn);
}

void NodeBase::inputEnded(InputBase& input) {
    if (callbacks_ && callbacks_->end) {
        callbacks_->end(input);
        return;
    }
    for (auto& [name, in] : inputs_) {
        if (in != nullptr && !in->ended() && !in->joints().empty())
            return;
    }
    endStream();
}

namespace {

// The count of nodes still to finish, on every tree: nodes finish once per run, so one lock
// for all of them costs nothing a node would notice.
std::mutex& awaitingMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::size_t NodeBase::countAwaited(NodeBase& top) {
    std::size_t count = 0;
    allNodes(top, [&count](NodeBase& node) {
        node.awaited_ = !node.finished_.load(std::memory_order_acquire) && takesPart(node);
        count += node.awaited_ ? 1 : 0;
        return true;
    });
    return count;
}

void NodeBase::checkStreamEnded() {
    NodeBase& top = topOf(*this);
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(awaitingMutex());
        // One walk counts the nodes still to finish when the first finishes; every later one
        // takes itself off the count, so that a run's ends cost one walk, not one each.
        if (!top.awaitCounted_) {
            top.awaitCounted_ = true;
            top.awaiting_ = countAwaited(top);
        } else if (std::exchange(awaited_, false)) {
            --top.awaiting_;
        }
        // Ports joined since the count may have brought more nodes in: a walk confirms.
        if (top.awaiting_ == 0) {
            top.awaiting_ = countAwaited(top);
            ended = top.awaiting_ == 0;
        }
    }
    if (ended && !top.treeEnded_.exchange(true, std::memory_order_acq_rel))
        top.streamEnded_();
}

void NodeBase::clearStreamState() noexcept {
    NodeBase& top = topOf(*this);
    top.treeEnded_.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(awaitingMutex());
    top.awaitCounted_ = false;
    allNodes(*this, [](NodeBase& node) {
        node.ending_.store(false, std::memory_order_release);
        node.finished_.store(false, std::memory_order_release);
        node.treeEnded_.store(false, std::memory_order_release);
        node.awaited_ = false;
        for (auto& [name, input] : node.inputs_) {
            if (input != nullptr)
                input->clearEnd();
        }
        return true;
    });
}

}  // namespace nb
