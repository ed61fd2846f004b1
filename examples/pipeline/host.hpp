#pragma once

// The host's run: start the tree, wait until the duration is over or a quit signal
// arrives, quit. Apart from main() so that its error paths can be tested.

#include <condition_variable>
#include <mutex>
#include <ostream>

#include <nb/application.hpp>

namespace pipeline {

/// The program's name, in front of each line the host writes to standard error.
inline constexpr const char* kProgram = "nubelo-pipeline";

/// A quit signal handed from the thread that takes the signals to the one that runs the
/// tree, through a condition variable so that the duration's wait ends at once.
class QuitRequest {
public:
    /// Records `signal` (the first one posted counts) and wakes `waitFor`.
    void post(int signal);
    /// The first signal posted, 0 while none was.
    int signal() const;
    /// Waits until a signal is posted or `seconds` pass (0: no limit). Returns the signal,
    /// or 0 when the time is over. Throws `std::invalid_argument` for seconds outside 0 to
    /// kMaxDuration.
    int waitFor(double seconds);

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    int signal_ = 0;
};

/// Runs `app`'s tree, waits on `request` for `seconds` (0: until a signal), then quits, all
/// on the calling thread: a quit never overlaps the start, and a signal that came while
/// the tree started takes it down once it has started (one that came before skips the
/// run). Returns the exit status: 0 when the run ended by quitting, 1 when the tree did
/// not start or did not stop cleanly, with one line on `err` saying so. Exceptions of the
/// tree end here.
int runUntilQuit(nb::Application& app, QuitRequest& request, double seconds, std::ostream& err);

}  // namespace pipeline
