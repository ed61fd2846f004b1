// Dotted lookups with arbitrary names: a child or the documented exception, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nb/nb.hpp>

namespace {

// Turns the input bytes into one name and passes it to five kinds of lookup on a small tree, built
// on the first run and shared by later ones. A lookup passes by returning a non-null pointer or
// throwing std::out_of_range; any other exception escapes and ends the run.
class Out final : public nb::OutputBase {
public:
    std::string messageType() const override { return "fuzz::Msg"; }
};

nb::NodeBase& tree() {
    static nb::NodeBase* root = [] {
        auto* node = new nb::NodeBase;
        auto a = std::make_unique<nb::NodeBase>();
        auto empty = std::make_unique<nb::NodeBase>();
        // An empty key inside a node that is itself added under an empty name, so names with empty
        // parts have entries to meet.
        empty->addProperty("", std::make_unique<nb::Property<int>>(1));
        a->addNode("b", std::make_unique<nb::NodeBase>());
        a->addOutput("out", std::make_unique<Out>());
        a->addProperty("p", std::make_unique<nb::Property<std::string>>("x"));
        node->addNode("a", std::move(a));
        node->addNode("", std::move(empty));
        // The key holds a dot itself: "a.b" is both this root property and the path to node b
        // under a.
        node->addProperty("a.b", std::make_unique<nb::Property<int>>(2));
        return node;
    }();
    return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built with the explicit size, so zero bytes stay part of the name.
    const std::string name(reinterpret_cast<const char*>(data), size);
    nb::NodeBase& root = tree();
    auto attempt = [&](auto lookup) {
        try {
            if (lookup() == nullptr)
                __builtin_trap();  // a miss must throw, never give null
        } catch (const std::out_of_range&) {
        }
    };
    attempt([&] { return root.node(name); });
    attempt([&] { return root.input(name); });
    attempt([&] { return root.output(name); });
    attempt([&] { return root.method(name); });
    attempt([&] { return root.property(name); });
    return 0;
}
