#include "nb/queue.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace nb {

template <>
std::string toString<QueuePolicy>(const QueuePolicy& value) {
    switch (value) {
        case QueuePolicy::Block:
            return "block";
        case QueuePolicy::DropOldest:
            return "drop-oldest";
        case QueuePolicy::DropNewest:
            return "drop-newest";
    }
    throw std::logic_error("unknown queue policy");
}

template <>
QueuePolicy fromString<QueuePolicy>(const std::string& text) {
    if (text == "block")
        return QueuePolicy::Block;
    if (text == "drop-oldest")
        return QueuePolicy::DropOldest;
    if (text == "drop-newest")
        return QueuePolicy::DropNewest;
    throw std::invalid_argument("\"" + text +
                                "\" is no queue policy (block, drop-oldest or drop-newest)");
}

// --- ReadOnlyProperty -------------------------------------------------------------------

class ReadOnlyProperty::Holder final : public BasicValue {
public:
    Holder(const std::atomic<std::uint64_t>& counter, const ReadOnlyProperty* owner)
        : counter_(counter), owner_(owner) {}

    std::string typeName() const override { return TypeName<unsigned long long>::name(); }
    // A copy is read-only too, so that a check made on a copy refuses what the property
    // would refuse.
    std::unique_ptr<ValueBase> clone() const override {
        return std::make_unique<Holder>(counter_, owner_);
    }
    void assign(const ValueBase&) override { refuse(); }
    std::string toString() const override {
        return nb::toString<unsigned long long>(counter_.load(std::memory_order_relaxed));
    }
    void fromString(const std::string&) override { refuse(); }

private:
    [[noreturn]] void refuse() const {
        const std::string name = owner_->name();
        throw std::invalid_argument("property " + (name.empty() ? std::string("?") : name) +
                                    " is read-only");
    }

    const std::atomic<std::uint64_t>& counter_;
    const ReadOnlyProperty* owner_;
};

ReadOnlyProperty::ReadOnlyProperty(const std::atomic<std::uint64_t>& counter,
                                   std::string description)
    : description_(std::move(description)), holder_(std::make_unique<Holder>(counter, this)) {}

ReadOnlyProperty::~ReadOnlyProperty() = default;

ValueBase* ReadOnlyProperty::valueBase() const {
    return holder_.get();
}

ValueBase* ReadOnlyProperty::valueBase() {
    return holder_.get();
}

std::string ReadOnlyProperty::typeName() const {
    return holder_->typeName();
}

std::string ReadOnlyProperty::description() const {
    return description_;
}

std::string ReadOnlyProperty::defaultValue() const {
    return "0";
}

void ReadOnlyProperty::resetToDefault() {}

// --- the queue's state and thread ---------------------------------------------------------

namespace detail {

namespace {

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The queue whose thread this is, if any: so that a stop or a start from inside a
// subscriber knows not to wait for itself.
thread_local const void* currentQueue = nullptr;

}  // namespace

// Shared with the thread, so that a thread left to finish on its own (a queue destroyed
// from inside its own subscriber) never touches freed state.
class QueueCore {
public:
    explicit QueueCore(const std::type_info& messageClass) : messageClass_(messageClass) {}

    void push(const std::shared_ptr<MessageBase>& msg) {
        const MessageBase* base = msg.get();
        if (base == nullptr || typeid(*base) != messageClass_) {
            throw std::invalid_argument(
                "queue input requires " + messageType + ", received " +
                (msg == nullptr ? std::string("a null message") : msg->typeName()));
        }
        received.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<MessageBase> old;  // a dropped oldest message dies outside the lock
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lockBriefly(lock);
        if (!running_.load(std::memory_order_relaxed)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (count_ == ring_.size()) {
            switch (policy.load(std::memory_order_relaxed)) {
                case QueuePolicy::DropNewest:
                    dropped.fetch_add(1, std::memory_order_relaxed);
                    return;
                case QueuePolicy::DropOldest:
                    old = std::move(ring_[head_]);
                    head_ = next(head_);
                    --count_;
                    dropped.fetch_add(1, std::memory_order_relaxed);
                    break;
                case QueuePolicy::Block: {
                    const std::uint64_t run = generation_;
                    // Room usually comes within microseconds: wait for it spinning first,
                    // without the lock, so that neither side needs a wake-up.
                    const std::size_t capacity = ring_.size();
                    lock.unlock();
                    spinUntil([&] {
                        // Half the ring free: the thread drains meanwhile, and the two
                        // sides do not take turns at the lock for every message.
                        return pending_.load(std::memory_order_acquire) <= capacity / 2 ||
                               !running_.load(std::memory_order_relaxed);
                    });
                    lockBriefly(lock);
                    ++waiting_;
                    room_.wait(lock, [&] {
                        return count_ < ring_.size() || !running_.load() || generation_ != run;
                    });
                    --waiting_;
                    if (!running_.load() || generation_ != run) {
                        dropped.fetch_add(1, std::memory_order_relaxed);
                        return;
                    }
                    break;
                }
            }
        }
        std::size_t slot = head_ + count_;
        if (slot >= ring_.size())
            slot -= ring_.size();
        ring_[slot] = msg;
        ++count_;
        publishLevel();
        const bool wake = parked_;
        lock.unlock();
        if (wake)
            ready_.notify_one();
    }

    // Starts a run with a ring of `capacity` slots and the thread that drains it.
    void start(std::size_t capacity, OutputBase* out, const std::shared_ptr<QueueCore>& self) {
        joinFinished();
        // The thread takes the lock first, so it sees thread_ in place.
        std::lock_guard<std::mutex> lock(mutex_);
        ring_.assign(capacity, nullptr);
        head_ = count_ = 0;
        received = sent = dropped = 0;
        publishLevel();
        const std::uint64_t run = ++generation_;
        running_ = true;
        thread_ = std::thread([self, out, run] { self->loop(out, run); });
    }

    // Ends the run: releases waiting senders, drops what waits, joins the thread unless
    // called on it.
    void stop() {
        std::vector<std::shared_ptr<MessageBase>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_) {
                running_ = false;
                dropped.fetch_add(count_, std::memory_order_relaxed);
                left.swap(ring_);
                head_ = count_ = 0;
                publishLevel();
            }
        }
        ready_.notify_all();
        room_.notify_all();
        left.clear();
        if (currentQueue != this)
            joinFinished();
    }

    // Leaves the thread to end by itself, for a queue destroyed on its own thread.
    void release() {
        if (currentQueue == this && thread_.joinable())
            thread_.detach();
    }

    // Kept apart by what writes them (senders, the thread, both under the lock), so that
    // neither side's writes, nor the spinning reads, pull the other's cache line away.
    std::atomic<QueuePolicy> policy{QueuePolicy::Block};
    alignas(64) std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> dropped{0};
    alignas(64) std::atomic<std::uint64_t> sent{0};
    alignas(64) std::atomic<std::uint64_t> level{0};
    std::string messageType;

private:
    std::size_t next(std::size_t i) const { return i + 1 == ring_.size() ? 0 : i + 1; }

    void publishLevel() {
        level.store(count_, std::memory_order_relaxed);
        pending_.store(count_, std::memory_order_release);
    }

    void joinFinished() {
        if (!thread_.joinable())
            return;
        if (currentQueue == this) {
            // A restart from inside the old run's subscriber: that run ends by itself,
            // since its generation is over.
            thread_.detach();
            return;
        }
        thread_.join();
    }

    // The other side holds the lock for a few instructions only: trying again for a
    // moment costs less than the sleep and the wake-up of a contended std::mutex.
    static void lockBriefly(std::unique_lock<std::mutex>& lock) {
        for (int i = 0; i < 256; ++i) {
            if (lock.try_lock())
                return;
            pause();
        }
        lock.lock();
    }

    // Spins until `done` holds, for kSpinUs at most; whether it held.
    template <typename Done>
    static bool spinUntil(Done done) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::microseconds(QueueBase::kSpinUs);
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (done())
                    return true;
                pause();
            }
            if (Clock::now() >= deadline)
                return false;
        }
    }

    void loop(OutputBase* out, std::uint64_t run) {
        currentQueue = this;
        { std::lock_guard<std::mutex> lock(mutex_); }
        for (;;) {
            std::shared_ptr<MessageBase> msg;
            if (pending_.load(std::memory_order_acquire) == 0) {
                spinUntil([this] {
                    return pending_.load(std::memory_order_acquire) != 0 ||
                           !running_.load(std::memory_order_relaxed);
                });
            }
            {
                std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
                lockBriefly(lock);
                while (count_ == 0 && running_ && generation_ == run) {
                    parked_ = true;
                    ready_.wait(lock);
                    parked_ = false;
                }
                if (!running_ || generation_ != run)
                    return;
                msg = std::move(ring_[head_]);
                head_ = next(head_);
                --count_;
                publishLevel();
                if (waiting_ != 0)
                    room_.notify_one();
            }
            try {
                out->send(msg);
            } catch (const std::exception& e) {
                // What send lets through: a call from inside its own send, say.
                report(*out, e.what());
            } catch (...) {
                report(*out, "unknown exception");
            }
            sent.fetch_add(1, std::memory_order_relaxed);
        }
    }

    static void report(const OutputBase& out, const char* what) {
        std::string line = "Output " + out.name() + ": Exception occured: " + what + '\n';
        std::cout << line << std::flush;
    }

    const std::type_info& messageClass_;
    std::mutex mutex_;
    std::condition_variable ready_;  // the thread waits here for a message
    std::condition_variable room_;   // senders wait here for room
    std::vector<std::shared_ptr<MessageBase>> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t waiting_ = 0;  // senders waiting for room
    bool parked_ = false;      // the thread sleeps on ready_
    std::uint64_t generation_ = 0;
    alignas(64) std::atomic<bool> running_{false};
    // count_ for the spinning thread, which reads it without the lock.
    alignas(64) std::atomic<std::size_t> pending_{0};
    std::thread thread_;
};

}  // namespace detail

// --- QueueBase --------------------------------------------------------------------------

class QueueBase::Input final : public InputBase {
public:
    Input(detail::QueueCore& core, std::string messageType)
        : core_(core), messageType_(std::move(messageType)) {}
    ~Input() override { disconnectAll(); }

    // Cuts every joint, for the queue that goes.
    void cut() noexcept { disconnectAll(); }

    void receive(const std::shared_ptr<MessageBase>& msg) override { core_.push(msg); }
    std::string messageType() const override { return messageType_; }
    std::string description() const override { return "messages to queue"; }
    std::size_t messageCount() const override {
        return static_cast<std::size_t>(core_.received.load(std::memory_order_relaxed));
    }
    std::shared_ptr<MessageBase> lastMessage() const override { return nullptr; }
    void reset() override {}

private:
    detail::QueueCore& core_;
    std::string messageType_;
};

QueueBase::QueueBase(std::unique_ptr<OutputBase> out, std::string messageType,
                     const std::type_info& messageClass)
    : core_(std::make_shared<detail::QueueCore>(messageClass)) {
    core_->messageType = messageType;
    capacity_ = addTypedProperty(
        *this, "capacity", 8,
        "messages that may wait, 1 to " + std::to_string(kMaxCapacity) + "; read at start");
    policy_ = addTypedProperty(*this, "policy", QueuePolicy::Block,
                               "what a full queue does: block (the sender waits), drop-oldest "
                               "or drop-newest");
    policy_->value().onValueChanged([this] { core_->policy = policy_->get(); });
    addProperty("received", std::make_unique<ReadOnlyProperty>(
                                core_->received, "messages that reached the input; read-only"));
    addProperty("sent",
                std::make_unique<ReadOnlyProperty>(core_->sent, "messages sent on; read-only"));
    addProperty("dropped",
                std::make_unique<ReadOnlyProperty>(
                    core_->dropped, "messages dropped by the policy or the stop; read-only"));
    addProperty("level",
                std::make_unique<ReadOnlyProperty>(core_->level, "messages waiting; read-only"));
    auto input = std::make_unique<Input>(*core_, messageType);
    in_ = input.get();
    addInput("in", std::move(input));
    out_ = out.get();
    addOutput("out", std::move(out));
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

QueueBase::~QueueBase() {
    end();
    core_->release();
    // Senders are refused from now on; cutting the joints waits for those under way.
    in_->cut();
    setStopCallback({});
}

std::uint64_t QueueBase::received() const {
    return core_->received.load();
}

std::uint64_t QueueBase::sent() const {
    return core_->sent.load();
}

std::uint64_t QueueBase::dropped() const {
    return core_->dropped.load();
}

std::uint64_t QueueBase::level() const {
    return core_->level.load();
}

void QueueBase::push(const std::shared_ptr<MessageBase>& msg) {
    core_->push(msg);
}

bool QueueBase::begin() {
    const int capacity = capacity_->get();
    if (capacity < 1 || static_cast<std::size_t>(capacity) > kMaxCapacity) {
        const std::string path = objectPath();
        std::cerr << (path.empty() ? std::string() : path + ": ") << "capacity must be from 1 to "
                  << kMaxCapacity << " messages, not " << capacity << std::endl;
        return false;
    }
    core_->policy = policy_->get();
    core_->start(static_cast<std::size_t>(capacity), out_, core_);
    return true;
}

void QueueBase::end() {
    core_->stop();
}

}  // namespace nb
