#pragma once

/// @file
/// A live view of a running tree in the browser: a small HTTP and WebSocket server that
/// serves a page with the tree drawn as a graph, the tree's statistics updated several times
/// a second, and each node's properties, of which those that may change while running can
/// be edited there. Part of `libnubelo_web.so` (CMake target `nubelo::web`); the core library
/// keeps no network dependency, and this header includes no Boost.Beast or Graphviz header.
///
/// Every request needs the token of the view: given once as `?token=...` (the URL that
/// `LiveView::url` returns carries it), then kept by the browser as a cookie. WebSocket
/// upgrades from a page of another origin are refused, so another site cannot steer a
/// pipeline through the user's browser.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "nb/export.hpp"

namespace nb {
class NodeBase;
}

namespace nb::web {

/// How a `LiveView` listens and what it allows.
struct Options {
    /// The address to listen on: the loopback address unless told otherwise.
    std::string address = "127.0.0.1";
    /// The TCP port; 0 lets the system choose a free one (see `LiveView::port`).
    unsigned short port = 0;
    /// Shows the tree without allowing any edit: every change is refused with 403.
    bool readOnly = false;
    /// The folder of the page's files; empty: the one installed with the library.
    std::string pageDirectory;
    /// Connections open at once; one more is closed as soon as it is accepted.
    std::size_t maxConnections = 64;
    /// Updates a WebSocket client may have waiting; one more drops the oldest waiting.
    std::size_t maxQueuedUpdates = 4;
    /// How often the statistics are sent to every WebSocket client.
    std::chrono::milliseconds interval{100};
};

/// Serves the live view of a tree on a thread of its own, from construction until `stop`
/// or destruction. The tree must outlive the view. Changes go through
/// `NodeBase::requestChange`, so the tree's descriptors decide them as everywhere else.
class NB_API LiveView {
public:
    /// Binds and starts serving `root`; throws `std::runtime_error` naming the address when
    /// it cannot listen there.
    explicit LiveView(NodeBase& root, Options options = {});
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;
    /// Stops, as `stop`.
    ~LiveView();

    /// The address of the page with its token, "http://ADDRESS:PORT/?token=TOKEN".
    std::string url() const;
    /// The port listened on (the chosen one when `Options::port` was 0).
    unsigned short port() const;
    /// The token every request must carry: 32 hexadecimal digits from `std::random_device`.
    const std::string& token() const;
    /// Closes every connection and ends the thread; returns once it has ended. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Lays out a Graphviz DOT text (as `nb::writeDot` writes it) and returns it as SVG, drawn
/// by Graphviz's library; throws `std::runtime_error` when the text is not DOT.
NB_API std::string renderSvg(const std::string& dot);

/// Where the page's files are installed, relative to `libnubelo_web.so`; empty when the
/// library cannot tell where it was loaded from.
NB_API std::string installedPageDirectory();

}  // namespace nb::web
