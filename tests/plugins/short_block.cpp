// A node library of a later major version whose block is only the version: a loader of
// this version must not read past it.
#include <nb/plugin.hpp>

namespace {

struct LaterInfo {
    int versionMajor;
    int versionMinor;
};

alignas(nb::NodeLibraryInfo) const LaterInfo info{NB_VERSION_MAJOR + 1, 0};

}  // namespace

extern "C" NB_NODE_LIBRARY_EXPORT const nb::NodeLibraryInfo* nb_node_library_info() {
    return reinterpret_cast<const nb::NodeLibraryInfo*>(&info);
}
