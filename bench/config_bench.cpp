// loadFromConfig and writeToConfig of a root with 1,000 properties against Boost's own
// read_json and write_json of the same tree to a file; and loadFromConfig of dotted keys,
// which are found below their first level, for roots of growing size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <locale>
#include <memory>
#include <string>
#include <system_error>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <nb/application.hpp>
#include <nb/node.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>

#include "bench.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

constexpr int kProperties = 1000;

const bool targets = bench::ratioTarget("Config.read", "ours", "limit", 1.3) &&
                     bench::ratioTarget("Config.write", "ours", "limit", 1.5) &&
                     bench::growthTarget("Config.readDotted", "ours", 2.0);

// A directory of its own for the run, removed at exit.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "nubelo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    bool ok() const { return !path_.empty(); }

private:
    fs::path path_;
};

const TempDir& dir() {
    static const TempDir instance;
    return instance;
}

// A root with properties of the usual kinds; texts with a '/' take the writer's escape.
std::unique_ptr<nb::NodeBase> root() {
    auto node = std::make_unique<nb::NodeBase>();
    for (int i = 0; i < kProperties; ++i) {
        const std::string key = "p" + nb::numToStr(i, 4);
        switch (i % 4) {
            case 0:
                node->addProperty(key, std::make_unique<nb::Property<int>>(i * 37, "a count"));
                break;
            case 1:
                node->addProperty(key, std::make_unique<nb::Property<double>>(i * 0.25, "a gain"));
                break;
            case 2:
                node->addProperty(key, std::make_unique<nb::Property<bool>>(i % 3 == 0, "a flag"));
                break;
            default:
                node->addProperty(key, std::make_unique<nb::Property<std::string>>(
                                           "data/camera/" + std::to_string(i) + ".png", "a path"));
        }
    }
    return node;
}

// The application writes its file when it is constructed, as the file is missing.
std::unique_ptr<nb::Application> application(const std::string& path) {
    bench::QuietCout quiet;
    std::error_code ec;
    fs::remove(path, ec);
    return std::make_unique<nb::Application>(0, nullptr, root(), path);
}

// The file that the application writes, for the reference rows.
void writeFile(const std::string& path) {
    auto app = application(path);
    bench::QuietCout quiet;
    app.reset();
}

void oursRead(benchmark::State& state) {
    const std::string path = dir().file("read.json");
    auto app = application(path);
    bench::QuietCout quiet;  // progress lines, and the state lines of the destructor
    for (auto _ : state)
        app->loadFromConfig();
    app.reset();
}

void limitRead(benchmark::State& state) {
    const std::string path = dir().file("read.json");
    writeFile(path);  // the same file as ours reads
    for (auto _ : state) {
        pt::ptree tree;
        pt::read_json(path, tree, std::locale());
        benchmark::DoNotOptimize(tree);
    }
}

void oursWrite(benchmark::State& state) {
    const std::string path = dir().file("write.json");
    auto app = application(path);
    bench::QuietCout quiet;  // progress lines, and the state lines of the destructor
    for (auto _ : state)
        app->writeToConfig();
    app.reset();
}

void limitWrite(benchmark::State& state) {
    const std::string path = dir().file("write-limit.json");
    writeFile(path);
    pt::ptree tree;
    pt::read_json(path, tree, std::locale());
    for (auto _ : state)
        pt::write_json(path, tree, std::locale(), true);
}

// The least a writer through Boost.PropertyTree does beyond the reference row: take every
// property's text and append it to a fresh tree (no search, no temporary tree), then
// write_json in place (no temporary file).
void floorWrite(benchmark::State& state) {
    const std::string path = dir().file("write-floor.json");
    auto node = root();
    const pt::ptree leaf;
    for (auto _ : state) {
        pt::ptree tree;
        for (const auto& [key, property] : node->properties())
            tree.push_back(pt::ptree::value_type(key, leaf))->second.data() =
                property->valueBase()->toString();
        pt::write_json(path, tree, std::locale(), true);
    }
}

// `state.range(0)` text properties with dotted keys, ten to a group ("g00012.p3"), so that
// each is found nested, not as a top-level member. Time per property.
void oursReadDotted(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    auto node = std::make_unique<nb::NodeBase>();
    for (int i = 0; i < size; ++i) {
        node->addProperty(
            "g" + nb::numToStr(i / 10, 5) + ".p" + std::to_string(i % 10),
            std::make_unique<nb::Property<std::string>>("value " + std::to_string(i)));
    }
    const std::string path = dir().file("dotted.json");
    std::unique_ptr<nb::Application> app;
    {
        bench::QuietCout quiet;
        std::error_code ec;
        fs::remove(path, ec);
        app = std::make_unique<nb::Application>(0, nullptr, std::move(node), path);
    }
    bench::QuietCout quiet;
    for (auto _ : state)
        app->loadFromConfig();
    state.counters[bench::perItem] = size;
    state.SetLabel("per property");
    app.reset();
}

void checkDir(benchmark::State& state, void (*run)(benchmark::State&)) {
    if (!dir().ok()) {
        state.SkipWithError("cannot create a temporary directory");
        return;
    }
    run(state);
}

BENCHMARK_CAPTURE(checkDir, ours, oursRead)->Name("Config.read/ours");
BENCHMARK_CAPTURE(checkDir, limit, limitRead)->Name("Config.read/limit");
BENCHMARK_CAPTURE(checkDir, ours, oursWrite)->Name("Config.write/ours");
BENCHMARK_CAPTURE(checkDir, limit, limitWrite)->Name("Config.write/limit");
BENCHMARK_CAPTURE(checkDir, floor, floorWrite)->Name("Config.write/floor");
BENCHMARK_CAPTURE(checkDir, ours, oursReadDotted)
    ->Name("Config.readDotted/ours")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000);

}  // namespace
