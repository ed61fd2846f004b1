#include "nb/queue.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "nb/console.hpp"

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
    Holder(std::function<std::uint64_t()> read, const ReadOnlyProperty* owner)
        : read_(std::move(read)), owner_(owner) {}

    std::string typeName() const override { return TypeName<unsigned long long>::name(); }
    // A copy is read-only too, so that a check made on a copy refuses what the property
    // would refuse.
    std::unique_ptr<ValueBase> clone() const override {
        return std::make_unique<Holder>(read_, owner_);
    }
    void assign(const ValueBase&) override { refuse(); }
    std::string toString() const override {
        return nb::toString<unsigned long long>(static_cast<unsigned long long>(read_()));
    }
    void fromString(const std::string&) override { refuse(); }

private:
    [[noreturn]] void refuse() const {
        const std::string name = owner_->objectPath();
        throw std::invalid_argument("property " + (name.empty() ? std::string("?") : name) +
                                    " is read-only");
    }

    std::function<std::uint64_t()> read_;
    const ReadOnlyProperty* owner_;
};

ReadOnlyProperty::ReadOnlyProperty(const std::atomic<std::uint64_t>& counter,
                                   std::string description)
    : ReadOnlyProperty([&counter] { return counter.load(std::memory_order_relaxed); },
                       std::move(description)) {}

ReadOnlyProperty::ReadOnlyProperty(std::function<std::uint64_t()> read, std::string description)
    : description_(std::move(description)),
      holder_(std::make_unique<Holder>(std::move(read), this)) {}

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

const PropertyDescriptor* ReadOnlyProperty::descriptor() const {
    static const PropertyDescriptor counter = [] {
        PropertyDescriptor d;
        d.readOnly = true;
        return d;
    }();
    return &counter;
}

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

// How often the idle thread looks for messages while it spins.
constexpr long kLookNs = 500;

// How long the thread lets messages gather after it took some, before it looks again.
// Each look at a stream pulls the senders' lines over (the lock, the ring, the count), and
// the next sender pays for taking them back, a few hundred nanoseconds each where the two
// threads run on processors far apart: a batch of dozens shares that cost where a look
// at every message or two pays it each time.
constexpr auto kGather = std::chrono::nanoseconds(QueueBase::kGatherNs);

// The queue whose thread this is, if any: so that a stop or a start from inside a
// subscriber knows not to wait for itself.
thread_local const void* currentQueue = nullptr;

}  // namespace

// One run's hand-over state, from one `start` to the next. The thread of a run keeps its
// own, so that a run restarted from inside its own subscriber never touches the next one.
//
// Senders append to `ring` under the core's lock. The thread takes every waiting message at
// once: under the lock it swaps `ring` with its own empty vector, then sends them one by one
// outside the lock. What it holds and has not sent yet still counts as waiting (`batchLeft`),
// so the capacity bounds ring + batch, and drop-oldest can drop from the batch too.
struct QueueRun {
    explicit QueueRun(std::size_t slots) : ring(slots), capacity(slots) {}

    std::size_t slot(std::size_t i) const { return i < capacity ? i : i - capacity; }

    // Written by senders, under the lock.
    std::vector<std::shared_ptr<MessageBase>> ring;
    const std::size_t capacity;
    std::size_t head = 0;
    // An upper bound of batchLeft, so that a sender reads the thread's line only when the
    // queue may be full.
    std::size_t knownLeft = 0;
    // Messages in the ring: written under the lock, read without it by the idle thread.
    alignas(64) std::atomic<std::size_t> count{0};
    // Senders waiting for room (spinning or asleep on `room_`), and the rounds of sleep
    // announced since the thread last woke the sleepers. Read by the thread for every
    // message, written seldom.
    alignas(64) std::atomic<int> waiters{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> live{true};
    // Every input's end has come, behind the messages in the ring: set under the lock.
    std::atomic<bool> endPending{false};
    // The ring is half full since the thread last took it: set under the lock by the
    // sender that fills it so far, so that the thread stops letting messages gather.
    std::atomic<bool> halfFull{false};
    // Bumped by the thread when half the room is free again, for the spinning senders.
    alignas(64) std::atomic<std::uint64_t> roomSignal{0};
    // Messages of the thread's batch not yet sent nor dropped: taken by the thread one by one,
    // by drop-oldest from the front, by stop all at once.
    alignas(64) std::atomic<std::size_t> batchLeft{0};
};

// Shared with the thread, so that a thread left to finish on its own (a queue destroyed
// from inside its own subscriber) never touches freed state.
class QueueCore {
public:
    explicit QueueCore(const std::type_info& messageClass) : messageClass(messageClass) {}

    void push(const std::shared_ptr<MessageBase>& msg) {
        const MessageBase* base = msg.get();
        if (base == nullptr || typeid(*base) != messageClass) {
            throw std::invalid_argument(
                "queue input requires " + messageType + ", received " +
                (msg == nullptr ? std::string("a null message") : msg->typeName()));
        }
        std::shared_ptr<MessageBase> old;  // a dropped oldest message dies outside the lock
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lockBriefly(lock);
        // Counted under the lock, in the run that decides the message's fate: a start
        // between counting and locking would clear the count and still take the message.
        received.fetch_add(1, std::memory_order_relaxed);
        if (!running_.load(std::memory_order_relaxed)) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        QueueRun* run = run_.get();
        while (full(*run)) {
            const QueuePolicy now = policy.load(std::memory_order_relaxed);
            if (now == QueuePolicy::DropNewest) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (now == QueuePolicy::DropOldest) {
                if (dropOldest(*run, old))
                    break;
                continue;  // the thread took one meanwhile: look again
            }
            if (!waitForRoom(lock, run))
                return;  // the stop counted it
        }
        const std::size_t count = run->count.load(std::memory_order_relaxed);
        run->ring[run->slot(run->head + count)] = msg;
        run->count.store(count + 1, std::memory_order_release);
        if (2 * (count + 1) >= run->capacity && !run->halfFull.load(std::memory_order_relaxed))
            run->halfFull.store(true, std::memory_order_relaxed);
        const bool wake = parked_;
        lock.unlock();
        if (wake)
            ready_.notify_one();
    }

    // Marks the end of the stream, behind every message stored so far; never dropped, and
    // not counted as a message. Nothing while the queue is not running.
    void pushEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_.load(std::memory_order_relaxed))
            return;
        run_->endPending.store(true, std::memory_order_release);
        const bool wake = parked_;
        lock.unlock();
        if (wake)
            ready_.notify_one();
    }

    // Messages waiting now: the ring and what the thread holds unsent.
    std::uint64_t level() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (run_ == nullptr || !running_.load(std::memory_order_relaxed))
            return 0;
        return run_->count.load(std::memory_order_relaxed) + run_->batchLeft.load();
    }

    // Starts a run with a ring of `capacity` slots and the thread that drains it.
    void start(std::size_t capacity, OutputBase* out, const std::shared_ptr<QueueCore>& self,
               std::function<void()> finished) {
        joinFinished();
        // The thread takes the lock first, so it sees thread_ in place.
        std::lock_guard<std::mutex> lock(mutex_);
        auto run = std::make_shared<QueueRun>(capacity);
        run_ = run;
        received = sent = dropped = 0;
        const std::uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
        generation_.store(generation, std::memory_order_relaxed);
        running_ = true;
        thread_ = std::thread([self, out, run, generation, finished = std::move(finished)] {
            self->loop(out, run, generation, finished);
        });
    }

    // Ends the run: releases waiting senders, drops what waits (the ring, the thread's
    // unsent batch and the waiting senders' messages), joins the thread unless called on it.
    // The waiting senders are counted here, not as they leave: one that leaves after the
    // next start would count in the wrong run.
    void stop() {
        std::vector<std::shared_ptr<MessageBase>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_) {
                running_ = false;
                QueueRun& run = *run_;
                run.live = false;
                run.endPending = false;
                const std::size_t held = run.batchLeft.exchange(0);
                const auto waiting = static_cast<std::size_t>(run.waiters.load());
                dropped.fetch_add(run.count.load(std::memory_order_relaxed) + held + waiting,
                                  std::memory_order_relaxed);
                left.swap(run.ring);
                run.count.store(0, std::memory_order_relaxed);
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

    // Kept on cache lines apart by what writes them (senders; the thread; seldom anyone),
    // so that neither side's writes pull the other's line away.
    std::atomic<QueuePolicy> policy{QueuePolicy::Block};
    std::string messageType;
    const std::type_info& messageClass;  // what the input takes
    alignas(64) std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> dropped{0};
    alignas(64) std::atomic<std::uint64_t> sent{0};

private:
    // Whether ring + batch fill the capacity. The bound spares the thread's line until the
    // queue may be full; only then it is read again.
    static bool full(QueueRun& run) {
        const std::size_t count = run.count.load(std::memory_order_relaxed);
        if (count + run.knownLeft < run.capacity)
            return false;
        run.knownLeft = run.batchLeft.load();
        return count + run.knownLeft >= run.capacity;
    }

    // Drops the oldest waiting message: the front of the thread's batch if it holds any,
    // else the front of the ring; false if the thread took that message first.
    bool dropOldest(QueueRun& run, std::shared_ptr<MessageBase>& old) {
        std::size_t held = run.knownLeft;
        if (held != 0) {
            // The thread skips it and lets it go.
            if (!run.batchLeft.compare_exchange_strong(held, held - 1)) {
                run.knownLeft = held;
                return false;
            }
            run.knownLeft = held - 1;
        } else {
            old = std::move(run.ring[run.head]);
            run.head = run.slot(run.head + 1);
            run.count.store(run.count.load(std::memory_order_relaxed) - 1,
                            std::memory_order_relaxed);
        }
        dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Waits for room with `lock` held on entry and on return; false if the run ended, and
    // then the stop has counted the message as dropped.
    // Room usually comes within microseconds: spin first, without the lock, until the
    // thread says half the ring is free, so that the two sides do not take turns for every
    // message. Then sleep until any room.
    bool waitForRoom(std::unique_lock<std::mutex>& lock, QueueRun*& run) {
        const std::shared_ptr<QueueRun> keep = run_;
        run->waiters.fetch_add(1);
        const std::uint64_t signal = run->roomSignal.load();
        lock.unlock();
        spinUntil([&] {
            return run->roomSignal.load(std::memory_order_acquire) != signal ||
                   !run->live.load(std::memory_order_relaxed);
        });
        lockBriefly(lock);
        // Each round of sleep announces itself before it looks, and the thread wakes the
        // sleepers once per announcement: either it sees this one, or this look sees the
        // room the thread made.
        for (;;) {
            run->sleepers.fetch_add(1);
            if (!run->live.load() || !full(*run))
                break;
            room_.wait(lock);
        }
        run->waiters.fetch_sub(1);
        return run->live.load(std::memory_order_relaxed);
    }

    // Tells waiting senders there is room: the spinning ones at half the ring free, the
    // sleeping ones at once, with one wake-up for all who went to sleep since the last.
    void roomMade(QueueRun& run, std::size_t held) {
        const std::size_t waiting = run.count.load() + held;
        if (waiting <= run.capacity / 2)
            run.roomSignal.fetch_add(1, std::memory_order_release);
        if (run.sleepers.load() != 0 && run.sleepers.exchange(0) != 0) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            room_.notify_all();
        }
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

    // Spins until `done` holds, for kSpinUs at most; whether it held. With a `gap`, it
    // looks once per gap only.
    template <typename Done>
    static bool spinUntil(Done done, std::chrono::nanoseconds gap = std::chrono::nanoseconds(0)) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::microseconds(QueueBase::kSpinUs);
        for (;;) {
            if (gap.count() == 0) {
                for (int i = 0; i < 64 && !done(); ++i)
                    pause();
            }
            if (done())
                return true;
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            while (Clock::now() < now + gap) {
                for (int i = 0; i < 4; ++i)
                    pause();
            }
        }
    }

    // Takes every waiting message into `batch`, and `end` when the end follows them; false
    // when the run is over. `lastTake` is when the last batch was taken, if it held any.
    bool take(QueueRun& run, std::vector<std::shared_ptr<MessageBase>>& batch, std::size_t& first,
              std::size_t& size, bool& end,
              std::optional<std::chrono::steady_clock::time_point>& lastTake) {
        if (lastTake) {
            // Messages flow: let the next ones gather, unless the ring fills or the run
            // ends meanwhile. Sending the last batch may have taken that long already.
            const auto until = *lastTake + kGather;
            while (!run.halfFull.load(std::memory_order_relaxed) &&
                   run.live.load(std::memory_order_relaxed) &&
                   !run.endPending.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 8; ++i)
                    pause();
            }
        }
        if (run.count.load(std::memory_order_acquire) == 0) {
            // Every look pulls the senders' line over, and the next sender pays for taking
            // it back: looking every kLookNs instead lets a burst pile up a few messages,
            // for a fraction of a microsecond of delay.
            spinUntil(
                [&] {
                    return run.count.load(std::memory_order_acquire) != 0 ||
                           !run.live.load(std::memory_order_relaxed) ||
                           run.endPending.load(std::memory_order_relaxed);
                },
                std::chrono::nanoseconds(kLookNs));
        }
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lockBriefly(lock);
        while (run.count.load(std::memory_order_relaxed) == 0 && run.live && !run.endPending) {
            parked_ = true;
            ready_.wait(lock);
            parked_ = false;
        }
        if (!run.live)
            return false;
        batch.swap(run.ring);
        first = run.head;
        size = run.count.load(std::memory_order_relaxed);
        run.head = 0;
        run.count.store(0, std::memory_order_relaxed);
        run.knownLeft = size;
        run.batchLeft.store(size);
        run.halfFull.store(false, std::memory_order_relaxed);
        end = run.endPending.exchange(false);
        if (size != 0)
            lastTake = std::chrono::steady_clock::now();
        else
            lastTake.reset();
        return true;
    }

    void loop(OutputBase* out, std::shared_ptr<QueueRun> run, std::uint64_t generation,
              const std::function<void()>& finished) {
        currentQueue = this;
        { std::lock_guard<std::mutex> lock(mutex_); }
        std::vector<std::shared_ptr<MessageBase>> batch(run->capacity);
        std::size_t first = 0, size = 0;
        bool end = false;
        std::optional<std::chrono::steady_clock::time_point> lastTake;
        while (take(*run, batch, first, size, end, lastTake)) {
            std::size_t next = 0;  // the batch's next message not yet let go
            for (;;) {
                std::size_t held = run->batchLeft.load(std::memory_order_relaxed);
                while (held != 0 && !run->batchLeft.compare_exchange_weak(held, held - 1)) {
                }
                if (held == 0)
                    break;
                // Those before it were dropped by drop-oldest meanwhile.
                const std::size_t at = size - held;
                for (; next < at; ++next)
                    batch[run->slot(first + next)].reset();
                const std::shared_ptr<MessageBase> msg = std::move(batch[run->slot(first + at)]);
                next = at + 1;
                if (run->waiters.load() != 0)
                    roomMade(*run, held - 1);
                try {
                    out->send(msg);
                } catch (const std::exception& e) {
                    // What send lets through: a call from inside its own send, say.
                    report(*out, e.what());
                } catch (...) {
                    report(*out, "unknown exception");
                }
                // Not for a run started again from inside that send: its count is new.
                if (generation_.load(std::memory_order_relaxed) == generation)
                    sent.fetch_add(1, std::memory_order_relaxed);
            }
            // Dropped by drop-oldest or by the stop.
            for (; next < size; ++next)
                batch[run->slot(first + next)].reset();
            // A stop meanwhile drops the end with the rest; so does a stop from inside the
            // end's own send, which may have destroyed the node.
            if (end && run->live.load()) {
                try {
                    out->sendEnd();
                } catch (const std::exception& e) {
                    report(*out, e.what());
                } catch (...) {
                    report(*out, "unknown exception");
                }
                if (run->live.load())
                    finished();
            }
        }
    }

    static void report(const OutputBase& out, const char* what) {
        writeConsoleLine("Output " + out.name() + ": Exception occured: " + what);
    }

    alignas(64) mutable std::mutex mutex_;
    std::condition_variable ready_;  // the thread waits here for a message
    std::condition_variable room_;   // senders wait here for room
    std::shared_ptr<QueueRun> run_;
    bool parked_ = false;  // the thread sleeps on ready_
    alignas(64) std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> generation_{0};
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
    capacity_ = addTypedProperty(*this, "capacity", 8, "messages that may wait; read at start",
                                 range(1, static_cast<int>(kMaxCapacity)));
    policy_ = addTypedProperty(
        *this, "policy", QueuePolicy::Block,
        "what a full queue does: block (the sender waits), drop-oldest "
        "or drop-newest",
        choices<QueuePolicy>({QueuePolicy::Block, QueuePolicy::DropOldest, QueuePolicy::DropNewest})
            .changeableWhileRunning());
    policy_->value().onValueChanged([this] { core_->policy = policy_->get(); });
    addProperty("received", std::make_unique<ReadOnlyProperty>(
                                core_->received, "messages that reached the input; read-only"));
    addProperty("sent",
                std::make_unique<ReadOnlyProperty>(core_->sent, "messages sent on; read-only"));
    addProperty("dropped",
                std::make_unique<ReadOnlyProperty>(
                    core_->dropped, "messages dropped by the policy or the stop; read-only"));
    addProperty("level",
                std::make_unique<ReadOnlyProperty>([core = core_.get()] { return core->level(); },
                                                   "messages waiting; read-only"));
    auto input = std::make_unique<Input>(*core_, messageType);
    in_ = input.get();
    addInput("in", std::move(input));
    out_ = out.get();
    addOutput("out", std::move(out));
    // The end waits in line behind the messages; the thread sends it on and finishes.
    setEndCallback([this](InputBase&) { core_->pushEnd(); });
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
    return core_->level();
}

void QueueBase::push(const std::shared_ptr<MessageBase>& msg) {
    core_->push(msg);
}

bool QueueBase::begin() {
    // The descriptor keeps it from 1 to kMaxCapacity; set() from the node's own code could
    // still pass anything.
    const int capacity = std::clamp(capacity_->get(), 1, static_cast<int>(kMaxCapacity));
    core_->policy = policy_->get();
    core_->start(static_cast<std::size_t>(capacity), out_, core_, [this] { finishStream(); });
    return true;
}

void QueueBase::end() {
    core_->stop();
}

}  // namespace nb
