#include "nb/output.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace nb {

namespace {
// The table is sorted by id (ids only grow and are appended), so a binary search finds one.
template <typename Table>
auto findId(Table& table, std::size_t id) {
    auto it =
        std::lower_bound(table.begin(), table.end(), id,
                         [](const auto& entry, std::size_t key) { return entry.first < key; });
    return (it != table.end() && it->first == id) ? it : table.end();
}
}  // namespace

OutputBase::OutputBase() : Object(Output) {}

OutputBase::~OutputBase() = default;

std::size_t OutputBase::subscribe(const Subscriber& fn) {
    std::size_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextId_++;
        subscribers_.emplace_back(id, fn);
        count_.store(subscribers_.size(), std::memory_order_release);
    }
    subscriberAdded(id);
    return id;
}

void OutputBase::unsubscribe(std::size_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = findId(subscribers_, id);
        if (it != subscribers_.end()) {
            subscribers_.erase(it);
            count_.store(subscribers_.size(), std::memory_order_release);
        }
    }
    subscriberRemoved(id);
}

std::size_t OutputBase::subscriberCount() {
    return count_.load(std::memory_order_acquire);
}

void OutputBase::send(const std::shared_ptr<MessageBase>& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : subscribers_)
        send(entry.second, msg);
}

void OutputBase::send(std::size_t id, const std::shared_ptr<MessageBase>& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = findId(subscribers_, id);
    if (it == subscribers_.end())
        throw std::out_of_range("invalid map<K, T> key");
    send(it->second, msg);
}

void OutputBase::send(const Subscriber& fn, const std::shared_ptr<MessageBase>& msg) {
    try {
        fn(msg);
    } catch (const std::exception& e) {
        std::cout << "Output " << name() << ": Exception occured: " << e.what() << std::endl;
    }
}

}  // namespace nb
