#include "nb/output.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

#include "nb/console.hpp"
#include "stats_detail.hpp"

namespace nb {

namespace {
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Stands in for a removed subscriber until the table is compacted.
void skip(const std::shared_ptr<MessageBase>&) {}

// Grows `v` geometrically ahead of one push_back, so that the push itself cannot throw.
template <typename Vector>
void makeRoomForOne(Vector& v) {
    if (v.size() == v.capacity())
        v.reserve(std::max<std::size_t>(1, 2 * v.capacity()));
}
}  // namespace

OutputBase::OutputBase() : Object(Output), alive_(std::make_shared<const bool>(true)) {}

OutputBase::~OutputBase() {
    alive_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
        if (entry.live && entry.input != nullptr)
            entry.input->eraseJoint(entry.note, this, entry.id);
    }
}

std::size_t OutputBase::subscribe(const Subscriber& fn) {
    return add(fn, nullptr);
}

std::size_t OutputBase::add(const Subscriber& fn, InputBase* input) {
    if (sendingHere())
        reentered("subscribe");
    std::size_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        makeRoomForEntry();
        makeRoomForOne(subscribers_);
        subscribers_.push_back(fn);  // a throwing copy leaves the table as it was
        id = nextId_;
        entries_.push_back(Entry{id, input, 0, true, {}});
        if (input != nullptr) {
            Entry& entry = entries_.back();
            try {
                entry.note = input->addJoint(this, id, &entry.counters);
            } catch (...) {
                entries_.pop_back();
                subscribers_.pop_back();
                throw;
            }
            subscribers_.back().target<detail::JointDelivery>()->count = &entry.counters;
        }
        ++nextId_;
        count_.store(entries_.size() - removed_, std::memory_order_release);
    }
    subscriberAdded(id);
    return id;
}

void OutputBase::makeRoomForEntry() {
    if (entries_.size() < entries_.capacity())
        return;
    // Copied, not moved by the vector itself: snapshots may read the old counters under
    // their inputs' locks until each note points at the copy; only then do they go.
    std::vector<Entry> grown;
    grown.reserve(std::max<std::size_t>(1, 2 * entries_.capacity()));
    grown.insert(grown.end(), entries_.begin(), entries_.end());
    entries_.swap(grown);
    for (std::size_t pos = 0; pos < entries_.size(); ++pos)
        relocated(pos);
}

void OutputBase::relocated(std::size_t pos) noexcept {
    Entry& entry = entries_[pos];
    if (!entry.live || entry.input == nullptr)
        return;
    entry.input->movedJoint(entry.note, &entry.counters);
    subscribers_[pos].target<detail::JointDelivery>()->count = &entry.counters;
}

void OutputBase::unsubscribe(std::size_t id) {
    if (sendingHere())
        reentered("unsubscribe");
    Subscriber removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        remove(id, removed, true);
    }
    removed = nullptr;  // whatever it holds is let go outside the lock
    subscriberRemoved(id);
}

void OutputBase::cut(std::size_t id) noexcept {
    Subscriber removed;
    if (sendingHere()) {
        // The send on this thread holds the lock and is walking the table: the entry
        // becomes a no-op in place, so that the walk skips it and stays valid.
        remove(id, removed, false);
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        remove(id, removed, true);
    }
    removed = nullptr;
    try {
        subscriberRemoved(id);
    } catch (const std::exception& e) {
        report(e);  // an end that goes cannot throw
    }
}

std::size_t OutputBase::position(std::size_t id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& entry, std::size_t key) { return entry.id < key; });
    return (it != entries_.end() && it->id == id && it->live)
               ? static_cast<std::size_t>(it - entries_.begin())
               : npos;
}

void OutputBase::remove(std::size_t id, Subscriber& removed, bool mayCompact) noexcept {
    const std::size_t pos = position(id);
    if (pos == npos)
        return;
    Entry& entry = entries_[pos];
    entry.live = false;
    if (entry.input != nullptr)
        entry.input->eraseJoint(entry.note, this, id);
    removed = std::move(subscribers_[pos]);
    subscribers_[pos] = skip;
    ++removed_;
    // Each compaction costs the table's size and follows at least a quarter as many
    // removals: amortised O(1) per removal, and a send walks at most a third more.
    if (mayCompact && removed_ * 4 >= entries_.size())
        compact();
    count_.store(entries_.size() - removed_, std::memory_order_release);
}

void OutputBase::compact() noexcept {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].live)
            continue;
        // The slot taken is a removed entry's, which nothing reads any more, or one whose
        // entry has moved on already; the note follows before the old place is reused.
        if (kept != i) {
            entries_[kept] = entries_[i];
            subscribers_[kept] = std::move(subscribers_[i]);
            relocated(kept);
        }
        ++kept;
    }
    const auto cut = static_cast<std::ptrdiff_t>(kept);
    entries_.erase(entries_.begin() + cut, entries_.end());
    subscribers_.erase(subscribers_.begin() + cut, subscribers_.end());
    removed_ = 0;
}

std::size_t OutputBase::subscriberCount() {
    return count_.load(std::memory_order_acquire);
}

void OutputBase::send(std::size_t id, const std::shared_ptr<MessageBase>& msg) {
    SendLock lock(*this);
    const std::size_t pos = position(id);
    if (pos == npos)
        throw std::out_of_range("invalid map<K, T> key");
    if (msg == nullptr || !msg->isEndOfStream())
        countSent();
    send(subscribers_[pos], msg);
}

std::vector<Joint> OutputBase::joints() const {
    std::vector<Joint> list;
    auto collect = [&] {
        for (const Entry& entry : entries_) {
            if (entry.live && entry.input != nullptr)
                list.push_back(Joint{const_cast<OutputBase*>(this), entry.input, entry.id});
        }
    };
    if (sendingHere()) {
        collect();  // the send on this thread holds the lock; the table cannot change
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        collect();
    }
    return list;
}

std::unique_ptr<detail::RateHistory>& detail::StatsAccess::history(OutputBase& output) {
    return output.history_;
}

bool OutputBase::sendingHere() const noexcept {
    return sender_.load(std::memory_order_relaxed) == detail::thisThread();
}

void OutputBase::reentered(const char* operation) const {
    const std::string path = objectPath();
    throw std::logic_error((path.empty() ? std::string("output") : "output " + path) + ": " +
                           operation + " called from inside its own send");
}

void OutputBase::send(const Subscriber& fn, const std::shared_ptr<MessageBase>& msg) {
    try {
        fn(msg);
    } catch (const std::exception& e) {
        report(e);
    }
}

void OutputBase::report(const std::exception& e) const {
    writeConsoleLine("Output " + name() + ": Exception occured: " + e.what());
}

}  // namespace nb
