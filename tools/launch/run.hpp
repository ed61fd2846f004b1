#pragma once

// The run of a built tree: start it, wait until the duration is over or a quit signal
// arrives, quit. Signals are taken by a thread of their own, never by a handler.

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include <nb/application.hpp>

namespace launch {

/// The program's name, in front of each line it writes to standard error.
inline constexpr const char* kProgram = "nubelo-launch";

/// The longest `--duration`, in seconds; 0 runs until interrupted.
inline constexpr double kMaxDuration = 1e6;

/// A quit signal handed from the thread that takes the signals to the one that runs the
/// tree, through a condition variable so that the duration's wait ends at once.
class QuitRequest {
public:
    /// Records `signal` (the first one posted counts) and wakes `waitFor`.
    void post(int signal);
    /// The first signal posted, 0 while none was.
    int signal() const;
    /// Waits until a signal is posted or `seconds` pass (0: no limit). Returns the signal,
    /// or 0 when the time is over. `seconds` must be from 0 to kMaxDuration.
    int waitFor(double seconds);

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    int signal_ = 0;
};

/// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and in every thread it starts
/// afterwards; then `SignalThread` takes them.
void blockQuitSignals();

/// Takes SIGINT and SIGTERM on a thread of its own and posts them to a QuitRequest, until
/// it is destroyed. The signals must be blocked (see blockQuitSignals).
class SignalThread {
public:
    explicit SignalThread(QuitRequest& request);
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;
    ~SignalThread();

private:
    std::thread thread_;
};

/// Runs `app`'s tree, waits on `request` for `seconds` (0: until a signal), then quits, all
/// on the calling thread: a quit never overlaps the start, and a signal that came while
/// the tree started takes it down once it has started (one that came before skips the
/// run). Returns the exit status: 0 when the run ended by quitting, 1 when the tree did
/// not start or did not stop cleanly, with one line on `err` saying so.
int runUntilQuit(nb::Application& app, QuitRequest& request, double seconds, std::ostream& err);

}  // namespace launch
