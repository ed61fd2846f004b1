/*
 * Hands a quit signal from the thread that collects it to the thread running the tree. Signals are
 * blocked first, so they stay pending until sigwaitinfo takes them. The signal thread then posts
 * to a mutex-guarded request, which runUntilQuit waits on between starting and quitting the
 * application.
 */
#include "run.hpp"

#include <chrono>
#include <exception>
#include <string>

namespace launch {

void QuitRequest::post(int signal) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After SIGINT, a later SIGTERM leaves the stored value at SIGINT.
        if (signal_ == 0)
            signal_ = signal;
    }
    posted_.notify_all();
}

int QuitRequest::signal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_;
}

int QuitRequest::waitFor(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Checked before sleeping, so a signal posted earlier returns at once; spurious wake-ups go
    // back to waiting.
    const auto posted = [this] { return signal_ != 0; };
    if (seconds <= 0) {
        posted_.wait(lock, posted);
    } else {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds));
        posted_.wait_until(lock, deadline, posted);
    }
    return signal_;
}

namespace {

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // tells the signal thread to end
    return set;
}

int fail(std::ostream& err, const std::string& what) {
    err << kProgram << ": " << what << std::endl;
    return 1;
}

}  // namespace

void blockQuitSignals() {
    const sigset_t set = quitSignals();
    // A thread left unblocked could receive SIGINT itself, and the default action would end the
    // process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread::SignalThread(QuitRequest& request)
    : thread_([&request] {
          const sigset_t set = quitSignals();
          for (;;) {
              const int sig = sigwaitinfo(&set, nullptr);
              if (sig == SIGUSR1)
                  return;
              // An interrupted wait returns -1, matches neither test and loops again.
              if (sig == SIGINT || sig == SIGTERM)
                  request.post(sig);
          }
      }) {}

SignalThread::~SignalThread() {
    // Stays pending if the thread is not yet waiting, so the join still finishes.
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

int runUntilQuit(nb::Application& app, QuitRequest& request, double seconds, std::ostream& err) {
    if (request.signal() != 0)
        return 0;
    try {
        app.run();
    } catch (const std::exception& e) {
        return fail(err, std::string("the pipeline did not start: ") + e.what());
    } catch (...) {
        return fail(err, "the pipeline did not start: unknown exception");
    }
    if (app.state() != nb::Application::Running)
        return fail(err, "the pipeline did not start");
    // The result is ignored: timeout and signal both lead to the same quit and status.
    request.waitFor(seconds);
    try {
        app.quit();
    } catch (const std::exception& e) {
        return fail(err, std::string("the pipeline did not stop cleanly: ") + e.what());
    } catch (...) {
        return fail(err, "the pipeline did not stop cleanly: unknown exception");
    }
    return 0;
}

}  // namespace launch
