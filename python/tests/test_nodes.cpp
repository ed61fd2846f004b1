// A node library for the Python tests: ports and properties of the types the module
// converts, and one message type that it does not.
#include <memory>
#include <string>
#include <vector>

#include <nb/node.hpp>
#include <nb/plugin.hpp>
#include <nb/typed.hpp>

namespace pytest_nodes {
struct Opaque {
    int value = 0;
};
}  // namespace pytest_nodes

NB_DECLARE_TYPE_NAME(pytest_nodes::Opaque);

namespace {

// Forwards every number on "in" to "out", and every vector on "vin" to "vout".
class Echo final : public nb::NodeBase {
public:
    Echo() {
        auto out = std::make_unique<nb::TypedOutput<double>>();
        out_ = out.get();
        addOutput("out", std::move(out));
        addInput("in", std::make_unique<nb::TypedInput<double>>(
                           [this](const auto& msg) { out_->send(msg); }, "numbers to echo"));
        auto vout = std::make_unique<nb::TypedOutput<std::vector<double>>>();
        vout_ = vout.get();
        addOutput("vout", std::move(vout));
        addInput("vin", std::make_unique<nb::TypedInput<std::vector<double>>>(
                            [this](const auto& msg) { vout_->send(msg); }));
        addInput("text", std::make_unique<nb::TypedInput<std::string>>());
        addOutput("opaque", std::make_unique<nb::TypedOutput<pytest_nodes::Opaque>>());
        nb::addTypedProperty(*this, "flag", false, "a bool");
        nb::addTypedProperty(*this, "count", 3, "an int");
        nb::addTypedProperty(*this, "size", 7u, "an unsigned");
        nb::addTypedProperty(*this, "gain", 1.5, "a double");
        nb::addTypedProperty(*this, "label", std::string("echo"), "a string");
    }

private:
    nb::TypedOutput<double>* out_;
    nb::TypedOutput<std::vector<double>>* vout_;
};

}  // namespace

NB_NODE_LIBRARY(registry) {
    registry.registerNode("pytest.Echo", std::make_unique<nb::DefaultNodeFactory<Echo>>());
}
