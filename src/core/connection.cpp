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
        throw std::invalid_argument(std::string("connection failed: ") +
                                    (output == nullptr ? "output" : "input") + " is null");
    }
    const std::string required = input->messageType();
    const std::string produced = output->messageType();
    if (produced != required || required == kBaseMessageType) {
        throw std::invalid_argument("connection failed: type mismatch: " + output->objectPath() +
                                    " produces " + produced + ", " + input->objectPath() +
                                    " requires " + required);
    }
    // Two pointers are captured: they fit std::function's small buffer, so the subscriber
    // costs no allocation and sending through it no indirection beyond the call. The end of
    // a stream goes to the input's own entry, so that no receive callback has to tell it
    // from data. Counting is one store; one delivery in kBusyEvery is timed, and each
    // one while latency is traced takes its age. Nothing captured is touched after the
    // receive but the counters, which outlive any send of the output that is using them.
    auto counters = std::make_unique<detail::JointCounters>();
    detail::JointCounters* const count = counters.get();
    id_ = output->add(
        [input, count](const std::shared_ptr<MessageBase>& msg) {
            if (msg != nullptr && msg->isEndOfStream()) {
                input->receiveEnd();
                return;
            }
            const std::uint64_t n = count->messages.load(std::memory_order_relaxed);
            count->messages.store(n + 1, std::memory_order_relaxed);
            const bool timed = (n & (detail::kBusyEvery - 1)) == 0;
            if (!timed && !input->tracesLatency())
                input->receive(msg);
            else
                detail::StatsAccess::measured(*input, *count, msg, timed);
        },
        input, counters.release());
    outputAlive_ = output->alive_;
}

Connection::Connection(Connection&& other) noexcept
    : output_(std::exchange(other.output_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      outputAlive_(std::move(other.outputAlive_)) {}

void Connection::operator=(Connection&& other) noexcept {
    // A self-move must keep the handle: without it nothing could cut the joint any more.
    if (&other == this)
        return;
    output_ = std::exchange(other.output_, nullptr);
    input_ = std::exchange(other.input_, nullptr);
    id_ = std::exchange(other.id_, 0);
    outputAlive_ = std::move(other.outputAlive_);
}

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
