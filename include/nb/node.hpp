#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "nb/export.hpp"
#include "nb/object.hpp"
#include "nb/output.hpp"
#include "nb/sigslot.hpp"
#include "nb/stats.hpp"

namespace nb {

class LinkFollowers;
class PropertyLink;
class PublishedProperties;

/// A node of the processing graph. Owns five kinds of named children (child nodes,
/// inputs, outputs, methods, properties), each in an ordered map, announces every
/// addition and removal through a signal carrying the child's name, and runs through the
/// lifecycle init, start, stop, deinit together with its subtree.
///
/// A tree has no lock: callers serialise changes, lookups and lifecycle calls. The one
/// exception is `nb::collectStats`, which may read a tree from any thread while another
/// adds and removes children (see nb/stats.hpp).
class NB_API NodeBase : public Object {
public:
    /// Lifecycle state; the numbers are part of the interface.
    enum State : std::int32_t {
        Uninitialized = 0,
        Initializing = 1,  ///< while `init` runs, and after an `init` that failed
        Idle = 2,
        Starting = 3,  ///< while `start` runs, and after a `start` that failed, until `stop`
        Running = 4,
        Stopping = 5,
        Deinitializing = 6,
    };

    /// @name Child maps
    /// Ordered by key with a transparent comparator: they also find a `std::string_view`
    /// or a C string without making a `std::string` of it.
    /// @{
    using NodeMap = std::map<std::string, std::unique_ptr<NodeBase>, std::less<>>;
    using InputMap = std::map<std::string, std::unique_ptr<InputBase>, std::less<>>;
    using OutputMap = std::map<std::string, std::unique_ptr<OutputBase>, std::less<>>;
    using MethodMap = std::map<std::string, std::unique_ptr<MethodBase>, std::less<>>;
    using PropertyMap = std::map<std::string, std::unique_ptr<PropertyBase>, std::less<>>;
    /// @}
    /// Handler type of the child signals; the argument is the child's key.
    using ChildSlot = std::function<void(std::string)>;

    /// An empty, Uninitialized node with no name and no parent.
    NodeBase();
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;
    /// Deinitialises the node (a node caught in a transitional state skips that step),
    /// removes its inputs, outputs, methods and properties with their signals, then, after
    /// its callbacks and signals, destroys its child nodes in ascending key order without
    /// node signals. Never throws.
    ///
    /// The teardown does not recurse without bound: up to 64 nested node destructions a
    /// child is destroyed inside its parent's destructor; deeper down, children are
    /// destroyed right after their parent's destructor, in the same order, with their
    /// parent set to null.
    virtual ~NodeBase();

    /// @name Adding children
    /// Each gives the child its name and this node as parent, takes ownership and emits
    /// the added signal. A taken name throws `std::runtime_error` "KIND NAME already
    /// exists"; nothing changes and the caller keeps the child.
    /// @{
    void addNode(const std::string& name, std::unique_ptr<NodeBase>&& node);
    void addInput(const std::string& name, std::unique_ptr<InputBase>&& input);
    void addOutput(const std::string& name, std::unique_ptr<OutputBase>&& output);
    void addMethod(const std::string& name, std::unique_ptr<MethodBase>&& method);
    void addProperty(const std::string& name, std::unique_ptr<PropertyBase>&& property);

    // Overloads for pointers to derived types, so that a refused child stays with the
    // caller instead of dying in the conversion's temporary.
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<NodeBase, T>>>
    void addNode(const std::string& name, std::unique_ptr<T>&& node) {
        keepOnFailure<NodeBase>(node, [&](auto&& base) { addNode(name, std::move(base)); });
    }
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<InputBase, T>>>
    void addInput(const std::string& name, std::unique_ptr<T>&& input) {
        keepOnFailure<InputBase>(input, [&](auto&& base) { addInput(name, std::move(base)); });
    }
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<OutputBase, T>>>
    void addOutput(const std::string& name, std::unique_ptr<T>&& output) {
        keepOnFailure<OutputBase>(output, [&](auto&& base) { addOutput(name, std::move(base)); });
    }
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<MethodBase, T>>>
    void addMethod(const std::string& name, std::unique_ptr<T>&& method) {
        keepOnFailure<MethodBase>(method, [&](auto&& base) { addMethod(name, std::move(base)); });
    }
    template <typename T, typename = std::enable_if_t<std::is_base_of_v<PropertyBase, T>>>
    void addProperty(const std::string& name, std::unique_ptr<T>&& property) {
        keepOnFailure<PropertyBase>(property,
                                    [&](auto&& base) { addProperty(name, std::move(base)); });
    }
    /// @}

    /// @name Removing one child
    /// Emits about-to-remove (child still alive), destroys the child, emits removed. A
    /// pointer that is not a child of this node does nothing and is never dereferenced:
    /// null, a child of another node, or one already removed and destroyed. A child that
    /// this node added is found through an index from address to key in O(log n) (a map
    /// of fewer than 16 children is scanned instead); the first such removal from a larger
    /// map makes the index, in O(n) once for the node's life. Any other pointer, such as
    /// one stored through a modifiable map, is found by a scan of the map that compares
    /// addresses.
    /// `removeNode` first withdraws the child's publication, removing its property links
    /// with their signals.
    /// @{
    void removeNode(NodeBase* node);
    void removeInput(InputBase* input);
    void removeOutput(OutputBase* output);
    void removeMethod(MethodBase* method);
    void removeProperty(PropertyBase* property);
    /// @}

    /// @name Removing all children of a kind
    /// In ascending key order, each child with its two signals before the next one.
    /// @{
    void removeAllNodes();
    void removeAllInputs();
    void removeAllOutputs();
    void removeAllMethods();
    void removeAllProperties();
    /// @}

    /// @name Lookup
    /// A name with a '.' descends through child nodes one level at a time ("a.b.out").
    /// A missing name throws `std::out_of_range` "invalid map<K, T> key"; never null
    /// unless a null was stored through the modifiable map.
    /// @{
    NodeBase* node(const std::string& name) const;
    InputBase* input(const std::string& name) const;
    OutputBase* output(const std::string& name) const;
    MethodBase* method(const std::string& name) const;
    PropertyBase* property(const std::string& name) const;
    /// @}

    /// @name Map access
    /// @{
    NodeMap& nodes() { return nodes_; }
    const NodeMap& nodes() const { return nodes_; }
    InputMap& inputs() { return inputs_; }
    const InputMap& inputs() const { return inputs_; }
    OutputMap& outputs() { return outputs_; }
    const OutputMap& outputs() const { return outputs_; }
    MethodMap& methods() { return methods_; }
    const MethodMap& methods() const { return methods_; }
    PropertyMap& properties() { return properties_; }
    const PropertyMap& properties() const { return properties_; }
    /// @}

    /// @name Child signals
    /// Each connects a copy of `fn` and returns the connection.
    /// @{
    sigslot::connection onNodeAdded(const ChildSlot& fn);
    sigslot::connection onNodeAboutToRemove(const ChildSlot& fn);
    sigslot::connection onNodeRemoved(const ChildSlot& fn);
    sigslot::connection onPropertyAdded(const ChildSlot& fn);
    sigslot::connection onPropertyAboutToRemove(const ChildSlot& fn);
    sigslot::connection onPropertyRemoved(const ChildSlot& fn);
    sigslot::connection onInputAdded(const ChildSlot& fn);
    sigslot::connection onInputAboutToRemove(const ChildSlot& fn);
    sigslot::connection onInputRemoved(const ChildSlot& fn);
    sigslot::connection onOutputAdded(const ChildSlot& fn);
    sigslot::connection onOutputAboutToRemove(const ChildSlot& fn);
    sigslot::connection onOutputRemoved(const ChildSlot& fn);
    sigslot::connection onMethodAdded(const ChildSlot& fn);
    sigslot::connection onMethodAboutToRemove(const ChildSlot& fn);
    sigslot::connection onMethodRemoved(const ChildSlot& fn);
    /// @}

    /// @name Lifecycle
    /// The init and start callbacks run before the walk over the children (ascending
    /// name order); a stop or deinit callback replaces the walk. A call in a state the
    /// step cannot leave from throws `std::runtime_error` and changes nothing.
    ///
    /// A start that fails (returns false) undoes what it started before it returns: each
    /// node on the way to the failing one whose own start callback succeeded runs its
    /// stop callback or, without one, stops the children this start brought to Running.
    /// These nodes and the failing one stay Starting; `stop` leads them to Idle through
    /// Stopping, walking their children without running their stop callbacks (what their
    /// start did is undone already), and `deinit` stops them first. A start that throws
    /// undoes nothing; `stop` then takes down what runs.
    ///
    /// The walk keeps no recursion and no iterator across a callback or slot: after each
    /// child it goes on with the child whose key follows that child's, so children that
    /// callbacks or slots add or remove meanwhile are taken as the map holds them then. A
    /// node destroyed during its own step ends that step at once (`init` and `start` of
    /// it return false) and its parent goes on with the next child. A null entry stored
    /// through the modifiable map holds no node: the walks pass over it.
    /// @{
    /// Initialises this node and its subtree; true on success, true at once when Idle.
    bool init();
    /// Starts this node and its subtree, initialising first when Uninitialized.
    bool start();
    /// Stops this node and, unless a stop callback is set, its subtree. Nothing when Idle.
    /// Also stops a node that a failed start left Starting (see above).
    void stop();
    /// Deinitialises this node and, unless a deinit callback is set, its subtree; stops
    /// first when Running or left Starting by a failed start. Nothing when Uninitialized.
    void deinit();
    /// The current state.
    State state() const { return state_; }
    /// For a node that sends from a thread of its own, before its first message: waits
    /// until the start that started this node has started every node it was starting (so
    /// that the nodes it sends to, started after it in key order, are running), has failed,
    /// or this node is being stopped. Returns at once when no such start is under way. A
    /// message sent before may reach a node that has not started and is lost.
    void waitForTreeStart() const;
    void setInitCallback(const std::function<bool()>& fn);
    void setStartCallback(const std::function<bool()>& fn);
    void setStopCallback(const std::function<void()>& fn);
    void setDeinitCallback(const std::function<void()>& fn);
    /// Connects `fn` to the state-changed signal, emitted after every change of state.
    sigslot::connection onStateChanged(const std::function<void()>& fn);
    /// @}

    /// @name End of stream
    /// A node takes part in a stream while one of its inputs has a joint or one of its
    /// outputs a subscriber. It finishes with `endStream`: by default once every input that
    /// has a joint has ended (see `InputBase::receiveEnd`), so that the end passes through
    /// it; a source calls it itself after its last message, and one that never does (a
    /// looping source, a live feed) never ends. The tree has ended when every node that
    /// takes part has finished; its topmost node then emits stream-ended, once per start.
    /// `start` forgets the ends of the last run, in the whole subtree.
    /// @{
    /// Sends the end on every output, then counts the node as finished; nothing on a
    /// second call. Any thread.
    void endStream();
    /// Whether the node has finished since it last started.
    bool streamFinished() const noexcept { return finished_.load(std::memory_order_acquire); }
    /// Replaces what happens when one of this node's inputs has ended: `fn` gets that input,
    /// on the thread that delivered its last end, and calls `endStream` when the node is
    /// done (a writer closing its file first, a queue once it has sent what waits).
    void setEndCallback(const std::function<void(InputBase&)>& fn);
    /// Whether this node's subtree has ended (on the topmost node: the whole tree).
    bool streamEnded() const noexcept { return treeEnded_.load(std::memory_order_acquire); }
    /// Connects `fn` to stream-ended, which the topmost node emits on the thread that
    /// finished the last node; a slot must not stop the tree from there (a queue's thread
    /// cannot join itself), but hand that to another thread.
    sigslot::connection onStreamEnded(const std::function<void()>& fn);
    /// @}

protected:
    /// Counts the node as finished without sending anything, for a node that has sent the
    /// ends on its outputs itself; nothing on a second call.
    void finishStream();

public:
    /// @name Published child properties
    /// @{
    /// Stores a link to `target` under `name` and emits property-added. A property that
    /// already holds the name is removed first, with its two removal signals, so that
    /// anything following it (a grandparent's link) lets go before it is destroyed.
    ///
    /// Refused with `std::invalid_argument`, before anything changes: a null `target`, and
    /// a `target` that is, or leads through links to, the property that `name` replaces.
    /// When `target` is held by a node (a property of a node, or a link), the new link
    /// follows it: removing the target, or destroying its node, removes the link first,
    /// with this node's two removal signals. A target that no node holds must outlive the
    /// link.
    PropertyLink* createPropertyLink(const std::string& name, PropertyBase* target);
    /// Publishes the properties of child `childName` (a dotted path is allowed) as links
    /// named `prefix` + property name, and keeps them in step while the child gains and
    /// loses properties. With `names` empty every property is published; otherwise only
    /// those in `names` (`exclude` false) or all but those (`exclude` true). A previous
    /// publication of the same child is withdrawn after the new one is in place. A link
    /// that would lead back to the property it replaces is refused as `createPropertyLink`
    /// refuses it: here before anything is published; when the child gains such a
    /// property, the exception reaches the code that changed the child.
    void publishChildProperties(const std::string& childName, const std::string& prefix,
                                const std::set<std::string>& names = {}, bool exclude = false);
    /// Withdraws the publication of child `childName`, removing its links with their
    /// signals. Nothing happens when there is none.
    void unpublishChildProperties(const std::string& childName);
    /// What one publication in force was given by `publishChildProperties`.
    struct Publication {
        std::string child;            ///< the child's name as given (a dotted path too)
        std::string prefix;           ///< put in front of each published name
        std::set<std::string> names;  ///< the names chosen; empty for every property
        bool exclude = false;         ///< whether `names` are the ones left out
    };
    /// The publications in force, in ascending order of the child's name.
    std::vector<Publication> publications() const;
    /// @}

    /// @name Changes from outside
    /// @{
    /// Sets the property `name` (a dotted path descends, as for `property`) from `text`
    /// and returns an empty text, or returns the one line that refuses it and changes
    /// nothing. The way for tools to change a tree, running or not: the property's
    /// descriptor decides (see `nb::Descriptor`). A property that may change while its node
    /// runs is changed at once, atomically, with its change handler's consent
    /// (`Property<T>::setChangeHandler`), so the node's next message sees the new value;
    /// one that may not is refused from the node's start to its stop. A node that reads
    /// such a property once per message thus applies each change between two messages.
    /// A property without a descriptor is set as `fromString` sets it. Any thread.
    std::string requestChange(const std::string& name, const std::string& text);
    /// @}

    /// The type name that `NodeRegistry::createNodeInstance` made this node under; empty
    /// for a node made directly.
    const std::string& typeName() const { return typeName_; }

private:
    struct LifeGuard;
    struct Walk;
    struct StartGate;

    template <typename Base, typename T, typename Add>
    static void keepOnFailure(std::unique_ptr<T>& child, Add&& add) {
        std::unique_ptr<Base> base(std::move(child));
        try {
            add(std::move(base));
        } catch (...) {
            child.reset(static_cast<T*>(base.release()));  // untouched by a refused add
            throw;
        }
    }

    using ChildSignal = sigslot::lazy_signal<std::mutex, std::string>;

    void setState(State state);
    // End of stream (node.cpp).
    friend class InputBase;
    void inputEnded(InputBase& input);
    // Emits stream-ended on the topmost node once every node taking part has finished.
    void checkStreamEnded();
    // Forgets the ends of the last run in this subtree and on the topmost node.
    void clearStreamState() noexcept;
    // Marks and counts the nodes below `top` that take part and have not finished.
    static std::size_t countAwaited(NodeBase& top);

    // Publication hooks (property_link.cpp).
    friend class LinkFollowers;
    friend class PublishedProperties;
    // Refuses a link under `name` to `target` that would end at the property it replaces.
    void checkLink(const std::string& name, const PropertyBase* target) const;
    // Checks and stores a link under `name`, replacing (with its removal signals) what held
    // the name; `follow` makes it follow its target (a publication follows its links
    // itself). The caller emits property-added, once it has noted the link.
    PropertyLink* storeLink(const std::string& name, PropertyBase* target, bool follow);
    // Removes `link` if it is still held under `key`, with the two removal signals: found
    // by key, since a link's own name is empty.
    void removeLink(const std::string& key, const PropertyBase* link);

    // Atomic: a change from outside reads it from any thread (see requestChange).
    std::atomic<State> state_{Uninitialized};
    LifeGuard* lifeGuards_ = nullptr;  // lifecycle calls under way on this node
    // The key of every child that this node put into one of its maps, by address, so that
    // removal finds a child without touching it: the pointer may be stale. An entry is a
    // hint, always confirmed against the map (which callers may change directly). Made
    // by the first removal by address from a map that outgrows a short scan, from all the
    // maps, and kept up from then on: most nodes hold a few children, and most children
    // are never removed one by one, so an entry for each would cost more than it saves.
    struct ChildIndex {
        // Notes `child` under `key`, about to join a map, once the index is made.
        void add(const void* child, const std::string& key);
        void remove(const void* child);
        // Drops every entry and the table for good: removals scan from then on.
        void release();
        // The key noted for `child`, or null; makes the index first when the map searched
        // holds `mapSize` entries, too many to scan.
        const std::string* find(const NodeBase& owner, std::size_t mapSize, const void* child);

        std::unique_ptr<std::unordered_map<const void*, std::string>> keys;
        bool released = false;
    };
    // Declared before the maps, so that it outlives them.
    ChildIndex childIndex_;
    NodeMap nodes_;
    // Destroyed after every member declared below it and just before `nodes_`: destroys
    // the child nodes there with bounded nesting, so that a deep tree does not recurse.
    struct ChildTeardown {
        NodeMap& nodes;
        ~ChildTeardown();
    } childTeardown_{nodes_};
    InputMap inputs_;
    OutputMap outputs_;
    MethodMap methods_;
    PropertyMap properties_;
    std::map<std::string, std::unique_ptr<PublishedProperties>> published_;
    sigslot::lazy_signal<std::mutex> stateChanged_;
    ChildSignal nodeAdded_;
    ChildSignal nodeAboutToRemove_;
    ChildSignal nodeRemoved_;
    ChildSignal propertyAdded_;
    ChildSignal propertyAboutToRemove_;
    ChildSignal propertyRemoved_;
    ChildSignal inputAdded_;
    ChildSignal inputAboutToRemove_;
    ChildSignal inputRemoved_;
    ChildSignal outputAdded_;
    ChildSignal outputAboutToRemove_;
    ChildSignal outputRemoved_;
    ChildSignal methodAdded_;
    ChildSignal methodAboutToRemove_;
    ChildSignal methodRemoved_;
    // The callbacks, made with the first one set (most nodes have none) and kept at the
    // same place until the node goes, so that one may replace another while it runs.
    struct Callbacks {
        std::function<bool()> init;
        std::function<bool()> start;
        std::function<void()> stop;
        std::function<void()> deinit;
        std::function<void(InputBase&)> end;
        // Opened when the start that started this node is over (see waitForTreeStart).
        std::shared_ptr<StartGate> gate;
    };
    Callbacks& callbacks();  // the block, made if need be
    std::unique_ptr<Callbacks> callbacks_;
    sigslot::lazy_signal<std::mutex> streamEnded_;
    std::atomic<bool> ending_{false};  // endStream has begun
    std::atomic<bool> finished_{false};
    std::atomic<bool> treeEnded_{false};
    // Under the lock of the count (node.cpp): on the topmost node, whether this run's count
    // of nodes still to finish was taken, and that count; on each node, whether it is in it.
    bool awaitCounted_ = false;
    bool awaited_ = false;
    std::size_t awaiting_ = 0;
    // Links anywhere that follow properties of this node; made with the first of them.
    std::shared_ptr<LinkFollowers> followers_;
    // Set by the registry that made the node.
    friend class NodeRegistry;
    std::string typeName_;
    // Whether latency tracing is on here (stats.cpp); inherited by what joins the node.
    friend void setLatencyTracing(NodeBase& top, bool on);
    friend bool latencyTracing(const NodeBase& node);
    std::atomic<bool> tracing_{false};
};

/// Writes a listing of the tree below `node`, one element a line, indented by depth:
/// child nodes, inputs and outputs with their message types (outputs with their number of
/// subscribers), methods, and properties with their current values; a published property
/// (a link) shows the path of the property it leads to. Children come in key order; a
/// null entry stored through a modifiable map shows as its line with nothing below it.
///
///     camera
///       input trigger : app::Tick
///       output image : app::Frame (2 subscribers)
///       property rate = 30
///       node sensor
///         property gain = 1.5
NB_API void printTree(std::ostream& out, const NodeBase& node);

/// Writes the tree below `node` as a Graphviz DOT digraph (`dot -Tsvg` draws it): every
/// node is a cluster, nested as the tree is and labelled with its name and type name;
/// inside it each input and output is a record with its name and message type, and one
/// record lists the properties with their values (a link with the path it leads to) and
/// the methods. Every joint of an output is an edge labelled with its message type; an
/// input outside the tree is drawn by its path. Names and values are escaped, so that any
/// text shows as itself. Works without recursion, for trees of any depth.
NB_API void writeDot(std::ostream& out, const NodeBase& node);

}  // namespace nb
