#include "nb/application.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "command_line.hpp"
#include "json_file.hpp"
#include "nb/console.hpp"
#include "nb/filesystem.hpp"
#include "nb/property_link.hpp"
#include "nb/queue.hpp"
#include "nb/stats.hpp"
#include "nb/typed.hpp"

namespace nb {

namespace po = boost::program_options;
namespace pt = boost::property_tree;

namespace {

const char* stateName(Application::State state) {
    switch (state) {
        case Application::Uninitialized:
            return "uninitialized";
        case Application::Initializing:
            return "initializing";
        case Application::Starting:
            return "starting";
        case Application::Running:
            return "running";
        case Application::Stopping:
            return "stopping";
        case Application::Deinitializing:
        case Application::Quit:
            return "deinitializing";
        case Application::Error:
            return "error";
    }
    throw std::logic_error("Unknown application state type");
}

// The value holder behind the "config" option: its text is the application's config
// file path, so setting it chooses the file that is read or written.
class ConfigValue final : public BasicValue {
public:
    explicit ConfigValue(std::string& path) : path_(path) {}

    std::string typeName() const override { return TypeName<std::string>::name(); }
    // A detached copy: a clone must not write through to the application.
    std::unique_ptr<ValueBase> clone() const override {
        return std::make_unique<Value<std::string>>(path_);
    }
    void assign(const ValueBase& other) override {
        if (other.typeName() != typeName()) {
            throw std::invalid_argument("cannot assign a " + other.typeName() + " value to a " +
                                        typeName() + " value");
        }
        fromString(other.toString());
    }
    std::string toString() const override { return path_; }
    void fromString(const std::string& text) override {
        notifyAboutToChange();
        path_ = text;
        notifyChanged();
    }

private:
    std::string& path_;
};

class ConfigProperty final : public PropertyBase {
public:
    explicit ConfigProperty(std::string& path) : default_(path), value_(path) { setName("config"); }

    ValueBase* valueBase() const override { return const_cast<ConfigValue*>(&value_); }
    ValueBase* valueBase() override { return &value_; }
    std::string typeName() const override { return value_.typeName(); }
    std::string description() const override { return "path of the JSON configuration file"; }
    std::string defaultValue() const override { return default_; }
    void resetToDefault() override { value_.fromString(default_); }

private:
    std::string default_;
    ConfigValue value_;
};

// True for a property whose descriptor says read-only: a counter, or a link that leads to
// one. Such a value is no setting, so the config file neither holds nor sets it.
bool isReadOnly(const PropertyBase* property) {
    return property->readOnly();
}

// One setting of the config file: a property and the keys that reach its value, the first
// of which the writer uses.
struct Setting {
    // Mostly one key: held in place, without an allocation of its own.
    boost::container::small_vector<std::string, 1> keys;
    PropertyBase* property;
    bool readOnly;
};

// What the config file holds for `scope`: the root's properties one by one in key order,
// or every property of the tree in the command line's order with the paths that reach
// one value holder gathered into one setting.
std::vector<Setting> settingsOf(NodeBase& root, Application::ConfigScope scope) {
    std::vector<Setting> settings;
    if (scope == Application::ConfigScope::Root) {
        settings.reserve(root.properties().size());
        for (auto& [key, property] : root.properties())
            settings.push_back({{key}, property.get(), isReadOnly(property.get())});
        return settings;
    }
    std::unordered_map<const ValueBase*, std::size_t> byHolder;
    for (auto& [path, property] : detail::propertiesByPath(root)) {
        const auto [at, fresh] = byHolder.emplace(property->valueBase(), settings.size());
        if (fresh)
            settings.push_back({{std::move(path)}, property, isReadOnly(property)});
        else
            settings[at->second].keys.push_back(std::move(path));
    }
    return settings;
}

// The member of `tree` that the key names: the top-level member of the whole key, else,
// for a dotted key, the member where the writer nests it.
class MemberLookup {
public:
    // `sorted`: the keys come in ascending order, so the top-level members are walked once
    // beside them (a merge) instead of searched for each key.
    MemberLookup(const pt::ptree& tree, bool sorted)
        : tree_(tree), sorted_(sorted), member_(tree.ordered_begin()) {}

    const pt::ptree* find(const std::string& key) {
        const auto end = tree_.not_found();
        // Of members with equal names the first in the file comes first, the one find()
        // gives.
        auto member = end;
        if (sorted_) {
            while (member_ != end && member_->first < key)
                ++member_;
            member = member_;
        } else {
            member = tree_.find(key);
        }
        if (member != end && member->first == key)
            return &member->second;
        if (key.find('.') != std::string::npos && key.front() != '.' && key.back() != '.' &&
            key.find("..") == std::string::npos) {
            // One search per level, each logarithmic.
            const auto nested = tree_.get_child_optional(pt::ptree::path_type(key, '.'));
            if (nested)
                return &*nested;
        }
        return nullptr;
    }

private:
    const pt::ptree& tree_;
    bool sorted_;
    pt::ptree::const_assoc_iterator member_;
};

// The keys of every setting, gathered only when a member that no setting read needs them
// (a file that the application wrote has none).
class KnownKeys {
public:
    explicit KnownKeys(const std::vector<Setting>& settings) : settings_(settings) {}

    bool contains(const std::string& path) {
        if (!built_) {
            for (const Setting& setting : settings_)
                keys_.insert(setting.keys.begin(), setting.keys.end());
            built_ = true;
        }
        return keys_.count(path) != 0;
    }

private:
    const std::vector<Setting>& settings_;
    std::unordered_set<std::string_view> keys_;
    bool built_ = false;
};

// Prints one line for each member of `node` (by its dotted path) that no setting read and
// whose path names no property: a misspelt key would otherwise be dropped without a word.
// An object is looked into; anything else (a value, an array) is one member. `read` is
// sorted.
void reportUnknown(const pt::ptree& node, const std::string& prefix,
                   const std::vector<const pt::ptree*>& read, KnownKeys& keys,
                   std::unordered_set<std::string>& reported, const std::string& file) {
    for (const auto& [name, member] : node) {
        bool object = !member.empty();
        for (const auto& child : member) {
            if (child.first.empty()) {
                object = false;  // an array
                break;
            }
        }
        // A member that a setting read needs no path: the common case costs no string.
        if (!object &&
            std::binary_search(read.begin(), read.end(), &member, std::less<const pt::ptree*>()))
            continue;
        const std::string path = prefix.empty() ? name : prefix + "." + name;
        if (object)
            reportUnknown(member, path, read, keys, reported, file);
        else if (!keys.contains(path) && reported.insert(path).second)
            writeConsoleLine("config file " + file + ": no property " + path);
    }
}

// "--stats" and "--stats-json" as `options`; "bad value for --NAME: ..." for a value
// they cannot take.
void readStatsOptions(const po::variables_map& values, Application::StatsOptions& options) {
    if (values.count("stats") != 0) {
        const std::string& text = values["stats"].as<std::string>();
        std::size_t used = 0;
        double seconds = 0;
        try {
            seconds = std::stod(text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (text.empty() || used != text.size() ||
            !(seconds > 0 && seconds <= QuitRequest::kMaxSeconds)) {
            throw std::invalid_argument("bad value for --stats: \"" + text +
                                        "\" (seconds between tables, more than 0 and at most "
                                        "1000000)");
        }
        options.table = true;
        options.intervalSeconds = seconds;
    }
    if (values.count("stats-json") != 0) {
        const std::string& file = values["stats-json"].as<std::string>();
        if (file.empty())
            throw std::invalid_argument("bad value for --stats-json: \"\" (a file name)");
        options.jsonFile = file;
    }
}

}  // namespace

// The right to drive the tree. run(), quit() and the destructor each hold it for their
// whole sequence, so two lifecycle calls never run on the tree at once and the
// destructor never tears down a tree that another thread is still stopping. A call from
// the thread that already holds it (a lifecycle callback calling back) neither waits for
// itself nor gives the turn back.
class Application::Turn {
public:
    enum Caller { ByRun, ByQuit, ByDestructor };

    Turn(Application& app, Caller caller) : app_(app) {
        std::unique_lock<std::mutex> lock(app_.mutex_);
        const std::thread::id self = std::this_thread::get_id();
        // Stopping a tree that is still starting would fail half-way: a quit() during
        // start-up is left for run() to carry out once the tree is up. Not waiting also
        // keeps a start callback that calls quit(), or waits for it, from deadlocking.
        const auto handOver = [&] {
            if (caller != ByQuit || !app_.starting_)
                return false;
            app_.quitRequested_ = true;
            handedOver_ = true;
            return true;
        };
        if (handOver() || (app_.busy_ && app_.driver_ == self))
            return;
        app_.turnFree_.wait(lock,
                            [&] { return !app_.busy_ || (caller == ByQuit && app_.starting_); });
        if (handOver())
            return;
        app_.busy_ = true;
        app_.driver_ = self;
        app_.starting_ = caller == ByRun;
        app_.quitRequested_ = false;
        owned_ = true;
        if (caller == ByRun)
            app_.turnFree_.notify_all();  // a waiting quit() can now hand itself over
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        if (!owned_)
            return;
        std::lock_guard<std::mutex> lock(app_.mutex_);
        app_.busy_ = false;
        app_.driver_ = std::thread::id();
        app_.starting_ = false;
        // Under the mutex: once it is released, a destructor waiting for the turn may
        // destroy the condition.
        app_.turnFree_.notify_all();
    }

    /// True when a quit() was left for the run() in progress instead of taking the turn.
    bool handedOver() const { return handedOver_; }

    /// Ends run()'s start-up; true when a quit() arrived meanwhile.
    bool endStart() {
        if (!owned_)
            return false;
        std::lock_guard<std::mutex> lock(app_.mutex_);
        app_.starting_ = false;
        return std::exchange(app_.quitRequested_, false);
    }

private:
    Application& app_;
    bool owned_ = false;
    bool handedOver_ = false;
};

// state() reads the state from any thread without a lock.
static_assert(std::atomic<Application::State>::is_always_lock_free);

Application::Application(int argc, const char* const* argv, std::unique_ptr<NodeBase> root,
                         std::string configFile)
    : Application(argc, argv, std::move(root), std::move(configFile), ConfigScope::Root) {}

Application::Application(int argc, const char* const* argv, std::unique_ptr<NodeBase> root,
                         std::string configFile, ConfigScope scope)
    : argc_(argc),
      argv_(argv),
      state_(Uninitialized),
      root_(std::move(root)),
      configFile_(std::move(configFile)),
      configScope_(scope) {
    if (root_ == nullptr)
        throw std::invalid_argument("Application needs a root node");
    configProperty_ = std::make_unique<ConfigProperty>(configFile_);
    // Only noted here: the tree is stopped by whoever waits, never from the thread that
    // finished last (a queue's thread cannot join itself).
    endConnection_ = root_->onStreamEnded([this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        stateChanged_.notify_all();
    });
    loadProperties();
}

Application::~Application() {
    const Turn turn(*this, Turn::ByDestructor);
    // The tree refuses to stop unless it is Running or Idle, which is the normal case
    // after quit() or a failed start; only a live tree is taken down here.
    const auto live = [this] {
        const NodeBase::State s = root_->state();
        return s == NodeBase::Running || s == NodeBase::Idle;
    };
    const auto contain = [](auto&& step) {
        try {
            step();
        } catch (...) {
            // A destructor has nowhere to report to; the rest of the shutdown still runs.
        }
    };
    contain([&] { setState(Stopping); });
    contain([&] {
        if (live())
            root_->stop();
    });
    contain([&] { setState(Deinitializing); });
    contain([&] {
        if (live())
            root_->deinit();
    });
    contain([&] { setState(Uninitialized); });
    contain([&] { setState(Quit); });
}

void Application::run() {
    Turn turn(*this, Turn::ByRun);
    bool started = false;
    try {
        started = start();
    } catch (...) {
        turn.endStart();
        setState(Error);
        throw;
    }
    // A quit() during start-up was held until now; after a failed start the Error state
    // has already ended every wait.
    if (turn.endStart() && started)
        shutDown();
}

void Application::quit() {
    const Turn turn(*this, Turn::ByQuit);
    if (!turn.handedOver())
        shutDown();
}

void Application::waitUntilQuit() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stateChanged_.wait(lock, [this] {
            const State s = state_.load();
            return (ended_ && s == Running) || (s != Starting && s != Running && s != Stopping);
        });
        if (!(ended_ && state_.load() == Running))
            return;
    }
    const Turn turn(*this, Turn::ByQuit);
    // Another thread may have quit meanwhile; then there is nothing left to do.
    if (!turn.handedOver() && state_.load() == Running)
        shutDown();
}

bool Application::streamEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::string Application::configFile() const {
    return configFile_;
}

void Application::setConfigFile(const std::string& path) {
    configFile_ = path;
}

void Application::setStatsOptions(const StatsOptions& options) {
    if (!(options.intervalSeconds > 0 && options.intervalSeconds <= QuitRequest::kMaxSeconds))
        throw std::invalid_argument("statistics interval out of range");
    stats_ = options;
}

bool Application::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = false;
    }
    setState(Initializing);
    if (root_->init()) {
        setState(Starting);
        if (root_->start()) {
            setState(Running);
            return true;
        }
    }
    setState(Error);
    return false;
}

void Application::stop() {
    setState(Stopping);
    root_->stop();
    setState(Deinitializing);
    root_->deinit();
    setState(Uninitialized);
}

void Application::shutDown() {
    try {
        stop();
        setState(Quit);
    } catch (...) {
        // The state must leave Stopping, or a waiter would wait for ever.
        setState(Error);
        throw;
    }
}

void Application::setState(State state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const State old = state_.exchange(state);
        writeConsoleLine(std::string("State changed: ") + stateName(old) + " -> " +
                         stateName(state));
    }
    stateChanged_.notify_all();
}

void Application::loadProperties() {
    writeConsoleLine("load properties");

    const detail::CommandLine commandLine(*root_);
    // A missing command line reads as one without arguments.
    const bool haveArguments = argc_ > 0 && argv_ != nullptr;
    const po::variables_map values =
        commandLine.parse(haveArguments ? argc_ : 0, haveArguments ? argv_ : nullptr);

    if (values.count("help") != 0) {
        commandLine.printHelp(std::cout);
        std::cout << std::endl;
        std::exit(0);
    }
    if (values.count("config") != 0)
        configProperty_->valueBase()->fromString(values["config"].as<std::string>());
    // Before the file is read or written: a refused value stops everything and touches
    // nothing.
    commandLine.check(values);
    readStatsOptions(values, stats_);
    if (values.count("latency") != 0)
        setLatencyTracing(*root_, true);

    const std::string path = configFile_;
    if (!path.empty()) {
        if (filesystem::isFile(path)) {
            loadFromConfig();
        } else {
            writeConsoleLine("config file not found");
            writeToConfig();
        }
    }

    // After the file, so that the command line has the last word.
    commandLine.apply(values);
}

void Application::loadFromConfig() {
    const std::string path = configFile_;
    writeConsoleLine("loading config file " + path + "...");

    const pt::ptree tree = detail::readJsonFile(path);
    const std::vector<Setting> settings = settingsOf(*root_, configScope_);
    // The root's keys come in ascending order, one per setting.
    MemberLookup lookup(tree, configScope_ == ConfigScope::Root);
    // The members that settings read: one allocation, sorted once below.
    std::vector<const pt::ptree*> read;
    read.reserve(settings.size());
    // Every value is converted and checked first and stored only once all of them are, so
    // that a refused one changes nothing.
    struct Found {
        const std::string* key;
        std::function<void()> store;
    };
    std::vector<Found> values;
    values.reserve(settings.size());
    for (const Setting& setting : settings) {
        const pt::ptree* found = nullptr;
        const std::string* foundKey = nullptr;
        for (const std::string& key : setting.keys) {
            found = lookup.find(key);
            if (found != nullptr) {
                foundKey = &key;
                break;
            }
        }
        if (found == nullptr) {
            // A counter is never written, so its absence is no news.
            if (!setting.readOnly) {
                writeConsoleLine("failed to read property \"" + setting.keys.front() +
                                 "\" from config file");
            }
            continue;
        }
        read.push_back(found);
        if (setting.readOnly)
            continue;  // earlier versions wrote counters: a file of theirs still loads
        try {
            values.push_back({foundKey, setting.property->valueBase()->prepare(found->data())});
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("property \"" + *foundKey + "\": " + e.what());
        }
    }
    for (const Found& value : values) {
        try {
            value.store();
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("property \"" + *value.key + "\": " + e.what());
        }
    }

    std::sort(read.begin(), read.end(), std::less<const pt::ptree*>());
    KnownKeys keys(settings);
    std::unordered_set<std::string> reported;
    reportUnknown(tree, std::string(), read, keys, reported, path);
}

void Application::writeToConfig() {
    const std::string path = configFile_;
    writeConsoleLine("writing config file " + path + "...");

    pt::ptree tree;
    const pt::ptree leaf;
    // Several settings of one path (different values that the command line sets together)
    // are one member: the first one's.
    std::unordered_set<std::string_view> written;
    const bool wholeTree = configScope_ == ConfigScope::Tree;
    for (const Setting& setting : settingsOf(*root_, configScope_)) {
        if (setting.readOnly)
            continue;
        const std::string& key = setting.keys.front();
        if (wholeTree && !written.insert(key).second)
            continue;
        std::string text = setting.property->valueBase()->toString();
        if (!wholeTree && !key.empty() && key.find('.') == std::string::npos) {
            // Keys come in ascending order and a dotted key sorts after its first level,
            // so no member of this name exists yet: appending it is what put() does,
            // without put()'s two searches and temporary trees. (The empty key is the
            // root itself for put(), so it takes the general path.)
            tree.push_back(pt::ptree::value_type(key, leaf))->second.data() = std::move(text);
        } else {
            // A dotted key with an empty level (".", "a.", ".a", "a..b") names no JSON member;
            // put() would assert on it. It cannot be written, like any other tree that JSON
            // cannot represent, and the file stays as it was.
            if (!key.empty() &&
                (key.front() == '.' || key.back() == '.' || key.find("..") != std::string::npos)) {
                throw pt::json_parser_error(
                    "ptree contains data that cannot be represented in JSON format", path, 0);
            }
            tree.put(pt::ptree::path_type(key, '.'), text);
        }
    }
    detail::writeJsonFile(path, tree);
}

}  // namespace nb
