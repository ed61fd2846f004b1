#pragma once

// A live view serving a measured tree to WebSocket clients that read every update: the
// rows "ours.served" measure a path while a user watches it in the browser.

#include <memory>
#include <string>
#include <vector>

namespace nb {
class NodeBase;
}

namespace bench {

/// Serves `root` through an `nb::web::LiveView` to `clients` WebSocket clients, each
/// authenticated with the view's token and reading every update, from construction to
/// destruction. The view's thread and the clients' thread run on every processor but the
/// caller's and those in `busyCpus`, as a server beside a pipeline runs on the processors
/// the pipeline leaves free.
class Served {
public:
    /// Starts the view and connects the clients; `ok()` says whether every client got its
    /// first update.
    Served(nb::NodeBase& root, const std::vector<int>& busyCpus, int clients = 10);
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    /// Stops the view and the clients.
    ~Served();

    /// Whether every client connected and received an update; `error()` says why not.
    bool ok() const;
    /// Why the clients are not served, for the row's error.
    const std::string& error() const;
    /// The fewest updates any client has received so far.
    long long fewestUpdates() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Reports an error on `state`'s row unless every client of `served` received more than
/// `before` updates: to be called after the row's loop, which lasted `seconds`; a loop
/// too short to hold a few of the view's intervals is not judged.
template <typename State>
void checkServed(State& state, const Served& served, long long before, double seconds) {
    // Runs that only estimate the number of iterations are too short to hold an update.
    if (seconds >= 0.05 && served.fewestUpdates() <= before)
        state.SkipWithError("a WebSocket client of the live view received no update");
}

}  // namespace bench
