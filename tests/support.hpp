#pragma once

// Small stand-ins shared by the test programs.

#include <memory>
#include <string>
#include <vector>

#include <nb/nb.hpp>

namespace test {

/// An input that counts what it receives.
class Input final : public nb::InputBase {
public:
    explicit Input(std::string type = "test::Msg") : type_(std::move(type)) {}
    void receive(const std::shared_ptr<nb::MessageBase>& msg) override {
        last_ = msg;
        ++count_;
    }
    std::string messageType() const override { return type_; }
    std::string description() const override { return "test input"; }
    std::size_t messageCount() const override { return count_; }
    std::shared_ptr<nb::MessageBase> lastMessage() const override { return last_; }
    void reset() override {
        last_.reset();
        count_ = 0;
    }

private:
    std::string type_;
    std::shared_ptr<nb::MessageBase> last_;
    std::size_t count_ = 0;
};

/// An output of a fixed message type name.
class Output final : public nb::OutputBase {
public:
    explicit Output(std::string type = "test::Msg") : type_(std::move(type)) {}
    std::string messageType() const override { return type_; }

private:
    std::string type_;
};

/// A method that echoes its arguments.
class Method final : public nb::MethodBase {
public:
    std::string description() const override { return "echo"; }
    std::string signature() const override { return "std::string(std::string)"; }
    std::string invoke(const std::vector<std::string>& args) override {
        return args.empty() ? std::string() : args.front();
    }
};

inline std::unique_ptr<nb::Property<std::string>> textProperty(const std::string& value = {}) {
    return std::make_unique<nb::Property<std::string>>(value);
}

/// Records the child signals of a node as "event:name" lines, in order.
class SignalLog {
public:
    explicit SignalLog(nb::NodeBase& node) {
        watch(node.onNodeAdded(add("nodeAdded")));
        watch(node.onNodeAboutToRemove(add("nodeAboutToRemove")));
        watch(node.onNodeRemoved(add("nodeRemoved")));
        watch(node.onPropertyAdded(add("propertyAdded")));
        watch(node.onPropertyAboutToRemove(add("propertyAboutToRemove")));
        watch(node.onPropertyRemoved(add("propertyRemoved")));
        watch(node.onInputAdded(add("inputAdded")));
        watch(node.onInputAboutToRemove(add("inputAboutToRemove")));
        watch(node.onInputRemoved(add("inputRemoved")));
        watch(node.onOutputAdded(add("outputAdded")));
        watch(node.onOutputAboutToRemove(add("outputAboutToRemove")));
        watch(node.onOutputRemoved(add("outputRemoved")));
        watch(node.onMethodAdded(add("methodAdded")));
        watch(node.onMethodAboutToRemove(add("methodAboutToRemove")));
        watch(node.onMethodRemoved(add("methodRemoved")));
    }
    /// A prefix put before every line, to tell several logs apart in one shared list.
    SignalLog(nb::NodeBase& node, std::vector<std::string>& shared, std::string prefix)
        : SignalLog(node) {
        shared_ = &shared;
        prefix_ = std::move(prefix);
    }

    std::vector<std::string> events;

private:
    std::function<void(std::string)> add(std::string event) {
        return [this, event](std::string name) {
            std::string line = prefix_ + event + ":" + name;
            (shared_ ? *shared_ : events).push_back(line);
        };
    }
    void watch(sigslot::connection c) { connections_.emplace_back(std::move(c)); }

    std::vector<std::string>* shared_ = nullptr;
    std::string prefix_;
    std::vector<sigslot::scoped_connection> connections_;
};

}  // namespace test
