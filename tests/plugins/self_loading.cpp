// A node library whose entry point loads its own file again, after registering a type.
#include <dlfcn.h>

#include <stdexcept>

#include <nb/plugin.hpp>

NB_NODE_LIBRARY(registry) {
    registry.registerNode("test.SelfLoading",
                          std::make_unique<nb::DefaultNodeFactory<nb::NodeBase>>());
    static const char anchor = 0;  // any object of the library names its file
    Dl_info self{};
    if (::dladdr(&anchor, &self) == 0 || !self.dli_fname)
        throw std::logic_error("the library cannot find its own file");
    nb::loadNodeLibrary(self.dli_fname, registry);
}
