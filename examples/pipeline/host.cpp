/*
 * Hands a quit signal from one thread to another and runs the tree's start, wait and stop around
 * it. A mutex guards the stored signal, and a condition variable wakes the waiter. The run turns
 * each stage's exceptions into an error line and status 1.
 */
#include "host.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "pipeline_nodes.hpp"

namespace pipeline {

void QuitRequest::post(int signal) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Zero means nothing posted: after 2 then 15, the stored signal stays 2.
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
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(seconds >= 0 && seconds <= kMaxDuration))
        throw std::invalid_argument("QuitRequest::waitFor: seconds out of range");
    std::unique_lock<std::mutex> lock(mutex_);
    const auto posted = [this] { return signal_ != 0; };
    if (seconds == 0) {
        posted_.wait(lock, posted);
    } else {
        using Clock = std::chrono::steady_clock;
        // Fixed once, so spurious wakeups do not lengthen the wait.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds));
        posted_.wait_until(lock, deadline, posted);
    }
    return signal_;
}

namespace {

int fail(std::ostream& err, const std::string& what) {
    err << kProgram << ": " << what << std::endl;
    return 1;
}

}  // namespace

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
    // Catches a start that failed without throwing.
    if (app.state() != nb::Application::Running)
        return fail(err, "the pipeline did not start");
    int status = 0;
    try {
        // With seconds = -1 this throws; status becomes 1, yet the running tree still reaches
        // quit() below.
        request.waitFor(seconds);
    } catch (const std::exception& e) {
        status = fail(err, e.what());  // and the tree goes down as after its time
    }
    try {
        app.quit();
    } catch (const std::exception& e) {
        return fail(err, std::string("the pipeline did not stop cleanly: ") + e.what());
    } catch (...) {
        return fail(err, "the pipeline did not stop cleanly: unknown exception");
    }
    return status;
}

}  // namespace pipeline
