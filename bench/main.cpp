// Runs every benchmark with repetitions and prints one table of medians: our figures,
// the reference rows of the same run, the ratios between them, and whether each target
// is met.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench.hpp"

namespace bench {
namespace {

struct Target {
    std::string figure, ours, reference;
    double bound;
    bool speedup;  // reference / ours >= bound, else ours / reference <= bound
};

std::vector<Target>& targets() {
    static std::vector<Target> list;
    return list;
}

struct Row {
    std::string figure, variant, args;
    double ns = 0;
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

class TableReporter final : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override {
        std::ostringstream line;
        line << context.cpu_info.num_cpus << " CPUs at "
             << static_cast<long>(context.cpu_info.cycles_per_second / 1e6) << " MHz";
        if (context.cpu_info.scaling == benchmark::CPUInfo::ENABLED)
            line << ", frequency scaling on";
        machine_ = line.str();
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) {
                std::cerr << "benchmark " << run.benchmark_name()
                          << " failed: " << run.error_message << "\n";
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
            row.ns = toNs(run.GetAdjustedRealTime(), run.time_unit);
            rows_.push_back(row);
            std::cerr << "." << std::flush;
        }
    }

    /// Prints the table; returns the number of targets not met.
    int print(std::ostream& out) const {
        std::cerr << "\n";
        out << "machine: " << machine_ << "\n";
        out << "medians of repeated runs; ratios against the rows measured in the same run\n\n";
        std::vector<std::string> figures;
        for (const auto& row : rows_) {
            if (std::find(figures.begin(), figures.end(), row.figure) == figures.end()) {
                figures.push_back(row.figure);
            }
        }
        char line[256];
        std::snprintf(line, sizeof line, "| %-12s | %-22s | %-10s | %12s | %9s |\n", "figure",
                      "variant", "args", "median", "x limit");
        out << line << "|" << std::string(14, '-') << "|" << std::string(24, '-') << "|"
            << std::string(12, '-') << "|" << std::string(14, '-') << "|" << std::string(11, '-')
            << "|\n";
        for (const auto& figure : figures) {
            for (const auto& row : rows_) {
                if (row.figure != figure)
                    continue;
                const Row* limit = find(figure, "limit", row.args);
                std::string ratio = limit && limit->ns > 0 ? fixed(row.ns / limit->ns) + "x" : "";
                std::snprintf(line, sizeof line, "| %-12s | %-22s | %-10s | %12s | %9s |\n",
                              figure.c_str(), row.variant.c_str(), row.args.c_str(),
                              formatNs(row.ns).c_str(), ratio.c_str());
                out << line;
            }
        }
        int missed = 0;
        out << "\ntargets:\n";
        for (const auto& target : targets()) {
            for (const auto& row : rows_) {
                if (row.figure != target.figure || row.variant != target.ours)
                    continue;
                const Row* ref = find(target.figure, target.reference, row.args);
                if (ref == nullptr || row.ns <= 0 || ref->ns <= 0)
                    continue;
                double value = target.speedup ? ref->ns / row.ns : row.ns / ref->ns;
                bool met = target.speedup ? value >= target.bound : value <= target.bound;
                missed += met ? 0 : 1;
                out << "  " << (met ? "met    " : "MISSED ") << target.figure << "/" << target.ours
                    << (row.args.empty() ? "" : "/" + row.args) << ": "
                    << (target.speedup ? fixed(value) + "x faster than " : fixed(value) + "x of ")
                    << target.reference << " (target " << (target.speedup ? ">= " : "<= ")
                    << fixed(target.bound) << (target.speedup ? "x faster)" : "x)") << "\n";
            }
        }
        out << (missed == 0 ? "all targets met\n" : std::to_string(missed) + " target(s) missed\n");
        return missed;
    }

private:
    static std::string fixed(double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : "%.2f", v);
        return buf;
    }
    const Row* find(const std::string& figure, const std::string& variant,
                    const std::string& args) const {
        for (const auto& row : rows_) {
            if (row.figure == figure && row.variant == variant && row.args == args)
                return &row;
        }
        return nullptr;
    }

    std::string machine_;
    std::vector<Row> rows_;
};

}  // namespace

bool ratioTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                 double maxRatio) {
    targets().push_back({figure, ours, reference, maxRatio, false});
    return true;
}

bool speedupTarget(const std::string& figure, const std::string& ours, const std::string& reference,
                   double minSpeedup) {
    targets().push_back({figure, ours, reference, minSpeedup, true});
    return true;
}

}  // namespace bench

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* flag) {
        return std::any_of(args.begin(), args.end(), [&](const char* a) {
            return std::strncmp(a, flag, std::strlen(flag)) == 0;
        });
    };
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!given("--benchmark_repetitions"))
        args.push_back(repetitions);
    if (!given("--benchmark_report_aggregates_only"))
        args.push_back(aggregates);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 2;
    bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print(std::cout);
    benchmark::Shutdown();
    return 0;
}
