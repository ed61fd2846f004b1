// A user program built against the installed package: only the public headers.
#include <iostream>
#include <memory>

#include <nb/nb.hpp>

int main() {
    nb::NodeBase root;
    auto child = std::make_unique<nb::NodeBase>();
    child->addProperty("rate", std::make_unique<nb::Property<int>>(30));
    root.addNode("camera", std::move(child));
    root.property("camera.rate")->valueBase()->fromString("60");
    if (!root.start())
        return 1;
    root.deinit();
    std::cout << "camera.rate = " << root.property("camera.rate")->valueBase()->toString()
              << std::endl;
    return root.property("camera.rate")->valueBase()->toString() == "60" ? 0 : 1;
}
