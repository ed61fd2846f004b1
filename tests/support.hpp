#pragma once

// Small stand-ins shared by the test programs.

#include <cxxabi.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <nb/nb.hpp>

namespace test {

/// Polls `done` every millisecond until it holds (true) or `limit` has passed (false): the
/// generous bound of a test that waits for another thread.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// An input that counts what it receives.
class Input final : public nb::InputBase {
public:
    explicit Input(std::string type = "test::Msg") : type_(std::move(type)) {}
    void receive(const std::shared_ptr<nb::MessageBase>& msg) override {
        last_ = msg;
        ++count_;
    }
    std::string messageType() const override { return type_; }
    std::string description() const override { return "test input"; }
    std::size_t messageCount() const override { return count_; }
    std::shared_ptr<nb::MessageBase> lastMessage() const override { return last_; }
    void reset() override {
        last_.reset();
        count_ = 0;
    }

private:
    std::string type_;
    std::shared_ptr<nb::MessageBase> last_;
    std::size_t count_ = 0;
};

/// An output of a fixed message type name.
class Output final : public nb::OutputBase {
public:
    explicit Output(std::string type = "test::Msg") : type_(std::move(type)) {}
    std::string messageType() const override { return type_; }

private:
    std::string type_;
};

/// A method that echoes its arguments.
class Method final : public nb::MethodBase {
public:
    std::string description() const override { return "echo"; }
    std::string signature() const override { return "std::string(std::string)"; }
    std::string invoke(const std::vector<std::string>& args) override {
        return args.empty() ? std::string() : args.front();
    }
};

inline std::unique_ptr<nb::Property<std::string>> textProperty(const std::string& value = {}) {
    return std::make_unique<nb::Property<std::string>>(value);
}

/// Records the child signals of a node as "event:name" lines, in order.
class SignalLog {
public:
    explicit SignalLog(nb::NodeBase& node) {
        watch(node.onNodeAdded(add("nodeAdded")));
        watch(node.onNodeAboutToRemove(add("nodeAboutToRemove")));
        watch(node.onNodeRemoved(add("nodeRemoved")));
        watch(node.onPropertyAdded(add("propertyAdded")));
        watch(node.onPropertyAboutToRemove(add("propertyAboutToRemove")));
        watch(node.onPropertyRemoved(add("propertyRemoved")));
        watch(node.onInputAdded(add("inputAdded")));
        watch(node.onInputAboutToRemove(add("inputAboutToRemove")));
        watch(node.onInputRemoved(add("inputRemoved")));
        watch(node.onOutputAdded(add("outputAdded")));
        watch(node.onOutputAboutToRemove(add("outputAboutToRemove")));
        watch(node.onOutputRemoved(add("outputRemoved")));
        watch(node.onMethodAdded(add("methodAdded")));
        watch(node.onMethodAboutToRemove(add("methodAboutToRemove")));
        watch(node.onMethodRemoved(add("methodRemoved")));
    }
    /// A prefix put before every line, to tell several logs apart in one shared list.
    SignalLog(nb::NodeBase& node, std::vector<std::string>& shared, std::string prefix)
        : SignalLog(node) {
        shared_ = &shared;
        prefix_ = std::move(prefix);
    }

    std::vector<std::string> events;

private:
    std::function<void(std::string)> add(std::string event) {
        return [this, event](std::string name) {
            std::string line = prefix_ + event + ":" + name;
            (shared_ ? *shared_ : events).push_back(line);
        };
    }
    void watch(sigslot::connection c) { connections_.emplace_back(std::move(c)); }

    std::vector<std::string>* shared_ = nullptr;
    std::string prefix_;
    std::vector<sigslot::scoped_connection> connections_;
};

/// Collects what is written to std::cout while it lives.
class CoutCapture {
public:
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    ~CoutCapture() { std::cout.rdbuf(old_); }
    /// Everything written since the capture began or the last `take()`.
    std::string text() const { return buffer_.str(); }
    /// Everything written since the last call.
    std::string take() {
        std::string text = buffer_.str();
        buffer_.str({});
        return text;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

/// A fresh directory under the test's temporary directory, removed with everything in it
/// (permission bits a test took away are given back first).
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::path(testing::TempDir()) / "nb_test_XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    /// The path of `name` in the directory.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    /// The directory's path.
    std::string str() const { return path_.string(); }
    /// Names of the entries, sorted: shows stray temporary files.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

/// What a `RecordingAllocator` has handed out and taken back.
struct AllocationRecord {
    std::mutex mutex;                         ///< guards everything below
    std::map<const char*, std::size_t> live;  ///< storage handed out, with its size
    std::vector<std::size_t> freedSizes;      ///< the size of every free, in order
    std::size_t sizeMismatches = 0;           ///< frees of unknown storage or another size
    std::function<void(const char*)> onFree;  ///< called under `mutex` before each free
};

/// A standard allocator that records every allocation in `Record()`, so tests see what a
/// pool frees and whether it frees it with the size it allocated.
template <typename T, AllocationRecord& (*Record)()>
struct RecordingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    template <typename U>
    struct rebind {
        using other = RecordingAllocator<U, Record>;
    };

    RecordingAllocator() = default;
    template <typename U>
    RecordingAllocator(const RecordingAllocator<U, Record>&) {}

    T* allocate(std::size_t n) {
        T* p = std::allocator<T>().allocate(n);
        AllocationRecord& record = Record();
        std::lock_guard<std::mutex> lock(record.mutex);
        record.live[reinterpret_cast<const char*>(p)] = n;
        return p;
    }
    void deallocate(T* p, std::size_t n) {
        {
            AllocationRecord& record = Record();
            std::lock_guard<std::mutex> lock(record.mutex);
            const char* key = reinterpret_cast<const char*>(p);
            if (record.onFree)
                record.onFree(key);
            auto it = record.live.find(key);
            if (it == record.live.end() || it->second != n) {
                ++record.sizeMismatches;
            } else {
                record.live.erase(it);
            }
            record.freedSizes.push_back(n);
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const RecordingAllocator&, const RecordingAllocator&) { return true; }
    friend bool operator!=(const RecordingAllocator&, const RecordingAllocator&) { return false; }
};

/// The whole content of a file ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Replaces a file's content.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

/// The dynamic type of whatever `f` throws, demangled ("nothing" when it returns).
template <typename F>
std::string thrownType(F&& f) {
    try {
        f();
    } catch (...) {
        int status = 0;
        const std::type_info* type = abi::__cxa_current_exception_type();
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        std::string result = name != nullptr ? name : type->name();
        free(name);
        return result;
    }
    return "nothing";
}

/// The message of the std::runtime_error that `f` throws, or "nothing".
template <typename F>
std::string runtimeErrorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "nothing";
}

}  // namespace test
