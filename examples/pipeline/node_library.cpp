// The example's node types as a node library, installed into the plugin directory, where
// nubelo-launch and every other host that loads the plugin path find them.
#include <nb/plugin.hpp>

#include "pipeline_nodes.hpp"

NB_NODE_LIBRARY(registry) {
    pipeline::registerPipelineNodes(registry);
}
