// The frame's publisher and subscriber as a node library of their own, so that the
// example's other node library needs no network library.
#include <nb/plugin.hpp>

#include "frame_codec.hpp"

NB_NODE_LIBRARY(registry) {
    pipeline::registerFrameBridge(registry);
}
