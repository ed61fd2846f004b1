// The frame as a recordable type: the input "frame" of record.Recorder, and the player's
// outputs for recorded frames. A node library of its own, the only part of the example that
// links the recording library.
#include <nb/plugin.hpp>
#include <nb/record.hpp>

#include "frame_codec.hpp"

NB_NODE_LIBRARY(registry) {
    (void)registry;  // no node types: the recorder and the player come with libnubelo_record
    nb::record::registerType<pipeline::Frame>("frame");
}
