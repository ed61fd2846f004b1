#include "nb/output.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace nb {

namespace {
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Position of `id` in the sorted id list, or npos.
std::size_t findId(const std::vector<std::size_t>& ids, std::size_t id) {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return (it != ids.end() && *it == id) ? static_cast<std::size_t>(it - ids.begin()) : npos;
}
}  // namespace

OutputBase::OutputBase() : Object(Output) {}

OutputBase::~OutputBase() = default;

std::size_t OutputBase::subscribe(const Subscriber& fn) {
    std::size_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        subscribers_.push_back(fn);
        try {
            ids_.push_back(id);
        } catch (...) {
            subscribers_.pop_back();  // keep both vectors the same length
            throw;
        }
        count_.store(subscribers_.size(), std::memory_order_release);
    }
    subscriberAdded(id);
    return id;
}

void OutputBase::unsubscribe(std::size_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t pos = findId(ids_, id);
        if (pos != npos) {
            ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(pos));
            subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(pos));
            count_.store(subscribers_.size(), std::memory_order_release);
        }
    }
    subscriberRemoved(id);
}

std::size_t OutputBase::subscriberCount() {
    return count_.load(std::memory_order_acquire);
}

void OutputBase::send(std::size_t id, const std::shared_ptr<MessageBase>& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t pos = findId(ids_, id);
    if (pos == npos)
        throw std::out_of_range("invalid map<K, T> key");
    send(subscribers_[pos], msg);
}

void OutputBase::send(const Subscriber& fn, const std::shared_ptr<MessageBase>& msg) {
    try {
        fn(msg);
    } catch (const std::exception& e) {
        report(e);
    }
}

void OutputBase::report(const std::exception& e) const {
    // One write for the whole line, so that reports of outputs sending on different
    // threads do not interleave; the flush makes it what std::endl would write.
    std::string line = "Output " + name() + ": Exception occured: " + e.what() + '\n';
    std::cout << line << std::flush;
}

}  // namespace nb
