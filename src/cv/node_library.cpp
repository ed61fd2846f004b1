// The image nodes as a node library, installed into the plugin directory.
#include <nb/plugin.hpp>

#include "cv_nodes.hpp"

NB_NODE_LIBRARY(registry) {
    nb::cv_nodes::registerCvNodes(registry);
}
