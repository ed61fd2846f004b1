#pragma once

// Where the library's console lines go: the state lines, "load properties" and the config
// file's lines, the pool statistics, the exception lines of outputs and queues, and the
// lines of the bridge's nodes. Standard output unless the host says otherwise.

#include <functional>
#include <string>

#include "nb/export.hpp"

namespace nb {

/// Receives one console line of the library, without its line end.
using ConsoleSink = std::function<void(const std::string& line)>;

/// Sends every console line of the library to `sink` from now on; an empty `sink` sends
/// them to standard output again, the default. Calls of the sink come one at a time, from
/// whichever thread prints, so that it needs no lock of its own; when this function returns,
/// no call of the previous sink is under way, and what it refers to may go. A sink must not
/// call `setConsoleSink` or `writeConsoleLine`, nor wait for a thread that prints. What a
/// sink throws is dropped, with its line.
NB_API void setConsoleSink(ConsoleSink sink);

/// Writes `line` (no line end) through the current sink: by default to standard output with
/// a line end, flushed. Safe from any thread, and usable while static objects are destroyed
/// at exit. Never throws: a line that cannot be written is lost.
NB_API void writeConsoleLine(const std::string& line) noexcept;

}  // namespace nb
