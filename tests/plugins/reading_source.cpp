// A node library whose node sends test::Reading messages made here: its method "send"
// sends one with the value it is given.
#include <nb/plugin.hpp>

#include "reading.hpp"

namespace {

class Send final : public nb::MethodBase {
public:
    explicit Send(nb::TypedOutput<test::Reading>& out) : out_(out) {}
    std::string description() const override { return "sends a reading"; }
    std::string signature() const override { return "void(int)"; }
    std::string invoke(const std::vector<std::string>& args) override {
        out_.send(nb::makeMessage(test::Reading{std::stoi(args.at(0))}));
        return {};
    }

private:
    nb::TypedOutput<test::Reading>& out_;
};

class Source final : public nb::NodeBase {
public:
    Source() {
        auto out = std::make_unique<nb::TypedOutput<test::Reading>>();
        auto send = std::make_unique<Send>(*out);
        addOutput("out", std::move(out));
        addMethod("send", std::move(send));
    }
};

}  // namespace

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.ReadingSource", std::make_unique<nb::DefaultNodeFactory<Source>>());
}
