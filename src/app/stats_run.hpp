#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "nb/application.hpp"

namespace nb::detail {

/// The statistics of one run as a host shows them: a snapshot every interval on a thread of
/// its own, and a last one on the caller's thread once the tree has stopped, each as a table
/// on the run's error stream and as a line of the JSON file, as the options ask.
class NB_API StatsRun {
public:
    /// Opens the JSON file for appending, when the options name one; throws
    /// `std::runtime_error` "cannot open FILE for --stats-json: REASON" when it cannot.
    StatsRun(const Application::StatsOptions& options, std::ostream& err, std::string program);
    StatsRun(const StatsRun&) = delete;
    StatsRun& operator=(const StatsRun&) = delete;
    /// Ends the thread, as `stop`.
    ~StatsRun();

    /// Takes the snapshot that later rates start from and starts the thread, which shows a
    /// snapshot of `root` every interval until `stop`. `root` must outlive this object.
    void begin(const NodeBase& root);
    /// Wakes the thread and joins it: it ends at once unless it is showing a snapshot.
    void stop();
    /// Shows the last snapshot on the calling thread (after `stop`).
    void finish();
    /// Whether a line could not be written to the JSON file (said once on the error stream).
    bool failed() const { return failed_; }

private:
    void show(bool last);
    // Short of the interval: a snapshot a little less than an interval after the one before
    // still takes its rates from that one.
    std::chrono::nanoseconds window() const { return interval_ * 3 / 4; }

    Application::StatsOptions options_;
    std::ostream& err_;
    std::string program_;
    std::ofstream json_;
    const NodeBase* root_ = nullptr;
    std::chrono::steady_clock::time_point begun_;
    std::chrono::nanoseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool failed_ = false;  // written by whichever thread shows, never two at once
    std::thread thread_;
};

}  // namespace nb::detail
