// A small host program: builds a tree from concrete nodes, prints it and runs it
// through its lifecycle.
#include <iostream>
#include <memory>

#include <nb/nb.hpp>

namespace {

void printTree(const nb::NodeBase& node, const std::string& indent) {
    for (const auto& [name, property] : node.properties()) {
        std::cout << indent << "- " << name << " = " << property->valueBase()->toString() << "\n";
    }
    for (const auto& [name, child] : node.nodes()) {
        std::cout << indent << name << "/\n";
        printTree(*child, indent + "  ");
    }
}

std::unique_ptr<nb::NodeBase> makeNode(const char* label) {
    auto node = std::make_unique<nb::NodeBase>();
    nb::NodeBase* raw = node.get();
    raw->setInitCallback([raw, label] {
        std::cout << "  init " << label << " (" << raw->objectPath() << ")\n";
        return true;
    });
    raw->setStartCallback([label] {
        std::cout << "  start " << label << "\n";
        return true;
    });
    return node;
}

}  // namespace

int main() {
    nb::NodeBase root;
    root.onStateChanged([&root] { std::cout << "root state " << root.state() << "\n"; });

    auto camera = makeNode("camera");
    camera->addProperty("rate", std::make_unique<nb::Property<int>>(30, "frames per second"));
    camera->addProperty("device", std::make_unique<nb::Property<std::string>>("/dev/video0"));
    root.addNode("camera", std::move(camera));

    auto viewer = makeNode("viewer");
    viewer->addProperty("scale", std::make_unique<nb::Property<double>>(1.5));
    root.addNode("viewer", std::move(viewer));

    root.publishChildProperties("camera", "camera.");

    std::cout << "tree:\n";
    printTree(root, "  ");

    if (!root.start())
        return 1;
    root.deinit();
    return 0;
}
