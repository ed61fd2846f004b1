#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <mutex>
#include <stdexcept>

#include "nb/web.hpp"

namespace nb::web {

std::string renderSvg(const std::string& dot) {
    // Graphviz keeps global state: one layout at a time in the process.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // One context for the process: Graphviz and its font library cache what they load in
    // it, and freeing it does not give all of that back.
    static GVC_t* const context = gvContext();
    if (!context)
        throw std::runtime_error("Graphviz could not start");
    Agraph_t* graph = agmemread(dot.c_str());
    if (!graph) {
        throw std::runtime_error("Graphviz could not read the tree's DOT text");
    }
    std::string svg;
    char* data = nullptr;
    unsigned int length = 0;
    const bool drawn = gvLayout(context, graph, "dot") == 0;
    const bool rendered = drawn && gvRenderData(context, graph, "svg", &data, &length) == 0;
    if (rendered)
        svg.assign(data, length);
    if (data)
        gvFreeRenderData(data);
    if (drawn)
        gvFreeLayout(context, graph);
    agclose(graph);
    if (!rendered)
        throw std::runtime_error("Graphviz could not draw the tree as SVG");
    return svg;
}

}  // namespace nb::web
