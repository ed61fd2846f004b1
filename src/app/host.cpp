// The pieces every host's main() shares: the quit signal, the thread that takes it, the
// run until it comes.
#include <signal.h>
#include <stdio_ext.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/program_options/errors.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "nb/application.hpp"
#include "stats_run.hpp"

namespace nb {

void QuitRequest::post(int signal) {
    if (signal == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (signal_ == 0)
            signal_ = signal;
    }
    posted_.notify_all();
}

void QuitRequest::postEnd() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    posted_.notify_all();
}

bool QuitRequest::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

int QuitRequest::signal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_;
}

int QuitRequest::waitFor(double seconds) {
    if (!(seconds >= 0 && seconds <= kMaxSeconds))
        throw std::invalid_argument("QuitRequest::waitFor: seconds out of range");
    std::unique_lock<std::mutex> lock(mutex_);
    const auto posted = [this] { return signal_ != 0 || ended_; };
    if (seconds == 0) {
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

int fail(std::ostream& err, const char* program, const std::string& what) {
    err << program << ": " << what << std::endl;
    return 1;
}

}  // namespace

void blockQuitSignals() {
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread::SignalThread(QuitRequest& request) {
    // The new thread inherits the mask: with SIGUSR1 blocked there, the destructor's
    // SIGUSR1 is always taken by sigwaitinfo, never by the default action.
    blockQuitSignals();
    thread_ = std::thread([&request] {
        const sigset_t set = quitSignals();
        for (;;) {
            const int sig = sigwaitinfo(&set, nullptr);
            if (sig == SIGUSR1)
                return;
            if (sig == SIGINT || sig == SIGTERM)
                request.post(sig);
        }
    });
}

SignalThread::~SignalThread() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

int runUntilQuit(Application& app, QuitRequest& request, double seconds, std::ostream& err,
                 const char* program) {
    return runUntilQuit(app, request, seconds, err, program, {});
}

int runUntilQuit(Application& app, QuitRequest& request, double seconds, std::ostream& err,
                 const char* program, const std::function<void()>& running) {
    if (request.signal() != 0)
        return 0;
    const Application::StatsOptions& options = app.statsOptions();
    std::unique_ptr<detail::StatsRun> stats;
    if (options.table || !options.jsonFile.empty()) {
        try {
            stats = std::make_unique<detail::StatsRun>(options, err, program);
        } catch (const std::exception& e) {
            return fail(err, program, e.what());
        }
    }
    // A tree that ends by itself ends the wait as a signal would; the quit below stays on
    // this thread.
    const sigslot::scoped_connection ended =
        app.rootNode()->onStreamEnded([&request] { request.postEnd(); });
    try {
        app.run();
    } catch (const std::exception& e) {
        return fail(err, program, std::string("the pipeline did not start: ") + e.what());
    } catch (...) {
        return fail(err, program, "the pipeline did not start: unknown exception");
    }
    if (app.state() != Application::Running)
        return fail(err, program, "the pipeline did not start");
    std::string failure;
    try {
        if (stats)
            stats->begin(*app.rootNode());
        if (running)
            running();
        request.waitFor(seconds);
    } catch (const std::exception& e) {
        failure = e.what();  // and the tree goes down as after its time
    } catch (...) {
        failure = "unknown exception";
    }
    // Before anything else is written to `err`: the statistics' thread writes there too.
    if (stats)
        stats->stop();
    int status = failure.empty() ? 0 : fail(err, program, failure);
    std::string notStopped;
    try {
        app.quit();
    } catch (const std::exception& e) {
        notStopped = e.what();
    } catch (...) {
        notStopped = "unknown exception";
    }
    if (stats) {
        // The figures the run ended with, the stop included.
        stats->finish();
        if (stats->failed())
            status = 1;
    }
    if (!notStopped.empty())
        return fail(err, program, "the pipeline did not stop cleanly: " + notStopped);
    return status;
}

void writeStandardOutput(const std::string& text) {
    // A reader that went away must give EPIPE here, not end the process in silence: SIGPIPE
    // is held on this thread for the write, and one it raised is taken back afterwards.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    errno = 0;
    std::cout << text << std::flush;
    const int error = errno;
    const bool failed = !std::cout;
    if (failed) {
        // What could not be written would be tried again at exit, and raise SIGPIPE then.
        __fpurge(stdout);
        std::cout.clear();
    }
    if (sigismember(&old, SIGPIPE) == 0) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed) {
        throw std::runtime_error(std::string("cannot write to standard output: ") +
                                 (error != 0 ? std::strerror(error) : "write failed"));
    }
}

std::string startupErrorLine(const std::exception& error, const std::string& configFile) {
    const std::string what = error.what();
    if (dynamic_cast<const boost::program_options::error*>(&error) != nullptr)
        return "command line: " + what + " (see --help)";
    if (dynamic_cast<const boost::property_tree::json_parser::json_parser_error*>(&error) !=
        nullptr)
        return "config file: " + what;
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr &&
        what.rfind("bad value for --", 0) != 0)
        return "bad value in config file " + configFile + ": " + what;
    return what;
}

}  // namespace nb
