// The publisher and subscriber nodes over ZeroMQ sockets, and the process's context.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "idle_list.hpp"
#include "message_pool.hpp"
#include "nb/console.hpp"
#include "nb/net.hpp"
#include "wire.hpp"

namespace nb::net {

namespace {

zmq::context_t& context() {
    // Never terminated: terminating waits for every socket of the process, and one left
    // open by a node that was never destroyed would hang the exit.
    static auto* shared = new zmq::context_t();
    return *shared;
}

}  // namespace

void* sharedContext() {
    return context().handle();
}

namespace detail {

namespace {

// Adds `n` to a counter that only one thread at a time writes (the publisher's, under its
// lock; the subscriber's, on its receiving thread): a plain store, where an atomic
// read-modify-write would cost a locked instruction on every message.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::string nodeName(const NodeBase& node) {
    const std::string path = node.objectPath();
    return path.empty() ? std::string("net node") : path;
}

// A number that tells this run of a publisher from every other, here and elsewhere.
std::uint64_t newRun() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    return engine();
}

// A line on standard error at most once a second; the lines held back meanwhile are
// counted in the next one.
class RateLimitedLog {
public:
    void report(const std::string& line) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (said_ && now - last_ < std::chrono::seconds(1)) {
            ++held_;
            return;
        }
        std::string text = line;
        if (held_ != 0)
            text += " (and " + std::to_string(held_) + " more since the last line)";
        std::cerr << text + '\n' << std::flush;
        said_ = true;
        last_ = now;
        held_ = 0;
    }

private:
    std::mutex mutex_;
    bool said_ = false;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t held_ = 0;
};

// The settings a socket opens with, read from the node's properties at start.
struct Settings {
    std::string endpoint;
    bool bind = false;
    std::string topic;
    int hwm = kDefaultHwm;
    int linger = kDefaultLingerMs;
    long long maxSize = -1;  // a subscriber's largest part, in bytes; -1: no limit
};

struct SettingProperties {
    Property<std::string>* endpoint;
    Property<bool>* bind;
    Property<std::string>* topic;
    Property<int>* hwm;
    Property<int>* linger;

    SettingProperties(NodeBase& node, bool bindByDefault, const char* topicText,
                      const char* hwmText) {
        endpoint = addTypedProperty(node, "endpoint", std::string(),
                                    "ZeroMQ endpoint, such as tcp://127.0.0.1:5555 or "
                                    "ipc:///tmp/app/x; read at start");
        bind = addTypedProperty(node, "bind", bindByDefault,
                                "true: bind the endpoint; false: connect to it; read at start");
        topic = addTypedProperty(node, "topic", std::string(), topicText);
        hwm = addTypedProperty(node, "hwm", kDefaultHwm, hwmText, Descriptor<int>().minimum(0));
        linger = addTypedProperty(node, "linger", kDefaultLingerMs,
                                  "milliseconds a stop still tries to deliver what waits; read at "
                                  "start",
                                  range(0, kMaxLingerMs));
    }

    // The settings, or false with a line on standard error naming what is wrong.
    bool read(const NodeBase& node, Settings& out) const {
        out.endpoint = endpoint->get();
        out.bind = bind->get();
        out.topic = topic->get();
        out.hwm = hwm->get();
        out.linger = linger->get();
        const std::string name = nodeName(node);
        if (out.endpoint.empty()) {
            std::cerr << name << ": no endpoint set (property endpoint)" << std::endl;
            return false;
        }
        if (out.topic.find('\0') != std::string::npos) {
            std::cerr << name << ": the topic holds a zero byte" << std::endl;
            return false;
        }
        // The descriptors keep them in range; the node's own set() is not checked.
        out.hwm = std::max(out.hwm, 0);
        out.linger = std::min(std::max(out.linger, 0), kMaxLingerMs);
        return true;
    }
};

// What is wrong with the port of a tcp endpoint, or "" when nothing is: ZeroMQ binds a
// port number outside 1 to 65535 cut to 16 bits (99999 binds 34463), and reads no more of
// it than its leading digits. `*`, any port, is for binding.
std::string portFault(const Settings& settings) {
    const std::string scheme = "tcp://";
    if (settings.endpoint.compare(0, scheme.size(), scheme) != 0)
        return std::string();
    std::string address = settings.endpoint.substr(scheme.size());
    // A connecting endpoint may name the local address first: "tcp://SOURCE;PEER".
    if (!settings.bind && address.find(';') != std::string::npos)
        address.erase(0, address.rfind(';') + 1);
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return std::string();  // ZeroMQ names what is missing
    const std::string port = address.substr(colon + 1);
    if (port == "*")
        return settings.bind ? std::string() : "a port of * is for binding only";
    long value = 0;
    bool digits = !port.empty();
    for (char c : port) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        value = std::min(value * 10 + (c - '0'), 65536L);
    }
    if (!digits || value < 1 || value > 65535)
        return "the port must be a number from 1 to 65535, not \"" + port + "\"";
    return std::string();
}

// Binds or connects `socket`; the endpoint ZeroMQ reports, or an error line naming the
// node and the endpoint in `error`.
bool open(zmq::socket_t& socket, const Settings& settings, const std::string& node,
          std::string& bound, std::string& error) {
    const std::string fault = portFault(settings);
    if (!fault.empty()) {
        error = node + ": cannot " + (settings.bind ? "bind " : "connect to ") + settings.endpoint +
                ": " + fault;
        return false;
    }
    try {
        socket.set(zmq::sockopt::linger, settings.linger);
        if (settings.bind)
            socket.bind(settings.endpoint);
        else
            socket.connect(settings.endpoint);
        bound = socket.get(zmq::sockopt::last_endpoint);
        if (bound.empty())
            bound = settings.endpoint;
        // A port or path that ZeroMQ chose ("tcp://127.0.0.1:*") is for peers to learn.
        if (settings.bind && settings.endpoint.find('*') != std::string::npos)
            writeConsoleLine(node + ": bound to " + bound);
        return true;
    } catch (const zmq::error_t& e) {
        error = node + ": cannot " + (settings.bind ? "bind " : "connect to ") + settings.endpoint +
                ": " + e.what();
        return false;
    }
}

// A fresh inproc endpoint for a socket monitor.
std::string monitorEndpoint() {
    static std::atomic<std::uint64_t> monitors{0};
    return "inproc://nb-net-monitor-" + std::to_string(++monitors);
}

// Starts ZeroMQ's monitor of `socket` for `events` and returns the socket that reads them;
// throws zmq::error_t, with no monitor left on, when ZeroMQ cannot watch.
std::unique_ptr<zmq::socket_t> openMonitor(zmq::socket_t& socket, int events) {
    const std::string endpoint = monitorEndpoint();
    if (zmq_socket_monitor(socket.handle(), endpoint.c_str(), events) != 0)
        throw zmq::error_t();
    std::unique_ptr<zmq::socket_t> monitor;
    try {
        monitor = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        monitor->connect(endpoint);
    } catch (const zmq::error_t&) {
        // The monitor goes before its reader: ZeroMQ's own thread would block for good
        // sending an event to a reader that has gone.
        zmq_socket_monitor(socket.handle(), nullptr, 0);
        monitor.reset();
        throw;
    }
    return monitor;
}

// Waits for ZeroMQ to close a bound socket's listener. ZeroMQ closes it on a thread of its
// own after zmq_close (or zmq_unbind) has returned; until it has, a tcp port stays taken
// and a start right after a stop fails to bind it (an ipc listener, closing late, would
// remove the path of the socket bound after it). The monitor tells when the listener is
// closed. A monitor must end while its socket is open: ZeroMQ blocks its own thread
// sending an event to a monitor whose reader has gone.
class CloseWatch {
public:
    // ZeroMQ closes a listener without waiting for the linger; this is the margin for a
    // busy machine, and the wait never ends later than this beyond the linger.
    static constexpr int kSlackMs = 2000;

    // Watches `socket`, before it binds the endpoint of `settings`; nothing to watch for
    // a connecting socket or an endpoint without a listener of its own (inproc). A line on
    // standard error, and no wait at the close, when ZeroMQ cannot watch.
    void watch(zmq::socket_t& socket, const Settings& settings, const std::string& node) {
        const auto has = [&](const char* scheme) {
            return settings.endpoint.rfind(scheme, 0) == 0;
        };
        if (!settings.bind || !(has("tcp://") || has("ipc://")))
            return;
        try {
            monitor_ = openMonitor(socket, ZMQ_EVENT_CLOSED);
        } catch (const zmq::error_t& e) {
            std::cerr << node << ": cannot watch the socket close: " << e.what() << std::endl;
        }
    }

    // Ends the watch of `socket`, which stays open.
    void forget(zmq::socket_t& socket) {
        zmq_socket_monitor(socket.handle(), nullptr, 0);
        monitor_.reset();
    }

    // Closes `socket`, once the listener of `bound` (the endpoint ZeroMQ reported) is
    // closed when the socket is watched: at most `lingerMs` and the slack later. Nothing
    // for a null socket.
    void close(std::unique_ptr<zmq::socket_t>& socket, const std::string& bound, int lingerMs) {
        if (socket == nullptr)
            return;
        if (monitor_ != nullptr) {
            if (zmq_unbind(socket->handle(), bound.c_str()) == 0)
                awaitClosed(lingerMs);
            forget(*socket);
        }
        socket.reset();
    }

private:
    void awaitClosed(int lingerMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs + kSlackMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            zmq_pollitem_t item{monitor_->handle(), 0, ZMQ_POLLIN, 0};
            const int ready = zmq_poll(&item, 1, static_cast<long>(left.count()));
            if (ready < 0 && zmq_errno() == EINTR)
                continue;
            if (ready <= 0)
                return;
            zmq::message_t event;
            if (!monitor_->recv(event, zmq::recv_flags::dontwait))
                continue;
            std::uint16_t id = 0;
            if (event.size() >= sizeof id)
                std::memcpy(&id, event.data(), sizeof id);
            while (event.more() && monitor_->recv(event, zmq::recv_flags::dontwait)) {
            }
            if (id == ZMQ_EVENT_CLOSED)
                return;
        }
    }

    std::unique_ptr<zmq::socket_t> monitor_;
};

// What keeps a lent block alive while ZeroMQ holds it. ZeroMQ frees it on its own I/O
// thread; the flag, set once the holder is complete and read before it goes, makes that
// hand-over visible to the thread sanitizer, which does not see ZeroMQ's own.
struct LentBlock {
    std::shared_ptr<const void> owner;
    std::atomic<bool> ready{false};
};

void freeLent(void*, void* hint) {
    auto* block = static_cast<LentBlock*>(hint);
    while (!block->ready.load(std::memory_order_acquire)) {
    }
    delete block;
}

// Buffers for the first part of small messages, used again and again. A part's buffer is
// freed on ZeroMQ's I/O thread: through malloc that thread and the sender would contend
// for the allocator's lock on every message, which costs more than all the rest of a send.
// One thread takes buffers (the publisher's, under its lock), any thread gives them back;
// the taker picks up every buffer given back at once, so that the two meet rarely. The
// pool keeps as many buffers as were ever in flight at once, and lives while its owner or
// a buffer in flight does.
class PartPool {
public:
    static constexpr std::size_t kSlotSize = 512;  // the bytes a buffer holds
    // The start of a buffer that a small message fills: its links and about 150 bytes.
    static constexpr std::size_t kPrefetchBytes = 192;

    struct Slot {
        PartPool* pool = nullptr;
        Slot* next = nullptr;  // in a list of idle buffers
        // Set before ZeroMQ has the buffer, read before it comes back: shows the thread
        // sanitizer the hand-over, made inside ZeroMQ where it cannot see it.
        std::atomic<bool> handed{false};
        alignas(std::max_align_t) unsigned char data[kSlotSize];
    };

    PartPool() = default;
    PartPool(const PartPool&) = delete;
    PartPool& operator=(const PartPool&) = delete;

    // An idle buffer or a new one; on the taking thread only.
    Slot* take() {
        Slot* slot = idle_.take();
        if (slot == nullptr) {
            refs_.fetch_add(1, std::memory_order_relaxed);
            slot = new Slot;
            slot->pool = this;
        } else if (const Slot* next = idle_.next()) {
            // The next buffer's lines come from the thread that gave it back: fetched now,
            // while this message goes to ZeroMQ, they are here when the next one is written.
            for (std::size_t line = 0; line < kPrefetchBytes; line += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(next) + line, 1);
        }
        return slot;
    }

    // ZeroMQ's free function for a buffer of `take`.
    static void give(void*, void* hint) {
        auto* slot = static_cast<Slot*>(hint);
        while (!slot->handed.load(std::memory_order_acquire)) {
        }
        slot->handed.store(false, std::memory_order_relaxed);
        PartPool* pool = slot->pool;
        if (!pool->idle_.give(slot)) {
            delete slot;
            pool->release();
        }
    }

    // The owner lets go: the idle buffers go now, those in flight when they come back.
    void close() {
        idle_.close([this](Slot* slot) {
            delete slot;
            release();
        });
        release();
    }

private:
    ~PartPool() = default;

    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    IdleList<Slot> idle_;
    std::atomic<std::size_t> refs_{1};  // the owner's, and one for each buffer
};

}  // namespace

// --- publisher ----------------------------------------------------------------------------

class PublisherCore {
public:
    PublisherCore(std::string typeName, const std::type_info& messageClass,
                  std::uint32_t codecVersion, EncodeFunction encode)
        : typeName(std::move(typeName)),
          messageClass_(messageClass),
          codecVersion_(codecVersion),
          encode_(encode),
          parts_(new PartPool) {}
    ~PublisherCore() { parts_->close(); }
    PublisherCore(const PublisherCore&) = delete;
    PublisherCore& operator=(const PublisherCore&) = delete;

    bool start(const std::string& node, const Settings& settings) {
        if (typeName.size() > kMaxTypeNameSize) {
            std::cerr << node << ": type name " << typeName << " is longer than "
                      << kMaxTypeNameSize << " bytes" << std::endl;
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        watch_.close(socket_, bound_, linger_);
        received = sent = dropped = rejected = 0;
        auto socket = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::pub);
        socket->set(zmq::sockopt::sndhwm, settings.hwm);
        CloseWatch watch;
        watch.watch(*socket, settings, node);
        std::string error;
        if (!open(*socket, settings, node, bound_, error)) {
            socket->set(zmq::sockopt::linger, 0);
            watch.forget(*socket);
            std::cerr << error << std::endl;
            return false;
        }
        node_ = node;
        linger_ = settings.linger;
        watch_ = std::move(watch);
        head_ = headPrefix(settings.topic, typeName, codecVersion_, newRun());
        sequence_ = 0;
        socket_ = std::move(socket);
        return true;
    }

    void stop() {
        std::unique_ptr<zmq::socket_t> socket;
        CloseWatch watch;
        std::string bound;
        int linger = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            socket = std::move(socket_);
            watch = std::move(watch_);
            bound = std::move(bound_);
            bound_.clear();
            linger = linger_;
        }
        // Closed outside the lock: senders meanwhile find no socket and drop. A bound
        // socket's port is free again once this returns.
        watch.close(socket, bound, linger);
    }

    void publish(const std::shared_ptr<MessageBase>& msg) {
        const MessageBase* base = msg.get();
        if (base == nullptr || typeid(*base) != messageClass_) {
            throw std::invalid_argument(
                "publisher input requires " + typeName + ", received " +
                (msg == nullptr ? std::string("a null message") : msg->typeName()));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        bump(received);
        if (socket_ == nullptr) {
            bump(dropped);
            return;
        }
        encoder_.resetFor(msg);
        try {
            encode_(*msg, encoder_);
        } catch (const std::exception& e) {
            reject(e.what());
            return;
        } catch (...) {
            reject("unknown exception");
            return;
        }
        if (send(msg->originUs()))
            bump(sent);
        else
            bump(dropped);
        encoder_.reset();
    }

    std::string boundEndpoint() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bound_;
    }

    const std::string typeName;
    std::unique_ptr<SettingProperties> settings;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> rejected{0};

private:
    void reject(const char* what) {
        bump(rejected);
        encoder_.reset();
        log_.report(node_ + ": cannot encode a " + typeName + ": " + what);
    }

    // Sends the encoded message, whose origin time is `originUs`: the head and the copied
    // bytes up to the first lent block in one part, then each lent block without a copy and
    // the copied bytes after it.
    bool send(long long originUs) {
        const std::string& copied = encoder_.copied();
        const auto& blocks = encoder_.blocks();
        const std::size_t firstCopied = blocks.empty() ? copied.size() : blocks.front().offset;
        // The head goes straight into the part's buffer, before the payload.
        const std::size_t firstSize = head_.size() + kHeadEndSize + firstCopied;
        zmq::message_t first;
        PartPool::Slot* slot = nullptr;
        if (firstSize <= PartPool::kSlotSize) {
            slot = parts_->take();
            if (zmq_msg_init_data(first.handle(), slot->data, firstSize, &PartPool::give, slot) !=
                0) {
                slot->handed.store(true, std::memory_order_relaxed);
                PartPool::give(nullptr, slot);
                throw std::bad_alloc();
            }
        } else {
            first.rebuild(firstSize);
        }
        auto* to = static_cast<unsigned char*>(first.data());
        std::memcpy(to, head_.data(), head_.size());
        to += head_.size();
        storeLittle(to, sequence_, 8);
        storeLittle(to + 8, encoder_.size(), 8);
        storeLittle(to + 16, static_cast<std::uint64_t>(originUs), 8);
        if (firstCopied != 0)
            std::memcpy(to + kHeadEndSize, copied.data(), firstCopied);
        if (slot != nullptr)
            slot->handed.store(true, std::memory_order_release);
        try {
            if (!socket_->send(first, blocks.empty()
                                          ? zmq::send_flags::dontwait
                                          : zmq::send_flags::dontwait | zmq::send_flags::sndmore)) {
                return false;
            }
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                const bool last = i + 1 == blocks.size();
                const std::size_t copiedEnd = last ? copied.size() : blocks[i + 1].offset;
                const bool copiedAfter = copiedEnd > blocks[i].offset;
                auto* holder = new LentBlock{blocks[i].owner};
                holder->ready.store(true, std::memory_order_release);
                zmq::message_t lent;
                try {
                    lent.rebuild(const_cast<void*>(blocks[i].data), blocks[i].size, &freeLent,
                                 holder);
                } catch (...) {
                    delete holder;
                    throw;
                }
                // The parts after the first go whenever the first went.
                socket_->send(
                    lent, last && !copiedAfter ? zmq::send_flags::none : zmq::send_flags::sndmore);
                if (copiedAfter) {
                    zmq::message_t rest(copied.data() + blocks[i].offset,
                                        copiedEnd - blocks[i].offset);
                    socket_->send(rest, last ? zmq::send_flags::none : zmq::send_flags::sndmore);
                }
            }
        } catch (const zmq::error_t& e) {
            log_.report(node_ + ": cannot send: " + e.what());
            return false;
        }
        ++sequence_;
        return true;
    }

    const std::type_info& messageClass_;
    const std::uint32_t codecVersion_;
    const EncodeFunction encode_;
    std::mutex mutex_;  // the socket and everything below
    std::unique_ptr<zmq::socket_t> socket_;
    CloseWatch watch_;  // the socket's, while it is bound
    int linger_ = 0;
    std::string node_;
    std::string bound_;
    std::string head_;  // up to the sequence number, the same for every message of a run
    std::uint64_t sequence_ = 0;
    Encoder encoder_;
    PartPool* const parts_;  // the first parts' buffers
    RateLimitedLog log_;
};

// --- subscriber ---------------------------------------------------------------------------

class SubscriberCore {
public:
    // Frames of more parts than this are garbage: no publisher of ours sends them.
    static constexpr std::size_t kMaxParts = 64;
    // Publishers' runs remembered for counting gaps; beyond, one is forgotten.
    static constexpr std::size_t kMaxRuns = 256;
    // The stop arrives as a message; the flag, looked at after every poll of at most this
    // long, is the way out when it cannot.
    static constexpr long kPollMs = 200;

    SubscriberCore(OutputBase* out, std::string typeName, std::uint32_t codecVersion,
                   DecodeFunction decode, PooledDecodeFunction pooled)
        : out_(out),
          typeName_(std::move(typeName)),
          codecVersion_(codecVersion),
          decode_(decode),
          quick_{decode, pooled, pooled != nullptr ? new MessagePool : nullptr},
          payload_(kMaxParts) {
        // From the magic to the codec version: what every good frame's head holds after
        // its topic.
        const std::string head = headPrefix(std::string(), typeName_, codecVersion_, 0);
        expected_ = head.substr(1, head.size() - 1 - 8);
    }
    ~SubscriberCore() {
        if (quick_.pool != nullptr)
            quick_.pool->close();
    }
    SubscriberCore(const SubscriberCore&) = delete;
    SubscriberCore& operator=(const SubscriberCore&) = delete;

    bool start(const std::string& node, const Settings& settings,
               const std::shared_ptr<SubscriberCore>& self) {
        stop();
        received = sent = dropped = rejected = 0;
        // Each run has its own flag: a run stopped from inside its output's subscriber ends
        // after that call even when a new run has started meanwhile.
        auto stopping = std::make_shared<std::atomic<bool>>(false);
        stopping_ = stopping;
        node_ = node;
        runs_.clear();
        last_ = runs_.end();
        static std::atomic<std::uint64_t> stops{0};
        const std::string stopEndpoint = "inproc://nb-net-stop-" + std::to_string(++stops);
        stopper_ = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::pair);
        stopper_->set(zmq::sockopt::linger, 0);
        stopper_->bind(stopEndpoint);
        std::promise<std::string> opened;
        std::future<std::string> result = opened.get_future();
        // The thread shares the core, so that one left to end by itself (a stop from
        // inside the output's subscriber) never touches freed state.
        thread_ = std::thread(
            [self, settings, stopEndpoint, stopping, opened = std::move(opened)]() mutable {
                self->run(settings, stopEndpoint, opened, *stopping);
            });
        const std::string error = result.get();
        if (!error.empty()) {
            thread_.join();
            stopper_.reset();
            std::cerr << error << std::endl;
            return false;
        }
        return true;
    }

    void stop() {
        if (!thread_.joinable())
            return;
        stopping_->store(true, std::memory_order_relaxed);
        if (std::this_thread::get_id() == thread_.get_id()) {
            // From inside the output's subscriber: the thread ends after that subscriber.
            thread_.detach();
            stopper_.reset();
            return;
        }
        try {
            stopper_->send(zmq::message_t(), zmq::send_flags::none);
        } catch (const zmq::error_t& e) {
            std::cerr << node_ << ": cannot signal the receiving thread: " << e.what() << std::endl;
        }
        thread_.join();
        stopper_.reset();
        std::lock_guard<std::mutex> lock(boundMutex_);
        bound_.clear();
    }

    std::string boundEndpoint() {
        std::lock_guard<std::mutex> lock(boundMutex_);
        return bound_;
    }

    std::unique_ptr<SettingProperties> settings;
    Property<long long>* maxSize = nullptr;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> rejected{0};

private:
    // The receiving thread: opens its sockets, reports how that went, and receives until
    // the stop signal arrives. Both sockets live and die on this thread.
    void run(const Settings& settings, const std::string& stopEndpoint,
             std::promise<std::string>& opened, const std::atomic<bool>& stopping) {
        std::unique_ptr<zmq::socket_t> socket;
        std::unique_ptr<zmq::socket_t> stopped;
        try {
            socket = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::sub);
            socket->set(zmq::sockopt::rcvhwm, settings.hwm);
            socket->set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(settings.maxSize));
            if (settings.topic.empty())
                socket->set(zmq::sockopt::subscribe, "");
            else
                socket->set(zmq::sockopt::subscribe, settings.topic + std::string(1, '\0'));
            stopped = std::make_unique<zmq::socket_t>(context(), zmq::socket_type::pair);
            stopped->set(zmq::sockopt::linger, 0);
            stopped->connect(stopEndpoint);
        } catch (const zmq::error_t& e) {
            opened.set_value(node_ + ": cannot make a socket: " + e.what());
            return;
        }
        CloseWatch watch;
        watch.watch(*socket, settings, node_);
        std::string bound;
        std::string error;
        if (!open(*socket, settings, node_, bound, error)) {
            socket->set(zmq::sockopt::linger, 0);
            watch.forget(*socket);
            opened.set_value(error);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(boundMutex_);
            bound_ = bound;
        }
        // ZeroMQ ends a connection on which a peer sent a part above max_size and, on the
        // connecting side, does not make it again: the monitor tells, and the connection
        // is made anew. A connection that broke otherwise is made anew the same way.
        std::unique_ptr<zmq::socket_t> monitor;
        if (!settings.bind) {
            try {
                monitor = openMonitor(*socket, ZMQ_EVENT_DISCONNECTED);
            } catch (const zmq::error_t& e) {
                // Without it the bridge works; only a connection ZeroMQ gave up stays gone.
                std::cerr << node_ << ": cannot watch the connection: " << e.what() << std::endl;
            }
        }
        opened.set_value(std::string());
        receive(*socket, *stopped, monitor.get(), settings.endpoint, stopping);
        if (monitor != nullptr)
            zmq_socket_monitor(socket->handle(), nullptr, 0);
        // The stop that waits for this thread returns with the port free again.
        watch.close(socket, bound, settings.linger);
    }

    // Makes the connection to `endpoint` anew after the monitor told of its end.
    void reconnect(zmq::socket_t& socket, zmq::socket_t& monitor, const std::string& endpoint) {
        bool disconnected = false;
        for (;;) {
            zmq::message_t event;
            if (!monitor.recv(event, zmq::recv_flags::dontwait))
                break;
            std::uint16_t id = 0;
            if (event.size() >= sizeof id)
                std::memcpy(&id, event.data(), sizeof id);
            while (event.more() && monitor.recv(event, zmq::recv_flags::dontwait)) {
            }
            disconnected = disconnected || id == ZMQ_EVENT_DISCONNECTED;
        }
        if (!disconnected)
            return;
        // A connection that ZeroMQ still retries is taken down first, so that one remains.
        zmq_disconnect(socket.handle(), endpoint.c_str());
        if (zmq_connect(socket.handle(), endpoint.c_str()) != 0) {
            log_.report(node_ + ": cannot connect to " + endpoint +
                        " again: " + zmq_strerror(zmq_errno()));
        }
    }

    void receive(zmq::socket_t& socket, zmq::socket_t& stopped, zmq::socket_t* monitor,
                 const std::string& endpoint, const std::atomic<bool>& stopping) {
        zmq_pollitem_t items[3] = {
            {socket.handle(), 0, ZMQ_POLLIN, 0},
            {stopped.handle(), 0, ZMQ_POLLIN, 0},
            {monitor != nullptr ? monitor->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
        const int watched = monitor != nullptr ? 3 : 2;
        std::vector<zmq::message_t> parts(kMaxParts);
        std::vector<Decoder::Piece> pieces(kMaxParts);
        for (;;) {
            if (stopping.load(std::memory_order_relaxed))
                return;
            if (zmq_poll(items, watched, kPollMs) < 0) {
                if (zmq_errno() == EINTR)
                    continue;
                std::cerr << node_ << ": cannot wait for messages: " << zmq_strerror(zmq_errno())
                          << std::endl;
                return;
            }
            if ((items[1].revents & ZMQ_POLLIN) != 0)
                return;
            if (monitor != nullptr && (items[2].revents & ZMQ_POLLIN) != 0)
                reconnect(socket, *monitor, endpoint);
            if ((items[0].revents & ZMQ_POLLIN) == 0)
                continue;
            // Whatever waits, then back to the poll, which also hears the stop.
            for (int i = 0; i < 1024 && !stopping.load(std::memory_order_relaxed); ++i) {
                std::size_t count = 0;
                if (!receiveFrame(socket, parts, count))
                    break;
                for (std::size_t k = 0; k < count && k < kMaxParts; ++k)
                    pieces[k] = Decoder::Piece{parts[k].data(), parts[k].size()};
                handle(pieces.data(), count, stopping);
            }
        }
    }

    // Reads one frame's parts into `parts` (`count` of them, more than kMaxParts when it
    // had too many: those beyond are read and let go); false when none waits.
    bool receiveFrame(zmq::socket_t& socket, std::vector<zmq::message_t>& parts,
                      std::size_t& count) {
        count = 0;
        zmq::message_t extra;
        for (;;) {
            zmq::message_t& part = count < kMaxParts ? parts[count] : extra;
            try {
                const auto got = socket.recv(
                    part, count == 0 ? zmq::recv_flags::dontwait : zmq::recv_flags::none);
                if (!got)
                    return false;
            } catch (const zmq::error_t& e) {
                if (e.num() == EINTR && count == 0)
                    return false;
                if (e.num() == EINTR)
                    continue;
                throw;
            }
            ++count;
            if (!part.more())
                return true;
        }
    }

    void handle(const Decoder::Piece* pieces, std::size_t count,
                const std::atomic<bool>& stopping) {
        bump(received);
        std::uint64_t run = 0;
        std::uint64_t sequence = 0;
        // A good frame takes the quick way; any other is named by the full check.
        if (count > kMaxParts || !quickCheck(pieces, count, expected_, quick_, payload_.data(), run,
                                             sequence, message_)) {
            FrameFault fault = FrameFault::Garbage;
            if (count > kMaxParts) {
                detail_ = std::to_string(count) + " parts";
            } else {
                fault = checkFrame(pieces, count, typeName_, codecVersion_, decode_, header_,
                                   message_, detail_);
            }
            if (fault != FrameFault::None) {
                bump(rejected);
                const std::uint64_t total = rejected.load(std::memory_order_relaxed);
                log_.report(node_ + ": rejected a frame (" + toText(fault) + ": " + detail_ +
                            "); " + std::to_string(total) + " rejected since start");
                if (fault != FrameFault::Garbage)
                    passOver(header_.run, header_.sequence);
                return;
            }
            run = header_.run;
            sequence = header_.sequence;
        }
        countGap(run, sequence);
        std::shared_ptr<MessageBase> msg = std::move(message_);
        try {
            out_->send(msg);
        } catch (const std::exception& e) {
            log_.report(node_ + ": output: " + e.what());
        } catch (...) {
            log_.report(node_ + ": output: unknown exception");
        }
        // A run stopped inside that call may have been followed by a new one, which counts
        // from zero on a thread of its own.
        if (!stopping.load(std::memory_order_relaxed))
            bump(sent);
    }

    // A rejected frame with a head of ours: in a run already seen, it takes its place in
    // the sequence, so that it counts as rejected and not again as a gap. It starts no
    // run, and one from the past moves nothing back.
    void passOver(std::uint64_t run, std::uint64_t sequence) {
        auto found = last_ != runs_.end() && last_->first == run ? last_ : runs_.find(run);
        if (found == runs_.end() || sequence < found->second)
            return;
        bump(dropped, sequence - found->second);
        found->second = sequence + 1;
    }

    void countGap(std::uint64_t run, std::uint64_t sequence) {
        // Frames come in runs of one publisher: the last one found is looked at first.
        auto found = last_ != runs_.end() && last_->first == run ? last_ : runs_.find(run);
        if (found == runs_.end()) {
            // What this run sent before the subscription arrived was never ours to lose.
            if (runs_.size() >= kMaxRuns)
                runs_.erase(runs_.begin());
            last_ = runs_.emplace(run, sequence + 1).first;
            return;
        }
        last_ = found;
        if (sequence > found->second)
            bump(dropped, sequence - found->second);
        found->second = sequence + 1;
    }

    OutputBase* const out_;
    const std::string typeName_;
    const std::uint32_t codecVersion_;
    const DecodeFunction decode_;
    const QuickDecode quick_;              // its pool lives on while a message of it does
    std::string expected_;                 // the head's bytes after the topic, up to the run
    std::vector<Decoder::Piece> payload_;  // the quick check's pieces of a payload
    std::string node_;
    std::unique_ptr<zmq::socket_t> stopper_;  // the controlling side of the stop signal
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> stopping_;  // the current run's
    std::mutex boundMutex_;
    std::string bound_;
    // The receiving thread's own.
    std::map<std::uint64_t, std::uint64_t> runs_;  // next sequence number expected, by run
    std::map<std::uint64_t, std::uint64_t>::iterator last_ = runs_.end();  // the last run seen
    FrameHeader header_;
    std::shared_ptr<MessageBase> message_;
    std::string detail_;
    RateLimitedLog log_;
};

}  // namespace detail

// --- nodes --------------------------------------------------------------------------------

namespace {

const char* const kHwmText =
    "messages that may wait for each subscriber, 0 for no limit; read at start";

}  // namespace

class PublisherBase::Input final : public InputBase {
public:
    explicit Input(detail::PublisherCore& core) : core_(core) {}
    ~Input() override { disconnectAll(); }

    // Cuts every joint, for the publisher that goes.
    void cut() noexcept { disconnectAll(); }

    void receive(const std::shared_ptr<MessageBase>& msg) override { core_.publish(msg); }
    std::string messageType() const override { return core_.typeName; }
    std::string description() const override { return "messages to publish"; }
    std::size_t messageCount() const override {
        return static_cast<std::size_t>(core_.received.load(std::memory_order_relaxed));
    }
    std::shared_ptr<MessageBase> lastMessage() const override { return nullptr; }
    void reset() override {}

private:
    detail::PublisherCore& core_;
};

PublisherBase::PublisherBase(std::string typeName, const std::type_info& messageClass,
                             std::uint32_t codecVersion, EncodeFunction encode)
    : core_(std::make_shared<detail::PublisherCore>(std::move(typeName), messageClass, codecVersion,
                                                    encode)) {
    core_->settings = std::make_unique<detail::SettingProperties>(
        *this, true, "sent with every message; no zero byte; read at start", kHwmText);
    addProperty("received", std::make_unique<ReadOnlyProperty>(
                                core_->received, "messages that reached the input; read-only"));
    addProperty("sent", std::make_unique<ReadOnlyProperty>(core_->sent,
                                                           "messages handed to ZeroMQ; read-only"));
    addProperty("dropped", std::make_unique<ReadOnlyProperty>(
                               core_->dropped,
                               "messages ZeroMQ refused or that came while stopped; read-only"));
    addProperty("rejected", std::make_unique<ReadOnlyProperty>(
                                core_->rejected, "messages the codec refused; read-only"));
    auto input = std::make_unique<Input>(*core_);
    in_ = input.get();
    addInput("in", std::move(input));
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

PublisherBase::~PublisherBase() {
    end();
    in_->cut();
    setStopCallback({});
}

std::uint64_t PublisherBase::received() const {
    return core_->received.load();
}
std::uint64_t PublisherBase::sent() const {
    return core_->sent.load();
}
std::uint64_t PublisherBase::dropped() const {
    return core_->dropped.load();
}
std::uint64_t PublisherBase::rejected() const {
    return core_->rejected.load();
}
std::string PublisherBase::boundEndpoint() const {
    return core_->boundEndpoint();
}

void PublisherBase::publish(const std::shared_ptr<MessageBase>& msg) {
    core_->publish(msg);
}

bool PublisherBase::begin() {
    detail::Settings values;
    if (!core_->settings->read(*this, values))
        return false;
    return core_->start(detail::nodeName(*this), values);
}

void PublisherBase::end() {
    core_->stop();
}

SubscriberBase::SubscriberBase(std::unique_ptr<OutputBase> out, std::string typeName,
                               std::uint32_t codecVersion, DecodeFunction decode)
    : SubscriberBase(std::move(out), std::move(typeName), codecVersion, decode, nullptr) {}

SubscriberBase::SubscriberBase(std::unique_ptr<OutputBase> out, std::string typeName,
                               std::uint32_t codecVersion, DecodeFunction decode,
                               detail::PooledDecodeFunction pooled)
    : core_(std::make_shared<detail::SubscriberCore>(out.get(), std::move(typeName), codecVersion,
                                                     decode, pooled)) {
    core_->settings = std::make_unique<detail::SettingProperties>(
        *this, false,
        "receive only messages published under exactly this topic; empty: every topic; read "
        "at start",
        "messages that may wait in the socket, 0 for no limit; read at start");
    core_->maxSize = addTypedProperty(
        *this, "max_size", kDefaultMaxMessageSize,
        "largest message part accepted, in bytes; ZeroMQ drops the connection of a peer that "
        "sends a larger one; 0 or -1: no limit; read at start",
        Descriptor<long long>().minimum(-1));
    addProperty("received", std::make_unique<ReadOnlyProperty>(core_->received,
                                                               "frames that arrived; read-only"));
    addProperty("sent", std::make_unique<ReadOnlyProperty>(
                            core_->sent, "messages sent on the output; read-only"));
    addProperty("dropped",
                std::make_unique<ReadOnlyProperty>(
                    core_->dropped, "messages lost on the way, from sequence gaps; read-only"));
    addProperty("rejected",
                std::make_unique<ReadOnlyProperty>(
                    core_->rejected,
                    "frames of another type or version, cut short, too long or garbage; "
                    "read-only"));
    addOutput("out", std::move(out));
    setStartCallback([this] { return begin(); });
    setStopCallback([this] { end(); });
}

SubscriberBase::~SubscriberBase() {
    end();
    setStopCallback({});
}

std::uint64_t SubscriberBase::received() const {
    return core_->received.load();
}
std::uint64_t SubscriberBase::sent() const {
    return core_->sent.load();
}
std::uint64_t SubscriberBase::dropped() const {
    return core_->dropped.load();
}
std::uint64_t SubscriberBase::rejected() const {
    return core_->rejected.load();
}
std::string SubscriberBase::boundEndpoint() const {
    return core_->boundEndpoint();
}

bool SubscriberBase::begin() {
    detail::Settings values;
    if (!core_->settings->read(*this, values))
        return false;
    values.maxSize = core_->maxSize->get();
    if (values.maxSize <= 0)
        values.maxSize = -1;
    return core_->start(detail::nodeName(*this), values, core_);
}

void SubscriberBase::end() {
    core_->stop();
}

}  // namespace nb::net
