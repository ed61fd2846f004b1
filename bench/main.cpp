// Runs every benchmark with repetitions and prints one table of medians: our figures,
// the reference rows of the same run, the ratios between them, and whether each target
// is met.
#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench.hpp"

namespace bench {
namespace {

enum class Kind { ratio, speedup, absolute, growth, limitSpeedup, heap };

// The order of the figures in the table: the dataflow first, then the utilities, the
// tree, the application host and the image nodes. A name covers its dotted sub-figures
// ("Tree.build").
constexpr const char* kFigureOrder[] = {
    "Send",       "SendInput", "Queue",  "Net",    "Pool",    "PoolHandout", "NumToStr",
    "FpsCounter", "Rodrigues", "Lookup", "Tree",   "Publish", "Config",      "CommandLine",
    "Pipeline",   "Cv",        "Python", "Record", "Playback"};

// Position of `figure` in kFigureOrder; figures not listed come after all listed ones.
std::size_t figureRank(const std::string& figure) {
    const std::size_t count = sizeof kFigureOrder / sizeof kFigureOrder[0];
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = kFigureOrder[i];
        if (figure == name || figure.rfind(name + ".", 0) == 0)
            return i;
    }
    return count;
}

// How close to the least work ours must stay for a missed bound to be explained as the
// reference's floor. The miss still counts: the note only says where the time goes.
constexpr double kFloorSlack = 1.2;

#if defined(__linux__)
cpu_set_t& startingCpuSet() {
    static cpu_set_t cpus;
    return cpus;
}
#endif

struct Target {
    std::string figure, ours, reference, args;
    double bound;
    Kind kind;
};

struct Share {
    std::string figure, part, whole;
};

// A row that ended with an error instead of a figure.
struct Failure {
    std::string figure, variant, args, message;
};

std::vector<Target>& targets() {
    static std::vector<Target> list;
    return list;
}

std::vector<Share>& shares() {
    static std::vector<Share> list;
    return list;
}

struct Row {
    std::string figure, variant, args;
    double ns = 0;
    double spread = -1;  // coefficient of variation over the repetitions, if known
    double bytes = 0;    // carried by each item, when the row says
    bool heap = false;   // `ns` holds the heap bytes per item, not a time
    // Registration order: the family is the variant, the instance its arguments.
    std::int64_t family = 0, instance = 0;
};

double toNs(double value, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return value;
        case benchmark::kMicrosecond:
            return value * 1e3;
        case benchmark::kMillisecond:
            return value * 1e6;
        case benchmark::kSecond:
            return value * 1e9;
    }
    return value;
}

std::string formatNs(double ns) {
    char buf[32];
    if (ns < 1e3)
        std::snprintf(buf, sizeof buf, "%.1f ns", ns);
    else if (ns < 1e6)
        std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    return buf;
}

std::string formatBytes(double bytes) {
    char buf[32];
    if (bytes < 1e4)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else if (bytes < 1e7)
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    return buf;
}

std::string fixed(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : "%.2f", v);
    return buf;
}

// The processor's name as Linux reports it; empty elsewhere.
std::string cpuModel() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return {};
}

// A row's figure as the table shows it: its time, or the heap it holds.
std::string formatValue(const Row& row) {
    return row.heap ? formatBytes(row.ns) : formatNs(row.ns);
}

bool isAlt(const std::string& variant) {
    return variant.rfind("alt", 0) == 0;
}

class TableReporter final : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override {
        std::ostringstream line;
        const std::string model = cpuModel();
        if (!model.empty())
            line << model << ", ";
        line << context.cpu_info.num_cpus << " CPUs at "
             << static_cast<long>(context.cpu_info.cycles_per_second / 1e6) << " MHz";
        if (context.cpu_info.scaling == benchmark::CPUInfo::ENABLED)
            line << ", frequency scaling on";
        machine_ = line.str();
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        // A benchmark's aggregates arrive together: take its spread first, of the heap
        // for a row that reports it, else of the time.
        std::map<std::string, double> spreads;
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "cv") {
                const auto heap = run.counters.find(heapPerItem);
                spreads[run.run_name.function_name + "/" + run.run_name.args] =
                    heap != run.counters.end() ? heap->second.value : run.real_accumulated_time;
            }
        }
        for (const auto& run : runs) {
            if (run.error_occurred) {
                std::cerr << "benchmark " << run.benchmark_name()
                          << " failed: " << run.error_message << "\n";
                noteFailure(run);
                continue;
            }
            bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median")
                continue;
            if (!aggregate && run.repetitions > 1)
                continue;
            auto slash = run.run_name.function_name.find('/');
            Row row;
            row.figure = run.run_name.function_name.substr(0, slash);
            row.variant =
                slash == std::string::npos ? "" : run.run_name.function_name.substr(slash + 1);
            row.args = run.run_name.args;
            row.family = static_cast<std::int64_t>(run.family_index);
            row.instance = static_cast<std::int64_t>(run.per_family_instance_index);
            row.ns = toNs(run.GetAdjustedRealTime(), run.time_unit);
            const auto spread = spreads.find(run.run_name.function_name + "/" + run.run_name.args);
            if (spread != spreads.end())
                row.spread = spread->second;
            const auto per = run.counters.find(perItem);
            if (per != run.counters.end() && per->second.value > 0)
                row.ns /= per->second.value;
            const auto heap = run.counters.find(heapPerItem);
            if (heap != run.counters.end()) {
                row.ns = heap->second.value;
                row.heap = true;
            }
            const auto bytes = run.counters.find(bytesPerItem);
            if (bytes != run.counters.end())
                row.bytes = bytes->second.value;
            if (!run.report_label.empty())
                row.args += (row.args.empty() ? "" : " ") + run.report_label;
            rows_.push_back(row);
            std::cerr << "." << std::flush;
        }
    }

    /// Prints the table; returns the number of targets not met.
    int print(std::ostream& out) const {
        std::cerr << "\n";
        out << "machine: " << machine_ << "\n";
        out << "medians of repeated runs; spread = their standard deviation / mean;\n"
               "x limit = this row's time / the limit's time; alt / this = the alternative's\n"
               "time / this row's time (above 1: faster)\n\n";
        const std::vector<Row> rows = sorted();
        std::vector<std::string> figures;
        for (const auto& row : rows) {
            if (std::find(figures.begin(), figures.end(), row.figure) == figures.end())
                figures.push_back(row.figure);
        }
        char line[256];
        const char* format = "| %-20s | %-14s | %-10s | %11s | %6s | %8s | %10s |\n";
        std::snprintf(line, sizeof line, format, "figure", "variant", "args", "median", "spread",
                      "x limit", "alt / this");
        out << line << "|" << std::string(22, '-') << "|" << std::string(16, '-') << "|"
            << std::string(12, '-') << "|" << std::string(13, '-') << "|" << std::string(8, '-')
            << "|" << std::string(10, '-') << "|" << std::string(12, '-') << "|\n";
        for (const auto& figure : figures) {
            for (const auto& row : rows) {
                if (row.figure != figure)
                    continue;
                const Row* limit = find(figure, "limit", row.args);
                const Row* alt = findAlt(figure, row.args);
                std::string ratio = limit && limit->ns > 0 ? fixed(row.ns / limit->ns) + "x" : "";
                std::string speedup =
                    alt && row.ns > 0 && !isAlt(row.variant) ? fixed(alt->ns / row.ns) + "x" : "";
                char spread[16] = "";
                if (row.spread >= 0)
                    std::snprintf(spread, sizeof spread, "%.0f%%", 100.0 * row.spread);
                std::snprintf(line, sizeof line, format, figure.c_str(), row.variant.c_str(),
                              row.args.c_str(), formatValue(row).c_str(), spread, ratio.c_str(),
                              speedup.c_str());
                out << line;
            }
        }

        bool sharesShown = false;
        for (const auto& s : shares()) {
            for (const auto& row : rows) {
                if (row.figure != s.figure || row.variant != s.part)
                    continue;
                const Row* whole = find(s.figure, s.whole, row.args);
                if (whole == nullptr || whole->ns <= 0)
                    continue;
                char pct[32];
                std::snprintf(pct, sizeof pct, "%.0f%%", 100.0 * row.ns / whole->ns);
                if (!sharesShown)
                    out << "\nshares:\n";
                sharesShown = true;
                out << "  " << s.figure << ": " << s.part << " is " << pct << " of " << s.whole
                    << "\n";
            }
        }

        bool ratesShown = false;
        for (const auto& row : rows) {
            if (row.bytes <= 0 || row.ns <= 0 || row.heap)
                continue;
            if (!ratesShown)
                out << "\nthroughput:\n";
            ratesShown = true;
            const double perSecond = 1e9 / row.ns;
            out << "  " << row.figure << "/" << row.variant
                << (row.args.empty() ? "" : " " + row.args) << ": " << rate(perSecond, "msg/s")
                << ", " << rate(perSecond * row.bytes, "B/s") << "\n";
        }

        int missed = 0, floors = 0;
        out << "\ntargets:\n";
        // In the table's order of figures; targets of one figure as declared.
        std::vector<Target> ordered = targets();
        std::stable_sort(ordered.begin(), ordered.end(), [](const Target& a, const Target& b) {
            return figureRank(a.figure) < figureRank(b.figure);
        });
        for (const auto& target : ordered) {
            if (target.kind == Kind::growth) {
                missed += printGrowth(out, target, rows) ? 0 : 1;
                continue;
            }
            // A row of ours that failed has no figure to meet the target with.
            for (const auto& failure : failures_) {
                if (failure.figure != target.figure || failure.variant != target.ours)
                    continue;
                if (!target.args.empty() && failure.args != target.args)
                    continue;
                ++missed;
                out << "  MISSED " << target.figure << "/" << target.ours
                    << (failure.args.empty() ? "" : "/" + failure.args)
                    << ": not measured: " << failure.message << "\n";
            }
            for (const auto& row : rows) {
                if (row.figure != target.figure || row.variant != target.ours)
                    continue;
                if (!target.args.empty() && row.args != target.args)
                    continue;
                const std::string name =
                    target.figure + "/" + target.ours + (row.args.empty() ? "" : "/" + row.args);
                if (target.kind == Kind::absolute || target.kind == Kind::heap) {
                    const bool heap = target.kind == Kind::heap;
                    bool met = row.ns <= target.bound && row.heap == heap;
                    missed += met ? 0 : 1;
                    out << "  " << (met ? "met    " : "MISSED ") << name << ": " << formatValue(row)
                        << " (target <= "
                        << (heap ? formatBytes(target.bound) : formatNs(target.bound)) << ")\n";
                    continue;
                }
                if (target.kind == Kind::limitSpeedup) {
                    missed += printLimitSpeedup(out, target, row, name) ? 0 : 1;
                    continue;
                }
                const Row* ref = find(target.figure, target.reference, row.args);
                if (const Failure* failed = findFailure(target.figure, target.reference, row.args);
                    ref == nullptr && failed != nullptr) {
                    ++missed;
                    out << "  MISSED " << name << ": not measured: " << target.reference
                        << " failed: " << failed->message << "\n";
                    continue;
                }
                if (ref == nullptr || row.ns <= 0 || ref->ns <= 0)
                    continue;
                const bool speedup = target.kind == Kind::speedup;
                auto value = [&](const Row& r) {
                    return speedup ? ref->ns / r.ns : r.ns / ref->ns;
                };
                auto meets = [&](double v) {
                    return speedup ? v >= target.bound : v <= target.bound;
                };
                const double v = value(row);
                bool met = meets(v);
                // When even the least work that can give the result misses the bound
                // and ours stays close to that work, the gap is the reference's own
                // floor, not ours: say so, with that row's figure beside ours. That row
                // is the figure's "floor" if it has one, else the bare limit (for
                // targets against an alternative).
                const Row* limit = find(target.figure, "floor", row.args);
                if (limit == nullptr && target.reference != "limit")
                    limit = find(target.figure, "limit", row.args);
                bool floor = !met && limit != nullptr && limit->ns > 0 && !meets(value(*limit)) &&
                             row.ns <= kFloorSlack * limit->ns;
                missed += met ? 0 : 1;
                floors += floor ? 1 : 0;
                out << "  " << (met ? "met    " : "MISSED ") << name << ": "
                    << (speedup ? fixed(v) + "x faster than " : fixed(v) + "x of ")
                    << target.reference << " (target " << (speedup ? ">= " : "<= ")
                    << fixed(target.bound) << "x";
                if (floor) {
                    out << "; at the reference's floor: " << limit->variant
                        << " itself: " << fixed(value(*limit)) << "x, ours "
                        << fixed(row.ns / limit->ns) << "x its time";
                }
                out << ")\n";
            }
        }
        out << (missed == 0 ? "all targets met" : std::to_string(missed) + " target(s) missed");
        if (floors > 0) {
            out << " (" << floors
                << " of them at the reference's floor: the least work that gives the result "
                   "misses that bound as well, and ours is within "
                << static_cast<int>(std::lround((kFloorSlack - 1) * 100)) << "% of that work)";
        }
        out << "\n";
        return missed;
    }

private:
    // Once per row: a failing benchmark fails in each of its repetitions.
    void noteFailure(const Run& run) {
        const auto slash = run.run_name.function_name.find('/');
        Failure failure;
        failure.figure = run.run_name.function_name.substr(0, slash);
        failure.variant =
            slash == std::string::npos ? "" : run.run_name.function_name.substr(slash + 1);
        failure.args = run.run_name.args;
        if (!run.report_label.empty())
            failure.args += (failure.args.empty() ? "" : " ") + run.report_label;
        failure.message = run.error_message;
        for (const auto& known : failures_) {
            if (known.figure == failure.figure && known.variant == failure.variant &&
                known.args == failure.args)
                return;
        }
        failures_.push_back(failure);
    }

    // "2.31 M msg/s", "6.12 GB/s": decimal prefixes; a unit of more than one letter
    // (and a slash) stands apart from its prefix.
    static std::string rate(double value, const std::string& unit) {
        const char* prefix = "";
        for (const char* p : {"k", "M", "G", "T"}) {
            if (value < 1000)
                break;
            value /= 1000;
            prefix = p;
        }
        char buf[48];
        const char* gap = *prefix != '\0' && unit.size() > 3 ? " " : "";
        std::snprintf(buf, sizeof buf, "%.2f %s%s%s", value, prefix, gap, unit.c_str());
        return buf;
    }

    // Ours' speed-up over the reference as a share of the limit's own; returns whether the
    // target is met. A row missing on either side leaves nothing to judge but a miss.
    bool printLimitSpeedup(std::ostream& out, const Target& target, const Row& row,
                           const std::string& name) const {
        const Row* ref = find(target.figure, target.reference, row.args);
        const Row* limit = find(target.figure, "limit", row.args);
        if (ref == nullptr || limit == nullptr || row.ns <= 0 || limit->ns <= 0) {
            out << "  MISSED " << name << ": not measured: no " << target.reference
                << " or limit row beside it\n";
            return false;
        }
        const double ours = ref->ns / row.ns;
        const double bare = ref->ns / limit->ns;
        const double share = ours / bare;
        const bool met = share >= target.bound;
        out << "  " << (met ? "met    " : "MISSED ") << name << ": " << fixed(ours)
            << "x faster than " << target.reference << ", the limit " << fixed(bare)
            << "x: " << fixed(share) << "x the limit's speed-up (target >= " << fixed(target.bound)
            << "x)\n";
        return met;
    }

    // A growth target compares the time per item of one variant's rows at its largest and
    // smallest arguments (the first and last registered); returns whether it is met.
    static bool printGrowth(std::ostream& out, const Target& target, const std::vector<Row>& rows) {
        const Row* first = nullptr;
        const Row* last = nullptr;
        for (const auto& row : rows) {
            if (row.figure != target.figure || row.variant != target.ours)
                continue;
            if (first == nullptr || row.instance < first->instance)
                first = &row;
            if (last == nullptr || row.instance > last->instance)
                last = &row;
        }
        const std::string name = target.figure + "/" + target.ours;
        if (first == nullptr)
            return true;  // not run (filtered out): nothing to judge
        if (first == last || first->ns <= 0) {
            out << "  MISSED " << name << ": growth not measured (needs two sizes)\n";
            return false;
        }
        const double growth = last->ns / first->ns;
        const bool met = growth <= target.bound;
        out << "  " << (met ? "met    " : "MISSED ") << name << ": " << fixed(growth)
            << (last->heap ? "x the heap per item from " : "x the time per item from ")
            << first->args << " to " << last->args << " (target <= " << fixed(target.bound)
            << "x)\n";
        return met;
    }

    // Runs arrive interleaved at random. The table lists the figures in the order of
    // `kFigureOrder` (others after them, in the order of registration), and each figure's
    // rows by arguments, then by variant, both in the order of registration.
    std::vector<Row> sorted() const {
        std::map<std::string, std::int64_t> first;
        for (const auto& row : rows_) {
            auto [it, fresh] = first.emplace(row.figure, row.family);
            if (!fresh)
                it->second = std::min(it->second, row.family);
        }
        std::vector<Row> rows = rows_;
        std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            return std::make_tuple(figureRank(a.figure), first[a.figure], a.instance, a.family) <
                   std::make_tuple(figureRank(b.figure), first[b.figure], b.instance, b.family);
        });
        return rows;
    }

    const Row* find(const std::string& figure, const std::string& variant,
                    const std::string& args) const {
        for (const auto& row : rows_) {
            if (row.figure == figure && row.variant == variant && row.args == args)
                return &row;
        }
        return nullptr;
    }
    const Failure* findFailure(const std::string& figure, const std::string& variant,
                               const std::string& args) const {
        for (const auto& failure : failures_) {
            if (failure.figure == figure && failure.variant == variant && failure.args == args)
                return &failure;
        }
        return nullptr;
    }
    const Row* findAlt(const std::string& figure, const std::string& args) const {
        for (const auto& row : rows_) {
            if (row.figure == figure && isAlt(row.variant) && row.args == args)
                return &row;
        }
        return nullptr;
    }

    std::string machine_;
    std::vector<Row> rows_;
    std::vector<Failure> failures_;
};

}  // namespace

bool ratioTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                 double maxRatio, const std::string& args) {
    targets().push_back({figure, ours, reference, args, maxRatio, Kind::ratio});
    return true;
}

bool speedupTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                   double minSpeedup, const std::string& args) {
    targets().push_back({figure, ours, reference, args, minSpeedup, Kind::speedup});
    return true;
}

bool absoluteTarget(const std::string& figure, const std::string& ours, double maxNs) {
    targets().push_back({figure, ours, {}, {}, maxNs, Kind::absolute});
    return true;
}

bool limitSpeedupTarget(const std::string& figure, const std::string& ours,
                        const std::string& reference, double minShare) {
    targets().push_back({figure, ours, reference, {}, minShare, Kind::limitSpeedup});
    return true;
}

bool heapTarget(const std::string& figure, const std::string& ours, double maxBytes) {
    targets().push_back({figure, ours, {}, {}, maxBytes, Kind::heap});
    return true;
}

bool growthTarget(const std::string& figure, const std::string& ours, double maxRatio) {
    targets().push_back({figure, ours, {}, {}, maxRatio, Kind::growth});
    return true;
}

bool share(const std::string& figure, const std::string& part, const std::string& whole) {
    shares().push_back({figure, part, whole});
    return true;
}

#if defined(__linux__)
const cpu_set_t& startingCpus() {
    return startingCpuSet();
}
#endif

StartingCpus::StartingCpus() = default;

StartingCpus::~StartingCpus() = default;

void StartingCpus::allow() {
#if defined(__linux__)
    sched_setaffinity(0, sizeof(cpu_set_t), &startingCpus());
#endif
}

}  // namespace bench

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(), [&](const char* a) {
            return std::strncmp(a, flag, std::strlen(flag)) == 0;
        });
    };
    // Short runs, but several of them, interleaved at random so that a slow spell of this
    // shared machine hits our rows and the reference rows alike; the median drops the
    // outliers.
    static char repetitions[] = "--benchmark_repetitions=15";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char minTime[] = "--benchmark_min_time=0.05";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!given("--benchmark_repetitions"))
        args.push_back(repetitions);
    if (!given("--benchmark_report_aggregates_only"))
        args.push_back(aggregates);
    if (!given("--benchmark_min_time"))
        args.push_back(minTime);
    if (!given("--benchmark_enable_random_interleaving"))
        args.push_back(interleave);
#if defined(__linux__)
    // Stay on the processor we started on: moving between processors mid-run (with their
    // own caches, and on a virtual machine their own share of the host) spreads the
    // repetitions far more than anything measured here.
    cpu_set_t& start = bench::startingCpuSet();
    CPU_ZERO(&start);
    sched_getaffinity(0, sizeof start, &start);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    if (cpu >= 0) {
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
#endif
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 2;
    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print(std::cout);
    std::cout << std::flush;
    benchmark::Shutdown();
    // Pools kept for the whole run write their statistics when the process ends; that
    // report is not part of the table.
    std::cout.rdbuf(nullptr);
    return 0;
}
