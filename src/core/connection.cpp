/*
 * Joins an output to an input once both exist and name the same message type, and returns a handle
 * that can undo the joint. The handle keeps the id that `add` gave and a token telling whether the
 * output still exists, which `disconnect` and `cut` check before touching it. Both `connect`
 * functions end in the checking constructor, and `ScopedConnection` cuts its joint when destroyed.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "nb/node.hpp"
#include "nb/output.hpp"
#include "stats_detail.hpp"

namespace nb {

namespace {
// The base type says nothing about what an input can handle, so it never fits.
constexpr const char* kBaseMessageType = "nb::MessageBase";
}  // namespace

Connection::Connection(OutputBase* output, InputBase* input) : output_(output), input_(input) {
    if (output == nullptr || input == nullptr) {
        // With both pointers null, the output is the one named.
        throw std::invalid_argument(std::string("connection failed: ") +
                                    (output == nullptr ? "output" : "input") + " is null");
    }
    const std::string required = input->messageType();
    const std::string produced = output->messageType();
    // Type names must match exactly, and two ends that both name the base type are refused too.
    if (produced != required || required == kBaseMessageType) {
        throw std::invalid_argument("connection failed: type mismatch: " + output->objectPath() +
                                    " produces " + produced + ", " + input->objectPath() +
                                    " requires " + required);
    }
    // The joint's function (see detail::JointDelivery) gets its counters from the output.
    id_ = output->add(detail::JointDelivery{input, nullptr}, input);
    // Watched without being owned: the handle does not keep the output alive.
    outputAlive_ = output->alive_;
}

// The source is left with a null output, so its `disconnect` and `cut` do nothing.
Connection::Connection(Connection&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      outputAlive_(std::move(other.outputAlive_)) {}

void Connection::operator=(Connection&& other) noexcept {
    // A self-move must keep the handle: without it nothing could cut the joint any more.
    if (&other == this)
        return;
    // Only the handle is overwritten: the joint it named before is not cut.
    output_ = std::exchange(other.output_, nullptr);
    input_ = std::exchange(other.input_, nullptr);
    id_ = std::exchange(other.id_, 0);
    outputAlive_ = std::move(other.outputAlive_);
}

// Both handles then name the same joint by the same id, and either can undo it.
void Connection::operator=(const Connection& other) {
    output_ = other.output_;
    input_ = other.input_;
    id_ = other.id_;
    outputAlive_ = other.outputAlive_;
}

void Connection::disconnect() {
    if (output_ != nullptr && !outputAlive_.expired())
        output_->unsubscribe(id_);
}

// Cannot throw, which is what lets the destructor of `ScopedConnection` use it.
void Connection::cut() noexcept {
    if (output_ != nullptr && !outputAlive_.expired())
        output_->cut(id_);
}

ScopedConnection::ScopedConnection(Connection&& connection) noexcept
    : joint_(std::move(connection)) {}

ScopedConnection::ScopedConnection(ScopedConnection&& other) noexcept
    : joint_(std::move(other.joint_)) {}

void ScopedConnection::operator=(ScopedConnection&& other) noexcept {
    joint_ = std::move(other.joint_);
}

ScopedConnection::~ScopedConnection() {
    joint_.cut();
}

void ScopedConnection::disconnect() {
    joint_.disconnect();
}

Connection connect(OutputBase* output, InputBase* input) {
    return Connection(output, input);
}

// Looks up both ends before joining anything, so a wrong name leaves both nodes as they were; the
// type check is left to the constructor.
Connection connect(NodeBase* outputNode, const std::string& outputName, NodeBase* inputNode,
                   const std::string& inputName) {
    if (outputNode == nullptr || inputNode == nullptr) {
        throw std::invalid_argument(std::string("connection failed: ") +
                                    (outputNode == nullptr ? "output" : "input") + " node is null");
    }
    OutputBase* output = outputNode->output(outputName);
    if (output == nullptr) {
        throw std::invalid_argument("node " + outputNode->objectPath() + " has no output \"" +
                                    outputName + "\"");
    }
    InputBase* input = inputNode->input(inputName);
    if (input == nullptr) {
        throw std::invalid_argument("node " + inputNode->objectPath() + " has no input \"" +
                                    inputName + "\"");
    }
    return Connection(output, input);
}

}  // namespace nb
