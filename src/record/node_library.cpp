// The recorder and the player as a node library in the plugin directory:
// "record.Recorder" and "record.Player". The built-in types come with libnubelo_record.so.
#include <nb/plugin.hpp>
#include <nb/record.hpp>

NB_NODE_LIBRARY(registry) {
    nb::record::registerRecordNodes(registry);
}
