// A C++20 program built against the installed package: the package's flags leave the
// program's own standard as it is.
#include <nb/nb.hpp>

static_assert(__cplusplus >= 202002L, "the package's flags lowered the C++ standard");

int main() {
    nb::NodeBase root;
    root.addNode("camera", std::make_unique<nb::NodeBase>());
    return root.nodes().contains("camera") ? 0 : 1;  // std::map::contains is C++20
}
