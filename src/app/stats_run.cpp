/*
 * Shows a run's statistics while it lasts and once more at its end. `begin` takes a baseline and
 * starts a thread that calls `show` at each deadline; `stop` sets the flag under the mutex and
 * joins, after which `finish` may call `show` from its own thread. That order matters, because
 * `show` uses the streams and `failed_` without a lock.
 */
#include "stats_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "nb/stats.hpp"

namespace nb::detail {

StatsRun::StatsRun(const Application::StatsOptions& options, std::ostream& err, std::string program)
    : options_(options),
      err_(err),
      program_(std::move(program)),
      interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(options.intervalSeconds))) {
    // A tiny interval truncates to zero (1e-10 s gives 0 ns); at least 1 ns keeps the deadline
    // moving forward.
    if (interval_.count() <= 0)
        interval_ = std::chrono::nanoseconds(1);
    if (!options_.jsonFile.empty()) {
        errno = 0;
        json_.open(options_.jsonFile, std::ios::app);
        if (!json_) {
            throw std::runtime_error("cannot open " + options_.jsonFile + " for --stats-json: " +
                                     (errno != 0 ? std::strerror(errno) : "open failed"));
        }
    }
}

StatsRun::~StatsRun() {
    stop();
}

void StatsRun::begin(const NodeBase& root) {
    root_ = &root;
    begun_ = std::chrono::steady_clock::now();
    collectStats(root, window());
    // Deadlines step from `begun_`, not from the end of a snapshot: with 10 s, one finished at 12
    // s is followed at 20 s, but one finished at 23 s is followed at once.
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        auto next = begun_ + interval_;
        while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
            // Unlocked while showing, so `stop` can set the flag meanwhile; the next wait sees it
            // and ends the loop.
            lock.unlock();
            show(false);
            lock.lock();
            // A snapshot that took longer than the interval delays the next, never doubles it.
            next = std::max(next + interval_, std::chrono::steady_clock::now());
        }
    });
}

void StatsRun::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void StatsRun::finish() {
    if (root_ != nullptr)
        show(true);
}

void StatsRun::show(bool last) {
    const Stats stats = collectStats(*root_, window());
    if (options_.table) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
        char after[32];
        std::snprintf(after, sizeof after, "%.1f", seconds);
        std::ostringstream text;
        text << program_ << ": " << (last ? "final stats" : "stats") << " after " << after
             << " s\n";
        writeStatsTable(text, stats);
        err_ << text.str() << std::flush;
    }
    if (json_.is_open() && !failed_) {
        errno = 0;
        writeStatsJson(json_, stats);
        json_.flush();
        if (!json_) {
            failed_ = true;
            err_ << program_ << ": cannot write " << options_.jsonFile << ": "
                 << (errno != 0 ? std::strerror(errno) : "write failed") << std::endl;
        }
    }
}

}  // namespace nb::detail
