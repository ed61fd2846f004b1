// The Python module nubelo._nubelo: trees of nodes built, walked, run and tapped from
// Python. Every handle (Node, Input, Output, Property, Method, Tap, Connection) keeps the
// tree it belongs to alive, so that it never points into a destroyed tree; calls that wait
// or run the tree let go of the GIL.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nb/application.hpp>
#include <nb/memory_pool.hpp>
#include <nb/node.hpp>
#include <nb/node_registry.hpp>
#include <nb/pipeline.hpp>
#include <nb/plugin.hpp>
#include <nb/stats.hpp>

#include "bridge.hpp"
#include "stats_run.hpp"

namespace nb::python {

// Both are called at the end of the module's initialisation, once the built-in converters and the
// handle classes are registered. registerImageType adds the Image class and the converter that
// converterFor then finds by message type name.
void registerPipelineTypes(py::module_& m);
void registerImageType(py::module_& m);

namespace {

// --- trees ------------------------------------------------------------------------------

// One tree made from Python: the owner of its root until the root joins another tree (then
// `adopter` keeps that one alive) or runs under an Application (which owns it from then on).
struct Tree {
    // Set while this tree stands alone. add_node and run both move it out, so null means that the
    // root has another owner or is gone, and both calls refuse such a tree.
    std::unique_ptr<NodeBase> owned;
    // Set by run and kept after the run has ended, so handles into the tree stay usable. Its
    // presence also selects the "has run already" message when run is called a second time.
    std::unique_ptr<Application> app;
    // Handles made before the join still point at this Tree, so the chain of adopters is what
    // keeps their elements alive: with C added to B and B added to A, a handle into C holds C,
    // which holds B, which holds A.
    std::shared_ptr<Tree> adopter;
    // Not an owner. It stays set after the root has moved to a parent or an application, because
    // run and add_node compare handles with it and shutDown stops the tree through it.
    NodeBase* root = nullptr;
    bool gone = false;  // the root was destroyed by a failed run

    explicit Tree(std::unique_ptr<NodeBase> node);
    // liveTrees() stores the address of each Tree and ~Tree erases that same address, so a Tree is
    // never copied: adopt builds it in place and the handles share it.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree();
};

// The register that shutDown walks at exit. The pointers own nothing, and the one mutex guards
// both the set and the leftovers, so that a root moves from one to the other in a single step.
struct LiveTrees {
    std::mutex mutex;
    std::set<Tree*> trees;
    // Roots of trees let go of once the exit had begun, left for it to stop.
    std::vector<NodeBase*> leftovers;
};

// Allocated once and never deleted, so that no static destructor can take the mutex away before
// the last ~Tree has locked it.
LiveTrees& liveTrees() {
    static LiveTrees* instance = new LiveTrees;  // used by trees that die at exit
    return *instance;
}

// `owned` is declared before `root`, so it has already taken the node when owned.get() is read.
// Swapping the two members would make root read a pointer that is not yet set.
Tree::Tree(std::unique_ptr<NodeBase> node) : owned(std::move(node)), root(owned.get()) {
    // Taken once the members are set: a shutDown on another thread that finds this tree in the set
    // must be able to read its root.
    std::lock_guard<std::mutex> lock(liveTrees().mutex);
    liveTrees().trees.insert(this);
}

// Trees let go of inside a tap's call, destroyed on threads of their own: the sender that
// made the call may be a thread of the tree, which the destruction stops and joins, and it
// holds its output's lock until the call returns.
struct Reapers {
    std::mutex mutex;
    std::condition_variable idle;
    // Raised before a reaper's thread starts and lowered after its delete, so zero means that no
    // tree is still being destroyed there; shutDown waits for that.
    std::size_t running = 0;
};

Reapers& reapers() {
    static Reapers* instance = new Reapers;  // used by trees that die at exit
    return *instance;
}

// What a tree let go of inside a tap's call leaves for a reaper to destroy.
// Members go in reverse order: the application, the root, then the tree that adopted it.
struct Remains {
    // Taken along because it may be the last reference to the adopting tree, which must then be
    // destroyed on the reaper's thread as well and not inside the tap's call.
    std::shared_ptr<Tree> adopter;
    std::unique_ptr<NodeBase> owned;
    std::unique_ptr<Application> app;
};

// Takes ownership of `remains`: the new thread deletes it, and when no thread can be started it is
// deliberately never deleted. The caller returns at once, without waiting for the tree's threads.
void destroyElsewhere(Remains* remains) {
    Reapers& r = reapers();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // Counted here and not in the new thread, because shutDown could otherwise see zero
        // between the thread's start and its first step and go on while a tree is still being
        // destroyed.
        ++r.running;
    }
    try {
        std::thread([remains] {
            delete remains;  // stops the tree's threads once the call has returned
            Reapers& done = reapers();
            // Locked only after the delete, which joins threads and may run ~Tree for the adopter.
            // The lowered count thus stands for finished work, and other reapers are not held up
            // meanwhile.
            std::lock_guard<std::mutex> lock(done.mutex);
            if (--done.running == 0)
                done.idle.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the tree stays as it is rather than take the caller down.
        std::lock_guard<std::mutex> lock(r.mutex);
        // Takes back the count raised above, since no thread will lower it; shutDown would
        // otherwise wait for ever.
        --r.running;
    }
}

// Takes one of four ways out: leave the tree to the exit, hand it to a reaper when inside a tap,
// destroy it directly on a thread without the GIL, or release the GIL and destroy it here. An
// adopted tree has neither `owned` nor `app`, so only its `adopter` reference goes, after this
// body has ended.
Tree::~Tree() {
    // Asked for before the register's lock is taken, and held to the end of the destructor, so the
    // answer stands for the whole destruction below.
    ExitHold hold;
    {
        std::lock_guard<std::mutex> lock(liveTrees().mutex);
        // Erasing and adding to the leftovers happen under one lock, so shutDown finds a root that
        // still needs stopping in one of the two places and never misses it in between.
        liveTrees().trees.erase(this);
        if (!hold.admitted()) {
            // The interpreter is exiting: the exit stops this tree with the others, and
            // it is left as it is (a tree that adopted it goes the same way).
            if (!gone && (owned || app))
                liveTrees().leftovers.push_back(root);
            // Released and not reset: `leftovers` now holds the bare root pointer and shutDown
            // calls deinit on it later, so the node must outlive this Tree.
            static_cast<void>(app.release());
            static_cast<void>(owned.release());
            return;
        }
    }
    // Tested before the GIL is looked at, because a tap's call holds the GIL and would otherwise
    // fall through to the last branch and join the very thread it runs on.
    if (insideTap()) {
        destroyElsewhere(new Remains{std::move(adopter), std::move(owned), std::move(app)});
        return;
    }
    // This happens when the Remains being deleted held the last reference to an adopting tree.
    // Such a thread has no GIL to give up, so ReleasedGil must not be used here.
    if (PyGILState_Check() == 0) {  // a tree let go of on a reaper's thread
        app.reset();
        owned.reset();
        return;
    }
    // Destroying a tree stops its threads, which may be waiting for the GIL in a tap.
    ReleasedGil nogil;
    // After a run the application owns the root and `owned` is null; before one it is the other
    // way round. The two resets therefore cover both cases, and a reset of a null pointer does
    // nothing.
    app.reset();
    owned.reset();
}

using TreePtr = std::shared_ptr<Tree>;

// Every handle: the element and the tree that keeps it alive.
template <typename T>
struct Ref {
    // Holding the tree and not the element is what makes the raw pointer below valid: nodes, ports
    // and properties have no reference count of their own that a handle could take.
    TreePtr tree;
    T* element;

    // Every use of the element goes through here. A failed run destroys the nodes while Python may
    // still hold handles, so the flag is tested before the raw pointer is given out.
    T* get() const {
        if (tree->gone)
            throw std::runtime_error("the tree of this element was destroyed by a failed run");
        return element;
    }
};

using NodeRef = Ref<NodeBase>;
using InputRef = Ref<InputBase>;
using OutputRef = Ref<OutputBase>;
using PropertyRef = Ref<PropertyBase>;
using MethodRef = Ref<MethodBase>;

// Makes a tree of its own for a freshly built root; create_node, create_plain_node and
// build_pipeline all end here.
NodeRef adopt(std::unique_ptr<NodeBase> node) {
    auto tree = std::make_shared<Tree>(std::move(node));
    // Read before the move below: the members of the braced result are filled from left to right,
    // so tree->root would be read from an already emptied pointer.
    NodeBase* root = tree->root;
    return NodeRef{std::move(tree), root};
}

// A lookup by name or dotted path; a missing name is a KeyError naming it.
template <typename T, typename Lookup>
Ref<T> find(const NodeRef& node, const std::string& kind, const std::string& name, Lookup lookup) {
    T* found = nullptr;
    try {
        // node.get() throws std::runtime_error for a destroyed tree, which is not caught below, so
        // a dead handle is reported as such and not as a missing name.
        found = lookup(node.get(), name);
    } catch (const std::out_of_range&) {
        // A lookup may report a missing name by this exception or by a null pointer. Both are
        // brought to null, so that one KeyError serves both.
        found = nullptr;
    }
    if (found == nullptr) {
        // The path of a root is empty, so the message says (root) for it: a missing "cam" reads as
        // no node "cam" in node (root).
        const std::string path = node.get()->objectPath();
        throw py::key_error("no " + kind + " \"" + name + "\" in node " +
                            (path.empty() ? std::string("(root)") : "\"" + path + "\""));
    }
    // The new handle shares the tree of the handle it was looked up from, so it keeps the tree
    // alive even when the first handle is dropped.
    return Ref<T>{node.tree, found};
}

// The five lookups from here on differ in the element type, the word used in the KeyError and the
// NodeBase method called; the error handling is all in find.
NodeRef childNode(const NodeRef& node, const std::string& name) {
    return find<NodeBase>(node, "node", name,
                          [](NodeBase* n, const std::string& key) { return n->node(key); });
}
InputRef childInput(const NodeRef& node, const std::string& name) {
    return find<InputBase>(node, "input", name,
                           [](NodeBase* n, const std::string& key) { return n->input(key); });
}
OutputRef childOutput(const NodeRef& node, const std::string& name) {
    return find<OutputBase>(node, "output", name,
                            [](NodeBase* n, const std::string& key) { return n->output(key); });
}
PropertyRef childProperty(const NodeRef& node, const std::string& name) {
    return find<PropertyBase>(node, "property", name,
                              [](NodeBase* n, const std::string& key) { return n->property(key); });
}
MethodRef childMethod(const NodeRef& node, const std::string& name) {
    return find<MethodBase>(node, "method", name,
                            [](NodeBase* n, const std::string& key) { return n->method(key); });
}

// Works for each of the node's maps from name to pointer. Entries whose pointer is null are left
// out, so the list may be shorter than the map; the order is the map's own.
template <typename Map>
std::vector<std::string> keysOf(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
        if (entry.second != nullptr)
            keys.push_back(entry.first);
    }
    return keys;
}

// Lists the children of one kind under this node alone, without going down into them. The kinds
// are the same five words that child accepts, and another word is a ValueError.
std::vector<std::string> childNames(const NodeRef& ref, const std::string& kind) {
    NodeBase* node = ref.get();
    if (kind == "node")
        return keysOf(node->nodes());
    if (kind == "input")
        return keysOf(node->inputs());
    if (kind == "output")
        return keysOf(node->outputs());
    if (kind == "property")
        return keysOf(node->properties());
    if (kind == "method")
        return keysOf(node->methods());
    throw py::value_error("no kind of child \"" + kind + "\"");
}

// Goes through the same lookups as Node.node, Node.input and the others, so a missing name gives
// the same KeyError; only the choice by `kind` is added. The branches return different handle
// types, which is why the result is a plain Python object.
py::object child(const NodeRef& ref, const std::string& kind, const std::string& name) {
    if (kind == "node")
        return py::cast(childNode(ref, name));
    if (kind == "input")
        return py::cast(childInput(ref, name));
    if (kind == "output")
        return py::cast(childOutput(ref, name));
    if (kind == "property")
        return py::cast(childProperty(ref, name));
    if (kind == "method")
        return py::cast(childMethod(ref, name));
    throw py::value_error("no kind of child \"" + kind + "\"");
}

// Takes the common base, so that one function serves nodes, ports and properties. A root gives an
// empty string here, not the (root) that messages and reprs show.
std::string pathOf(const Object& object) {
    return object.objectPath();
}

// The names of an iterable of str, as a set. A str alone is refused: it would be taken
// as its letters.
std::set<std::string> nameSet(const py::iterable& names) {
    if (py::isinstance<py::str>(names))
        throw py::type_error("names takes an iterable of names, not a str: names=[\"" +
                             names.cast<std::string>() + "\"]");
    // Names given twice count once. The whole iterable is read and checked before the caller acts
    // on it, so a bad item late in the list leaves the node unchanged.
    std::set<std::string> set;
    for (const py::handle name : names) {
        if (!py::isinstance<py::str>(name))
            throw py::type_error("names holds a " +
                                 std::string(py::str(name.get_type().attr("__name__"))) +
                                 ", not a str");
        set.insert(name.cast<std::string>());
    }
    return set;
}

// --- statistics -------------------------------------------------------------------------

py::dict latencyDict(const LatencyStats& l) {
    py::dict d;
    d["count"] = l.count;
    d["p50_us"] = l.p50Us;
    d["p99_us"] = l.p99Us;
    d["max_us"] = l.maxUs;
    return d;
}

// An output gets only the common keys; the joints, busy times and latency are added for inputs
// alone, so Python code must look at "kind" before it reads them. The keys are part of what
// kStatsDoc promises.
py::dict portDict(const PortStats& p) {
    py::dict d;
    d["kind"] = p.kind == PortStats::Input ? "input" : "output";
    d["path"] = p.path();
    d["node"] = p.node;
    d["name"] = p.name;
    d["message_type"] = p.messageType;
    d["messages"] = p.messages;
    d["rate"] = p.rate;
    d["window_seconds"] = p.windowSeconds;
    d["last_message_us"] = p.lastMessageUs;
    if (p.kind == PortStats::Input) {
        // One entry per connection into the port, in the order of the snapshot. The port's own
        // busy figures follow under the same key names, so a reader can treat a joint and its port
        // alike.
        py::list joints;
        for (const JointStats& j : p.joints) {
            py::dict joint;
            joint["from"] = j.from;
            joint["messages"] = j.messages;
            joint["busy_samples"] = j.busySamples;
            joint["busy_mean_us"] = j.busyMeanUs;
            joint["busy_max_us"] = j.busyMaxUs;
            joints.append(std::move(joint));
        }
        d["joints"] = std::move(joints);
        d["busy_samples"] = p.busySamples;
        d["busy_mean_us"] = p.busyMeanUs;
        d["busy_max_us"] = p.busyMaxUs;
        d["latency"] = latencyDict(p.latency);
    }
    return d;
}

// A snapshot of the tree below `ref` as plain dicts and lists, named as in nb::Stats in
// snake case; taken without the GIL, since it waits for the lock that tree changes take.
py::dict collect(const NodeRef& ref, double windowSeconds) {
    // NaN compares false with everything, so only the isfinite test catches it. The upper bound
    // keeps the conversion below in range: 1e6 seconds are 1e15 nanoseconds, while a 64-bit count
    // ends near 9.2e18.
    if (!std::isfinite(windowSeconds) || windowSeconds <= 0 || windowSeconds > 1e6)
        throw py::value_error("window must be more than 0 and at most 1e6 seconds, not " +
                              std::to_string(windowSeconds));
    NodeBase* node = ref.get();
    const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(windowSeconds));
    // Declared outside the released section because it is filled without the GIL and read with it.
    // It holds C++ values only, so no Python object is touched in between.
    Stats stats;
    {
        ReleasedGil nogil;
        stats = collectStats(*node, window);
    }
    py::list nodes;
    for (const NodeStats& n : stats.nodes) {
        py::dict counters;
        for (const auto& [name, value] : n.counters)
            counters[py::str(name)] = value;
        py::dict d;
        d["path"] = n.path;
        d["type_name"] = n.typeName;
        d["counters"] = std::move(counters);
        nodes.append(std::move(d));
    }
    py::list ports;
    for (const PortStats& p : stats.ports)
        ports.append(portDict(p));
    py::dict d;
    d["time_us"] = stats.timeUs;
    d["latency_tracing"] = stats.latencyTracing;
    d["nodes"] = std::move(nodes);
    d["ports"] = std::move(ports);
    return d;
}

// Shown by Python's help for Node.stats. It spells out the keys that latencyDict, portDict and
// collect write, so a key added or renamed there has to be changed here as well.
const char* const kStatsDoc =
    "A snapshot of the tree below this node, taken while it runs, as plain dicts: "
    "{'time_us', 'latency_tracing', 'nodes': [{'path', 'type_name', 'counters': {name: "
    "count}}], 'ports': [{'kind' ('output' or 'input'), 'path' ('node.name'), 'node', "
    "'name', 'message_type', 'messages', 'rate' (per second over 'window_seconds'), "
    "'window_seconds', 'last_message_us', and for inputs 'joints': [{'from', 'messages', "
    "'busy_samples', 'busy_mean_us', 'busy_max_us'}], 'busy_samples', 'busy_mean_us', "
    "'busy_max_us', 'latency': {'count', 'p50_us', 'p99_us', 'max_us'}}]}. Rates need an "
    "earlier snapshot (0 on the first), at least `window` seconds old to cover a whole "
    "window. Nodes depth first in key order, the top first; ports node by node, outputs "
    "before inputs. Releases the GIL. ValueError for a window that is not a positive number "
    "of seconds.";

// --- lifecycle --------------------------------------------------------------------------

void lifecycle(const NodeRef& ref, const char* step) {
    NodeBase* node = ref.get();
    // Only init and start report success. For stop and deinit it stays true, so these two never
    // raise the error below; an exception thrown by the node itself still passes through.
    bool ok = true;
    {
        // The node's threads may need the GIL to finish a tap's call, so waiting for them with the
        // GIL held would deadlock.
        ReleasedGil nogil;
        // The exit stops the tree once this step is done; refused, this thread sleeps as
        // it comes back (see ReleasedGil).
        ExitHold hold;
        const std::string name = step;
        if (!hold.admitted())
            return;
        if (name == "init")
            ok = node->init();
        else if (name == "start")
            ok = node->start();
        else if (name == "stop")
            node->stop();
        else
            node->deinit();
    }
    if (!ok) {
        // Built after the GIL is back and only on failure. The cause itself is not in the
        // exception, since the node returned no more than false.
        const std::string path = node->objectPath();
        throw std::runtime_error("node " + (path.empty() ? std::string("(root)") : path) +
                                 " did not " + step + " (see its message on standard error)");
    }
}

// --- properties -------------------------------------------------------------------------

bool isIntegerType(const std::string& type) {
    return type == "int" || type == "unsigned" || type == "long" || type == "unsigned long" ||
           type == "long long" || type == "unsigned long long";
}

bool isFloatType(const std::string& type) {
    return type == "float" || type == "double";
}

// Shared by reading and writing, so that both name the same way out. It never returns, which lets
// propertyValue end with the call instead of a return.
[[noreturn]] void noPythonValue(PropertyBase* property) {
    throw py::type_error("property " + property->objectPath() + " holds a " + property->typeName() +
                         ", which has no Python value: use .text");
}

// Goes by way of the property's text, so that one function covers every built-in type without
// knowing the C++ value. An int property whose text is "42" becomes the Python int 42.
py::object propertyValue(const PropertyRef& ref) {
    PropertyBase* property = ref.get();
    const std::string type = property->typeName();
    const std::string text = property->valueBase()->toString();
    if (type == "bool")
        return py::bool_(text == "true" || text == "1");
    // Python's own parser makes the int, so the full range of unsigned long long comes through,
    // including values above the signed 64-bit range.
    if (isIntegerType(type))
        return py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
    if (isFloatType(type))
        return py::module_::import("builtins").attr("float")(text);
    if (type == "std::string")
        return py::str(text);
    noPythonValue(property);
}

// A bound or a step as the property's Python value: int or float for numbers, the text
// otherwise.
py::object boundValue(const std::string& type, const std::string& text) {
    if (isIntegerType(type))
        return py::reinterpret_steal<py::object>(PyLong_FromString(text.c_str(), nullptr, 10));
    if (isFloatType(type))
        return py::module_::import("builtins").attr("float")(text);
    return py::str(text);
}

// Turns the declared limits into a dict of Python values. None as the whole result means that
// nothing was declared, which differs from a dict whose bounds are all None.
py::object propertyDescriptor(const PropertyRef& ref) {
    const PropertyBase* property = ref.get();
    const PropertyDescriptor* described = property->descriptor();
    if (described == nullptr)
        return py::none();
    const std::string type = property->typeName();
    // An empty text stands for a bound that was not declared and becomes None. For a double, "0.5"
    // becomes the float 0.5, while a bound of "0" stays a real limit and becomes 0.0.
    const auto bound = [&](const std::string& text) -> py::object {
        return text.empty() ? py::none() : boundValue(type, text);
    };
    py::list choices;
    // A bool's choices become True and False and not text, so they compare equal to what .value
    // returns. Both branches are made py::object because the conditional needs one common type.
    for (const std::string& choice : described->choices)
        choices.append(type == "bool" ? py::object(py::bool_(choice == "true"))
                                      : boundValue(type, choice));
    py::dict out;
    out["minimum"] = bound(described->minimum);
    out["maximum"] = bound(described->maximum);
    out["step"] = bound(described->step);
    out["choices"] = choices;
    out["read_only"] = described->readOnly;
    out["changeable_while_running"] = described->changeableWhileRunning;
    out["allowed"] = described->allowed();
    return std::move(out);
}

// The counterpart of propertyValue: checks the Python type, writes the value as text and lets the
// property parse it. The type checks come first, so a value of the wrong type raises TypeError
// before the property has been touched.
void setPropertyValue(const PropertyRef& ref, py::handle value) {
    PropertyBase* property = ref.get();
    const std::string type = property->typeName();
    // Builds the exception without throwing it, so that each branch shows its own throw. The
    // message names the property, the type it holds, the type expected and the type that came.
    const auto wrongType = [&](const char* expected) {
        return py::type_error("property " + property->objectPath() + " holds a " + type +
                              ": expected " + expected + ", got " +
                              std::string(py::str(value.get_type().attr("__name__"))));
    };
    std::string text;
    if (type == "bool") {
        // Only True and False are taken. An int such as 1 is refused, although the text "1" would
        // read back as true.
        if (!py::isinstance<py::bool_>(value))
            throw wrongType("bool");
        text = value.cast<bool>() ? "true" : "false";
    } else if (isIntegerType(type)) {
        if (!py::isinstance<py::int_>(value))
            throw wrongType("int");
        // Passed on as decimal text of any length, so range is judged by the property's own parser
        // and not cut down here to a fixed C++ width.
        text = py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
    } else if (isFloatType(type)) {
        // An int is accepted for a float property and goes through float first, so 3 is written as
        // "3.0". The repr of a Python float is the shortest text that reads back as the same
        // double: 0.1 stays "0.1".
        if (!py::isinstance<py::int_>(value) && !py::isinstance<py::float_>(value))
            throw wrongType("float");
        text = py::repr(py::float_(py::reinterpret_borrow<py::object>(value)));
    } else if (type == "std::string") {
        if (!py::isinstance<py::str>(value))
            throw wrongType("str");
        text = value.cast<std::string>();
    } else {
        noPythonValue(property);
    }
    property->valueBase()->fromString(text);  // std::invalid_argument: ValueError
}

// --- messages ---------------------------------------------------------------------------

std::shared_ptr<const Converter> converterFor(const std::string& messageType,
                                              const std::string& what) {
    auto converter = findConverter(messageType);
    if (converter == nullptr) {
        // Only the failing case builds this list. The comma goes before every name but the first,
        // so a single converter is shown without one.
        std::string known;
        for (const auto& name : converterTypes())
            known += (known.empty() ? "" : ", ") + name;
        throw py::type_error(what + " carries " + messageType +
                             " messages, which have no Python converter (converters: " + known +
                             ")");
    }
    return converter;
}

// Makes a C++ message from a Python value, for send on inputs and outputs. It needs the GIL, so
// both callers finish it before they release the GIL to deliver.
std::shared_ptr<MessageBase> messageFrom(const std::string& messageType, const std::string& what,
                                         py::handle value) {
    auto converter = converterFor(messageType, what);
    // A converter may work in one direction only: such a type can be tapped and read from Python,
    // but not sent.
    if (!converter->fromPython)
        throw py::type_error(what + " carries " + messageType +
                             " messages, which cannot be made in Python");
    // Only pybind11's failed cast is reworded here. A TypeError or ValueError that the converter
    // raises itself, as the image converter does for a wrong dtype or shape, keeps its own
    // message.
    try {
        return converter->fromPython(value);
    } catch (const py::cast_error&) {
        throw py::type_error("cannot make a " + messageType + " message from a " +
                             std::string(py::str(value.get_type().attr("__name__"))));
    }
}

// A subscription made from Python; ends with disconnect() or the `with` block.
struct Tap {
    // Keeps `output` valid while the handle lives, in the same way as in a Ref. There is no
    // destructor that unsubscribes, so dropping the handle leaves the tap in place.
    TreePtr tree;
    OutputBase* output;
    std::size_t id;
    bool connected = true;

    // A second call does nothing, so calling it by hand inside a `with` block and again at the
    // block's end is fine.
    void disconnect() {
        if (!connected)
            return;
        {
            // Waits for a send on another thread to end, which may wait for the GIL.
            ReleasedGil nogil;
            output->unsubscribe(id);
        }
        // Set only after unsubscribe has returned. When that throws, for instance from inside this
        // output's own delivery, the tap still counts as connected and disconnect can be called
        // again later.
        connected = false;
    }
};

Tap subscribe(const OutputRef& ref, py::function fn) {
    OutputBase* output = ref.get();
    // Looked up before anything is subscribed: a message type without a converter raises here and
    // leaves no subscription behind.
    auto converter = converterFor(output->messageType(), "output " + output->objectPath());
    OutputBase::Subscriber subscriber = makeTap(std::move(converter), std::move(fn));
    std::size_t id = 0;
    {
        // Subscribing may wait for a send in progress on another thread, and that send may itself
        // need the GIL for another tap. `subscriber` is declared outside this section, so it is
        // destroyed with the GIL held.
        ReleasedGil nogil;
        id = output->subscribe(subscriber);
    }
    return Tap{ref.tree, output, id};
}

// A joint made from Python; it stays until disconnect() or until one of its ports goes.
struct PyConnection {
    // The two ports may belong to different trees, so both are held: the handle's joint refers to
    // both ends, and neither tree may go while Python can still call disconnect.
    TreePtr outputTree;
    TreePtr inputTree;
    Connection joint;

    void disconnect() {
        ReleasedGil nogil;
        joint.disconnect();
    }
};

std::shared_ptr<PyConnection> connectPorts(const OutputRef& out, const InputRef& in) {
    // Declared before `nogil`, so when connect throws, for example for differing message types,
    // the GIL is back before the handle drops its references to the two trees.
    auto handle = std::make_shared<PyConnection>();
    handle->outputTree = out.tree;
    handle->inputTree = in.tree;
    // Both handles are tested while the GIL is held and before the joint is made, so a destroyed
    // tree on either side raises without changing the other side.
    OutputBase* output = out.get();
    InputBase* input = in.get();
    ReleasedGil nogil;
    handle->joint = connect(output, input);
    return handle;
}

// --- running ----------------------------------------------------------------------------

NodeRef buildFromDescription(py::object description) {
    const bool pathLike = py::isinstance(description, py::module_::import("os").attr("PathLike"));
    const std::string text =
        pathLike ? std::string(py::str(py::module_::import("os").attr("fspath")(description)))
                 : description.cast<std::string>();
    std::unique_ptr<NodeBase> root;
    {
        // Building may read files and construct many nodes, so other Python threads run meanwhile.
        // `root` is declared outside, so that adopt gets the result after the GIL is back.
        ReleasedGil nogil;
        root =
            pathLike || namesPipelineFile(text) ? buildPipelineFromFile(text) : buildPipeline(text);
    }
    return adopt(std::move(root));
}

// Runs in phases: check the handle, give the root to an Application, start, wait in short slices,
// stop, then report. Python objects are touched only between the sections that release the GIL,
// and each phase that changes the tree asks for an ExitHold of its own.
void run(const NodeRef& ref, const std::vector<std::string>& argv, py::object config,
         double duration) {
    Tree& tree = *ref.tree;
    // The root must still be owned here: not destroyed, not a node inside a tree, not moved to an
    // application and not added to another tree. The last three would leave the application
    // without sole ownership.
    if (tree.gone || ref.element != tree.root || tree.owned == nullptr || tree.adopter)
        throw py::value_error(
            tree.app ? "this tree has run already: an application keeps it; build it again"
                     : "run takes the root of a tree made in Python, not a node inside one");
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(duration >= 0 && duration <= QuitRequest::kMaxSeconds))
        throw py::value_error("duration must be 0 (until Ctrl-C) to 1000000 seconds");
    // The application parses the command line once, in its constructor, from these.
    std::vector<std::string> args;
    // Takes the place of argv[0], the program's name, which command line parsers skip. With argv
    // of "--source.rate" and "60" the list has three entries.
    args.push_back("python");
    args.insert(args.end(), argv.begin(), argv.end());
    // Filled only once `args` is complete: a later push_back could move the strings and leave
    // these pointers dangling.
    std::vector<const char*> pointers;
    for (const auto& arg : args)
        pointers.push_back(arg.c_str());
    // The closing null pointer that C programs expect after argv. It is not counted in the argc
    // passed below, which comes from args.size().
    pointers.push_back(nullptr);
    const std::string configFile =
        config.is_none() ? std::string()
                         : std::string(py::str(py::module_::import("os").attr("fspath")(config)));

    try {
        ReleasedGil nogil;
        // Declared after `nogil`, so it ends before the GIL is asked for again. When refused, the
        // tree is untouched: `owned` has not been moved yet.
        ExitHold hold;  // as for a lifecycle step
        if (!hold.admitted())
            return;
        tree.app = std::make_unique<Application>(static_cast<int>(args.size()), pointers.data(),
                                                 std::move(tree.owned), configFile);
    } catch (const std::exception& e) {
        // The application took the root with it.
        tree.gone = true;
        throw py::value_error(std::string(e.what()) + " (the tree is gone with the failed run)");
    }
    Application& app = *tree.app;
    // shutDown and ~Tree's leftovers reach the tree through this pointer, so it follows the node
    // that the application now owns.
    tree.root = app.rootNode();

    // What --stats and --stats-json ask for, shown as the host programs show it.
    const Application::StatsOptions& statsOptions = app.statsOptions();
    // Stays null unless statistics were asked for; every later step tests it first.
    std::unique_ptr<detail::StatsRun> stats;
    if (statsOptions.table || !statsOptions.jsonFile.empty()) {
        try {
            // Made before the tree starts, so options it cannot serve raise ValueError without a
            // node having run. The application keeps the root all the same, and a second run is
            // refused.
            stats = std::make_unique<detail::StatsRun>(statsOptions, std::cerr, "python");
        } catch (const std::exception& e) {
            throw py::value_error(e.what());
        }
    }

    {
        ReleasedGil nogil;
        ExitHold hold;
        if (!hold.admitted())
            return;
        // Returns once the tree has been started; the waiting is done by the loop below.
        // Statistics begin only for a tree that did start.
        app.run();
        if (stats && app.state() == Application::Running)
            stats->begin(*app.rootNode());
    }
    if (app.state() != Application::Running)
        throw std::runtime_error("the pipeline did not start");

    // Python's SIGINT handler only sets a flag: wake often enough to look at it.
    using Clock = std::chrono::steady_clock;
    // A duration of 0 becomes 1e9 seconds, more than 30 years, and not the clock's maximum, to
    // which the current time could not be added: 1e9 seconds are 1e18 nanoseconds, still below the
    // 64-bit limit near 9.2e18.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(duration == 0 ? 1e9 : duration));
    bool interrupted = false;
    // A tree whose every stream has ended is done as after its time.
    while (Clock::now() < deadline && !app.streamEnded()) {
        {
            ReleasedGil nogil;
            // Sleeps 50 ms or what is left, whichever is less: with 120 ms to go the slices are
            // about 50, 50 and 20 ms. It may come out negative when the deadline passes after the
            // loop's test, hence the check that follows.
            const auto slice =
                std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now());
            if (slice > Clock::duration::zero())
                std::this_thread::sleep_for(slice);
        }
        // Needs the GIL, so it comes after the sleeping section has ended. Python runs signal
        // handlers on its main thread only; on another thread this returns 0 and the run ends by
        // its time or by the end of its streams.
        if (PyErr_CheckSignals() != 0) {
            interrupted = true;
            break;
        }
    }
    // The pending exception (KeyboardInterrupt) waits while the tree goes down.
    py::object type, value, trace;
    // Fetching clears Python's error indicator and hands over the references. Otherwise taps
    // called during the stop would run Python code with an exception already pending.
    if (interrupted) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        type = py::reinterpret_steal<py::object>(t);
        value = py::reinterpret_steal<py::object>(v);
        trace = py::reinterpret_steal<py::object>(tb);
    }
    // Kept as text and raised later, so that a failed stop neither skips the last statistics nor
    // hides a pending KeyboardInterrupt.
    std::string stopError;
    {
        // quit joins the tree's threads, which may be waiting for the GIL in a tap, so it has to
        // be released here as it is for stop.
        ReleasedGil nogil;
        ExitHold hold;
        if (!hold.admitted())
            return;
        if (stats)
            stats->stop();  // before the quit writes its state lines
        try {
            app.quit();
        } catch (const std::exception& e) {
            stopError = e.what();
        }
        if (stats)
            stats->finish();  // the figures the run ended with, the stop included
    }
    if (interrupted) {
        // Hands the references back to Python, which is why they are released from their owners.
        // An interrupt comes before a failed stop, and that before a failed statistics file: only
        // the first of the three is raised.
        PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
        throw py::error_already_set();
    }
    if (!stopError.empty())
        throw std::runtime_error("the pipeline did not stop cleanly: " + stopError);
    // Checked after finish, which writes the last figures, so an error there counts too. The tree
    // has been stopped by now and the run itself went through.
    if (stats && stats->failed())
        throw std::runtime_error("the statistics could not be written to " + statsOptions.jsonFile);
}

// At exit: taps go quiet and every tree's threads stop while the interpreter still runs.
void shutDown() {
    // Comes first so that no new tree operation is admitted while the roots are being gathered and
    // stopped.
    closeForExit();
    {
        // A tree being destroyed by a reaper may have threads that wait for the GIL in a tap;
        // holding it while waiting here would deadlock with them.
        ReleasedGil nogil;
        Reapers& r = reapers();
        std::unique_lock<std::mutex> lock(r.mutex);
        r.idle.wait(lock, [&r] { return r.running == 0; });
    }
    // Copied out so that the lock is not held during deinit, which joins threads. A ~Tree refused
    // by its ExitHold needs that lock, and it releases its root instead of destroying it, so the
    // pointers stay valid.
    std::vector<NodeBase*> roots;
    {
        std::lock_guard<std::mutex> lock(liveTrees().mutex);
        for (Tree* tree : liveTrees().trees) {
            // An adopted tree is skipped because its root is now a node inside the adopter's tree
            // and goes down with it. A root destroyed by a failed run must not be touched at all.
            if (!tree->gone && !tree->adopter && tree->root != nullptr)
                roots.push_back(tree->root);
        }
        roots.insert(roots.end(), liveTrees().leftovers.begin(), liveTrees().leftovers.end());
    }
    // Held off until the roots are gathered, then kept to the end: each deinit waits for threads
    // that may be inside a tap and need the GIL.
    ReleasedGil nogil;
    for (NodeBase* root : roots) {
        // One try for each root, so that a tree which refuses to stop does not keep the remaining
        // ones from being stopped.
        try {
            root->deinit();
        } catch (const std::exception&) {
            // a node in the middle of a step of its own: it goes with the process
        }
    }
}

// "<nubelo.KIND PATH>", with `detail` (" (TYPE)", " = VALUE") inside the brackets.
template <typename R>
std::string reprOf(const char* kind, const R& ref, const std::string& detail = std::string()) {
    // Goes through get(), so the repr of a handle into a destroyed tree raises RuntimeError
    // instead of reading a dangling pointer.
    const std::string path = ref.get()->objectPath();
    return std::string("<nubelo.") + kind + " " + (path.empty() ? "(root)" : path) + detail + ">";
}

}  // namespace

// Runs once, at the first import. pybind11 writes the signatures into the docstrings as each
// method is bound, so the handle classes come before Node and the functions that return them.
PYBIND11_MODULE(_nubelo, m) {
    m.doc() = "Build, inspect, run and tap trees of nubelo nodes.";
    // Done before any tree can be made from Python, so subscribe, send and last_message have the
    // built-in converters from the first call.
    registerBuiltinConverters();

    py::enum_<NodeBase::State>(m, "State", "Lifecycle state of a node.")
        .value("UNINITIALIZED", NodeBase::Uninitialized)
        .value("INITIALIZING", NodeBase::Initializing)
        .value("IDLE", NodeBase::Idle)
        .value("STARTING", NodeBase::Starting)
        .value("RUNNING", NodeBase::Running)
        .value("STOPPING", NodeBase::Stopping)
        .value("DEINITIALIZING", NodeBase::Deinitializing);

    // __enter__ returns a reference to the Tap, for which pybind11 finds the Python object that
    // already exists, so `with ... as tap` names the same tap that __exit__ ends.
    py::class_<Tap>(m, "Tap",
                    "A Python subscriber of an output, made by Output.subscribe. It stays "
                    "subscribed until disconnect() or the end of its `with` block, also when "
                    "the handle itself is dropped.")
        .def("disconnect", &Tap::disconnect,
             "Ends the tap, waiting for a delivery on another thread to finish. Raises "
             "RuntimeError when called from inside this output's own delivery.")
        .def_property_readonly(
            "connected", [](const Tap& tap) { return tap.connected; },
            "Whether the tap still delivers.")
        .def(
            "__enter__", [](Tap& tap) -> Tap& { return tap; }, "Returns the tap itself.")
        .def(
            "__exit__", [](Tap& tap, py::args) { tap.disconnect(); },
            "Ends the tap (see disconnect).");

    // The holder is a shared_ptr because connectPorts returns one; the class and the function have
    // to agree on it.
    py::class_<PyConnection, std::shared_ptr<PyConnection>>(
        m, "Connection",
        "A joint from an output to an input, made by connect. It stays until disconnect() or "
        "until one of its ports goes.")
        .def("disconnect", &PyConnection::disconnect, "Cuts the joint.")
        .def_property_readonly(
            "id", [](const PyConnection& c) { return c.joint.id(); },
            "The subscription id on the output.");

    py::class_<PropertyRef>(m, "Property",
                            "A property of a node: its value as text, and as a Python value "
                            "for built-in types (bool, integers, floats, strings).")
        .def_property_readonly(
            "name", [](const PropertyRef& p) { return p.get()->name(); },
            "The name under which the node holds it (empty for a published link).")
        .def_property_readonly(
            "path", [](const PropertyRef& p) { return pathOf(*p.get()); }, "The dotted path.")
        .def_property_readonly(
            "type_name", [](const PropertyRef& p) { return p.get()->typeName(); },
            "Name of the value's C++ type, for example \"double\".")
        .def_property_readonly(
            "description", [](const PropertyRef& p) { return p.get()->description(); },
            "What the property sets.")
        .def_property_readonly(
            "default", [](const PropertyRef& p) { return p.get()->defaultValue(); },
            "The default value as text.")
        .def_property(
            "text", [](const PropertyRef& p) { return p.get()->valueBase()->toString(); },
            [](const PropertyRef& p, const std::string& text) {
                // Works for every type that can read its text, also those for which .value raises
                // TypeError, since no Python type is checked on the way.
                p.get()->valueBase()->fromString(text);
            },
            "The value as text; setting a text the property refuses raises ValueError and "
            "keeps the value.")
        .def_property_readonly(
            "descriptor", &propertyDescriptor,
            "What the property accepts, or None when it declares nothing: a dict with "
            "\"minimum\", \"maximum\" and \"step\" (the property's Python value, or None), "
            "\"choices\" (a list, empty for any value), \"read_only\" and "
            "\"changeable_while_running\" (bools), and \"allowed\" (the text refusals show). "
            "Setting a value it does not allow raises ValueError with the refusal line.")
        .def_property_readonly(
            "read_only", [](const PropertyRef& p) { return p.get()->readOnly(); },
            "Whether the property is shown only (a counter): every write raises ValueError.")
        .def_property("value", &propertyValue, &setPropertyValue,
                      "The value as a Python bool, int, float or str. A value of the wrong "
                      "type raises TypeError, one the property refuses ValueError; a type "
                      "with no Python value raises TypeError (use text).")
        .def(
            "reset", [](const PropertyRef& p) { p.get()->resetToDefault(); },
            "Sets the value back to its default.")
        .def("__repr__", [](const PropertyRef& p) {
            // Shows the value as text and not as a Python value, so that the repr also works for a
            // type that has none.
            return reprOf("Property", p, " = " + p.get()->valueBase()->toString());
        });

    py::class_<MethodRef>(m, "Method", "A method of a node, called with text arguments.")
        .def_property_readonly(
            "name", [](const MethodRef& r) { return r.get()->name(); }, "The method's name.")
        .def_property_readonly(
            "description", [](const MethodRef& r) { return r.get()->description(); },
            "What the method does.")
        .def_property_readonly(
            "signature", [](const MethodRef& r) { return r.get()->signature(); },
            "The call's shape, for example \"void(int)\".")
        .def(
            "__call__",
            [](const MethodRef& r, py::args args) {
                // Each argument is turned into text by Python's str while the GIL is held: 3
                // becomes "3" and 1.5 becomes "1.5". How the text is read is left to the method.
                std::vector<std::string> texts;
                for (auto arg : args)
                    texts.push_back(py::str(arg));
                // Tested after the conversions, since str() may run Python code of the argument's
                // own. The call itself runs without the GIL; pybind11 turns the returned text into
                // a str once the GIL is back.
                MethodBase* method = r.get();
                ReleasedGil nogil;
                return method->invoke(texts);
            },
            "Calls the method with each argument as text; returns the result as text.");

    py::class_<InputRef>(m, "Input", "An input port of a node.")
        .def_property_readonly(
            "name", [](const InputRef& r) { return r.get()->name(); }, "The port's name.")
        .def_property_readonly(
            "path", [](const InputRef& r) { return pathOf(*r.get()); }, "The dotted path.")
        .def_property_readonly(
            "message_type", [](const InputRef& r) { return r.get()->messageType(); },
            "Qualified name of the message type it accepts.")
        .def_property_readonly(
            "description", [](const InputRef& r) { return r.get()->description(); },
            "What the input is for.")
        .def_property_readonly(
            "message_count", [](const InputRef& r) { return r.get()->messageCount(); },
            "Messages received since construction or reset().")
        .def(
            "last_message",
            [](const InputRef& r) -> py::object {
                InputBase* input = r.get();
                // The shared pointer keeps the message alive during the conversion, even when a
                // newer one arrives on another thread meanwhile.
                auto msg = input->lastMessage();
                // Tested before the converter is looked up: an input whose type has no converter
                // returns None until its first message and raises TypeError after it.
                if (msg == nullptr)
                    return py::none();
                return converterFor(input->messageType(), "input " + input->objectPath())
                    ->toPython(msg);
            },
            "The latest message received, converted, or None. TypeError for a type without "
            "a converter.")
        .def(
            "reset", [](const InputRef& r) { r.get()->reset(); },
            "Drops the latest message and sets the count to 0.")
        .def(
            "send",
            [](const InputRef& r, py::handle value) {
                InputBase* input = r.get();
                // Made before the GIL is released, because the converter reads Python objects.
                // `msg` outlives the released section, so this reference is dropped with the GIL
                // held.
                auto msg = messageFrom(input->messageType(), "input " + input->objectPath(), value);
                ReleasedGil nogil;
                input->receive(msg);
            },
            "Delivers one message made from `value` to this input, on the calling thread, "
            "as a connected output would. TypeError when the type has no converter or the "
            "value does not fit.")
        .def("__repr__", [](const InputRef& r) { return reprOf("Input", r); });

    py::class_<OutputRef>(m, "Output", "An output port of a node.")
        .def_property_readonly(
            "name", [](const OutputRef& r) { return r.get()->name(); }, "The port's name.")
        .def_property_readonly(
            "path", [](const OutputRef& r) { return pathOf(*r.get()); }, "The dotted path.")
        .def_property_readonly(
            "message_type", [](const OutputRef& r) { return r.get()->messageType(); },
            "Qualified name of the message type it sends.")
        .def_property_readonly(
            "subscriber_count", [](const OutputRef& r) { return r.get()->subscriberCount(); },
            "Number of subscriptions (joints and taps).")
        .def("subscribe", &subscribe, py::arg("fn"),
             "Calls fn(message) for every message the output sends, converted to a Python "
             "object, on the sending thread with the GIL taken. Returns a Tap. TypeError "
             "when the message type has no converter. What fn raises goes to "
             "sys.unraisablehook (the traceback on standard error), is reported on standard "
             "output like any subscriber's exception, and delivery goes on. A tree whose "
             "last handle fn drops is stopped and destroyed on a thread of its own once the "
             "call has returned.")
        .def(
            "send",
            [](const OutputRef& r, py::handle value) {
                OutputBase* output = r.get();
                auto msg =
                    messageFrom(output->messageType(), "output " + output->objectPath(), value);
                // Subscribers run on this thread during send, and a tap among them takes the GIL
                // itself. Other threads of the tree that wait for the GIL can go on as well.
                ReleasedGil nogil;
                output->send(msg);
            },
            "Sends one message made from `value` to every subscriber, on the calling "
            "thread. TypeError when the type has no converter or the value does not fit.")
        .def("__repr__", [](const OutputRef& r) { return reprOf("Output", r); });

    py::class_<NodeRef>(m, "Node",
                        "A node of a tree. The handle keeps its whole tree alive; children "
                        "are reached by name or dotted path.")
        .def_property_readonly(
            "name", [](const NodeRef& r) { return r.get()->name(); },
            "The node's name (empty for a root).")
        .def_property_readonly(
            "path", [](const NodeRef& r) { return pathOf(*r.get()); }, "The dotted path.")
        .def_property_readonly(
            "type_name", [](const NodeRef& r) { return r.get()->typeName(); },
            "The type name it was created as; empty for a plain node.")
        .def_property_readonly(
            "state", [](const NodeRef& r) { return r.get()->state(); }, "The lifecycle state.")
        .def_property_readonly(
            "parent",
            [](const NodeRef& r) -> py::object {
                Object* parent = r.get()->parent();
                // A parent may be an object other than a node, so its type is tested before the
                // static_cast. A root without a parent gives None as well.
                if (parent == nullptr || parent->objectType() != Object::Node)
                    return py::none();
                // The new handle carries this handle's Tree. When the node was added to another
                // tree, the adopter link of that Tree is what keeps the parent alive.
                return py::cast(NodeRef{r.tree, static_cast<NodeBase*>(parent)});
            },
            "The parent node, or None for a root.")
        .def("__getitem__", &childNode, py::arg("path"),
             "The child node at `path` (a name or dotted path); KeyError when missing.")
        .def("__contains__",
             [](const NodeRef& r, const std::string& path) {
                 // Handles both ways a lookup reports a missing name, as find does, but answers
                 // with a bool and builds no message.
                 try {
                     return r.get()->node(path) != nullptr;
                 } catch (const std::out_of_range&) {
                     return false;
                 }
             })
        .def("node", &childNode, py::arg("path"), "The child node at `path`; KeyError.")
        .def("input", &childInput, py::arg("path"), "The input at `path`; KeyError.")
        .def("output", &childOutput, py::arg("path"), "The output at `path`; KeyError.")
        .def("property", &childProperty, py::arg("path"), "The property at `path`; KeyError.")
        .def("method", &childMethod, py::arg("path"), "The method at `path`; KeyError.")
        .def(
            "request_change",
            [](const NodeRef& r, const std::string& path, const std::string& text) -> py::object {
                // A refusal is returned as text and not raised, so a caller can show it; an empty
                // text means that the change was applied and becomes None.
                const std::string refusal = r.get()->requestChange(path, text);
                return refusal.empty() ? py::none() : py::cast(refusal);
            },
            py::arg("path"), py::arg("text"),
            "Sets the property at `path` from `text`, running or not, as the property's "
            "descriptor allows: None when applied, else the refusal line (nothing changed). "
            "While the node runs, only a property that may change while running is changed.")
        .def("_names", &childNames, py::arg("kind"),
             "Names of this node's own children of one kind (node, input, output, property, "
             "method), in order.")
        .def("_child", &child, py::arg("kind"), py::arg("name"),
             "This node's child of one kind by name; KeyError.")
        .def(
            "add_node",
            [](const NodeRef& parent, const std::string& name, const NodeRef& child) {
                Tree& tree = *child.tree;
                // The child must be a root that its own Tree still owns. A node inside a tree, or
                // a root already added or run, has no ownership left to hand over.
                if (tree.gone || child.element != tree.root || tree.owned == nullptr ||
                    tree.adopter)
                    throw py::value_error("add_node takes the root of a tree of its own");
                // With parent and child on one Tree, `adopter` would point the tree at itself, and
                // the tree would then never be released.
                if (parent.tree.get() == &tree)
                    throw py::value_error("a tree cannot be added into itself");
                parent.get()->addNode(name, std::move(tree.owned));  // refused: kept
                // Set only after addNode has succeeded. When that throws, for example for a taken
                // name, the child remains a root of its own and can be added again under another
                // name.
                tree.adopter = parent.tree;
                return child;
            },
            py::arg("name"), py::arg("node"),
            "Adds the root `node` (from create_node or build_pipeline) as child `name`; "
            "from then on this tree owns it. RuntimeError when the name is taken.")
        .def(
            "connect",
            [](const NodeRef& r, const std::string& output, const std::string& input) {
                // Both lookups finish before the joint is made, so a wrong path raises KeyError
                // and leaves nothing connected.
                return connectPorts(childOutput(r, output), childInput(r, input));
            },
            py::arg("output"), py::arg("input"),
            "Joins the output at path `output` to the input at path `input`, both below "
            "this node. ValueError when their message types differ.")
        .def(
            "publish_child_properties",
            [](const NodeRef& r, const std::string& child, const std::string& prefix,
               const py::iterable& names, bool exclude) {
                // Called only for its KeyError; the handle it returns is dropped. A misspelt child
                // is thus reported in the same way as by Node.node.
                childNode(r, child);
                r.get()->publishChildProperties(child, prefix, nameSet(names), exclude);
            },
            py::arg("child"), py::arg("prefix"), py::arg("names") = py::tuple(),
            py::arg("exclude") = false,
            "Publishes the properties of child `child` as this node's own, named prefix + "
            "name: all of them, only `names` (any iterable of names), or all but `names` "
            "with exclude=True. TypeError for a str or an item that is not one.")
        .def(
            "init", [](const NodeRef& r) { lifecycle(r, "init"); },
            "Initialises the node and its subtree. RuntimeError when refused or failed.")
        .def(
            "start", [](const NodeRef& r) { lifecycle(r, "start"); },
            "Starts the node and its subtree, initialising first. RuntimeError when refused "
            "or failed.")
        .def(
            "stop", [](const NodeRef& r) { lifecycle(r, "stop"); },
            "Stops the node and its subtree; waits for their threads.")
        .def(
            "deinit", [](const NodeRef& r) { lifecycle(r, "deinit"); },
            "Deinitialises the node and its subtree, stopping first.")
        .def(
            "print_tree",
            [](const NodeRef& r) {
                // The handle is tested with the GIL held. The text is then built without it, in a
                // plain C++ stream, and becomes a str after the lambda has returned.
                NodeBase* node = r.get();
                ReleasedGil nogil;
                std::ostringstream out;
                printTree(out, *node);
                return out.str();
            },
            "The tree below this node as text, one element a line.")
        .def(
            "write_dot",
            [](const NodeRef& r) {
                NodeBase* node = r.get();
                ReleasedGil nogil;
                std::ostringstream out;
                writeDot(out, *node);
                return out.str();
            },
            "The tree below this node as a Graphviz DOT digraph.")
        .def(
            "describe",
            [](const NodeRef& r) {
                NodeBase* node = r.get();
                ReleasedGil nogil;
                return describePipeline(*node);
            },
            "A JSON description that build_pipeline builds into the same tree.")
        .def("stats", &collect, py::arg("window") = 1.0, kStatsDoc)
        .def("__repr__", [](const NodeRef& r) {
            // A node made by create_plain_node has an empty type name, and then the brackets are
            // left out as well.
            const std::string type = r.get()->typeName();
            return reprOf("Node", r, type.empty() ? std::string() : " (" + type + ")");
        });

    m.def(
        "create_node",
        [](const std::string& type) {
            std::unique_ptr<NodeBase> node;
            try {
                // The node's constructor runs without the GIL. Only std::out_of_range is turned
                // into a KeyError; another exception from the constructor passes through
                // unchanged.
                ReleasedGil nogil;
                node = NodeRegistry::defaultRegistry()->createNodeInstance(type);
            } catch (const std::out_of_range&) {
                throw py::key_error("no node type registered as \"" + type + "\"");
            }
            return adopt(std::move(node));
        },
        py::arg("type_name"),
        "A new node of a registered type, the root of a tree of its own. KeyError for an "
        "unknown type.");
    m.def(
        "create_plain_node", [] { return adopt(std::make_unique<NodeBase>()); },
        "A new empty node, for example a root to add children to.");
    m.def(
        "node_types",
        [] {
            std::vector<std::string> names;
            for (const auto& entry : NodeRegistry::defaultRegistry()->factories())
                names.push_back(entry.first);
            return names;
        },
        "The registered node type names, in ascending order.");
    m.def(
        "library_of",
        [](const std::string& type) {
            NodeRegistry* registry = NodeRegistry::defaultRegistry();
            // Tested first because an empty result is a valid answer, for a type of the program
            // itself, and must not also stand for an unknown type.
            if (!registry->isRegistered(type))
                throw py::key_error("no node type registered as \"" + type + "\"");
            return registry->libraryOf(type);
        },
        py::arg("type_name"),
        "The node library that registered `type_name`; empty for a type of the program. "
        "KeyError for an unknown type.");
    m.def(
        "load_node_library",
        [](py::object path) {
            // os.fspath takes a str or a path object and raises TypeError for anything else, so a
            // number is refused before it is ever taken for a file name.
            const std::string file = py::str(py::module_::import("os").attr("fspath")(path));
            ReleasedGil nogil;
            return loadNodeLibrary(file);
        },
        py::arg("path"),
        "Loads the node library at `path` and registers its types. False when it was "
        "loaded already. RuntimeError naming the file and the cause when it fails.");
    m.def(
        "load_node_libraries",
        [](py::object searchPath) {
            // None selects the default path. Anything else is taken by its str(), so a single path
            // object works as well as a text with several directories.
            const std::string path =
                searchPath.is_none() ? defaultNodeLibraryPath() : std::string(py::str(searchPath));
            NodeLibraryLoadResult result;
            {
                ReleasedGil nogil;
                result = loadNodeLibraries(path);
            }
            // Failures are returned and not raised, so one library that does not load leaves the
            // others loaded and usable.
            std::vector<std::pair<std::string, std::string>> failures;
            for (const auto& failure : result.failures)
                failures.emplace_back(failure.path, failure.message);
            return py::make_tuple(result.loaded, failures);
        },
        py::arg("search_path") = py::none(),
        "Loads every library on `search_path` (directories separated by ':'; by default "
        "$NUBELO_PLUGIN_PATH, then the installation's plugin directory). Returns (loaded "
        "paths, [(path, message) for each failure]).");
    m.def("build_pipeline", &buildFromDescription, py::arg("description"),
          "Builds the tree of a description and returns its root: a JSON file (a path, or a "
          "text ending in .json), JSON text, or the one-line form "
          "(\"src=pipeline.FrameSource ! sink=pipeline.Reporter\"). ValueError naming the "
          "fault.");
    m.def("connect", &connectPorts, py::arg("output"), py::arg("input"),
          "Joins `output` to `input`. ValueError when their message types differ.");
    m.def("run", &run, py::arg("root"), py::arg("argv") = std::vector<std::string>{},
          py::arg("config") = py::none(), py::arg("duration") = 0.0,
          "Runs the tree under an application: sets its properties from `config` (a JSON "
          "file, written when missing) and `argv` (\"--source.rate\", \"60\", ...), starts "
          "it, waits `duration` seconds (0: until Ctrl-C), then stops it. Ctrl-C stops the "
          "tree and raises KeyboardInterrupt. ValueError for a bad argv or config, "
          "RuntimeError when the tree does not start or stop. The application keeps the "
          "tree: a root runs once. \"--help\" prints the options and ends the process; "
          "\"--stats\" and \"--stats-json FILE\" show the figures on standard error and in "
          "FILE, as the host programs do.");
    m.def("collect_stats", &collect, py::arg("node"), py::arg("window") = 1.0,
          "node.stats(window): a snapshot of the tree below `node` as plain dicts.");
    m.def(
        "set_latency_tracing",
        [](const NodeRef& ref, bool on) {
            NodeBase* node = ref.get();
            ReleasedGil nogil;
            setLatencyTracing(*node, on);
        },
        py::arg("node"), py::arg("on") = true,
        "Switches latency tracing on or off for every input below `node`, and for nodes "
        "added below it later: their stats() then show the age of what they receive.");
    m.def(
        "latency_tracing", [](const NodeRef& ref) { return latencyTracing(*ref.get()); },
        py::arg("node"), "Whether latency tracing is on at `node`.");
    m.def("converter_types", &converterTypes,
          "The message types that have a Python converter, in ascending order.");
    m.def(
        "pool_blocks",
        [] {
            std::vector<py::tuple> blocks;
            // Works on the snapshot, so the list describes one moment and may be out of date when
            // Python reads it. The address is a plain int that identifies a block; it does not
            // keep the block in use.
            for (const auto& block : globalMemoryPool().snapshot())
                blocks.push_back(py::make_tuple(reinterpret_cast<std::uintptr_t>(block.data),
                                                block.size, block.locked));
            return blocks;
        },
        "The blocks of the process-wide memory pool as (address, size, locked) tuples.");
    // Bound under a leading underscore because it is meant for the exit only: tree operations are
    // no longer admitted after it.
    m.def("_shutdown", &shutDown,
          "Stops every tree and quiets every tap; called once at interpreter exit.");

    registerPipelineTypes(m);
    registerImageType(m);
}

}  // namespace nb::python
