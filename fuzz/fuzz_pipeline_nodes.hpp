#pragma once

// Small node types for the pipeline fuzzers: a source, a filter and a sink of two message
// types, a node with two outputs and one with two inputs of one type (for ambiguous joints),
// and a node that makes, joins and publishes children of its own.

#include <memory>
#include <string>

#include <nb/nb.hpp>

namespace fuzzing {
struct Frame {};
struct Pose {};
}  // namespace fuzzing

NB_DECLARE_TYPE_NAME(fuzzing::Frame);
NB_DECLARE_TYPE_NAME(fuzzing::Pose);

namespace fuzzing {

// Ports that only carry a message type: nothing is sent while fuzzing.
template <typename Payload>
class PortIn final : public nb::InputBase {
public:
    void receive(const std::shared_ptr<nb::MessageBase>&) override {}
    std::string messageType() const override { return nb::TypeName<Payload>::name(); }
    std::string description() const override { return {}; }
    std::size_t messageCount() const override { return 0; }
    std::shared_ptr<nb::MessageBase> lastMessage() const override { return nullptr; }
    void reset() override {}
};

template <typename Payload>
class PortOut final : public nb::OutputBase {
public:
    std::string messageType() const override { return nb::TypeName<Payload>::name(); }
};

class Source final : public nb::NodeBase {
public:
    Source() {
        nb::addTypedProperty(*this, "rate", 30.0);
        nb::addTypedProperty(*this, "on", true);
        addOutput("frames", std::make_unique<PortOut<Frame>>());
    }
};

class Filter final : public nb::NodeBase {
public:
    Filter() {
        nb::addTypedProperty(*this, "gain", 1);
        addInput("frames", std::make_unique<PortIn<Frame>>());
        addOutput("poses", std::make_unique<PortOut<Pose>>());
    }
};

class Sink final : public nb::NodeBase {
public:
    Sink() {
        nb::addTypedProperty<std::string>(*this, "label", "sink");
        addInput("poses", std::make_unique<PortIn<Pose>>());
    }
};

class Tee final : public nb::NodeBase {
public:
    Tee() {
        addInput("frames", std::make_unique<PortIn<Frame>>());
        addOutput("a", std::make_unique<PortOut<Frame>>());
        addOutput("b", std::make_unique<PortOut<Frame>>());
    }
};

class Mixer final : public nb::NodeBase {
public:
    Mixer() {
        addInput("left", std::make_unique<PortIn<Frame>>());
        addInput("right", std::make_unique<PortIn<Frame>>());
    }
};

class Group final : public nb::NodeBase {
public:
    explicit Group(nb::NodeRegistry& registry) {
        addNode("src", registry.createNodeInstance("f.Source"));
        addNode("filter", registry.createNodeInstance("f.Filter"));
        joint_ = nb::connect(this, "src.frames", this, "filter.frames");
        publishChildProperties("src", "src_");
    }

private:
    nb::ScopedConnection joint_;
};

class GroupFactory final : public nb::NodeFactory {
public:
    explicit GroupFactory(nb::NodeRegistry& registry) : registry_(registry) {}
    std::unique_ptr<nb::NodeBase> createInstance() const override {
        return std::make_unique<Group>(registry_);
    }

private:
    nb::NodeRegistry& registry_;
};

/// A registry with the types above under "f.Source", "f.Filter", "f.Sink", "f.Tee",
/// "f.Mixer" and "f.Group"; made once, never destroyed.
inline nb::NodeRegistry& registry() {
    static nb::NodeRegistry* made = [] {
        auto* r = new nb::NodeRegistry;
        r->registerNode("f.Source", std::make_unique<nb::DefaultNodeFactory<Source>>());
        r->registerNode("f.Filter", std::make_unique<nb::DefaultNodeFactory<Filter>>());
        r->registerNode("f.Sink", std::make_unique<nb::DefaultNodeFactory<Sink>>());
        r->registerNode("f.Tee", std::make_unique<nb::DefaultNodeFactory<Tee>>());
        r->registerNode("f.Mixer", std::make_unique<nb::DefaultNodeFactory<Mixer>>());
        r->registerNode("f.Group", std::make_unique<GroupFactory>(*r));
        return r;
    }();
    return *made;
}

/// Builds `description`; only std::invalid_argument may come out. A tree that builds must
/// describe, and its description must build into a tree that describes the same.
inline void buildAndRoundTrip(const std::string& description) {
    std::unique_ptr<nb::NodeBase> root;
    try {
        root = nb::buildPipeline(description, registry());
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::string first = nb::describePipeline(*root);
    const std::string second = nb::describePipeline(*nb::buildPipeline(first, registry()));
    if (first != second)
        __builtin_trap();
}

}  // namespace fuzzing
