// Load tests: many threads on one output, a chain of forwarding nodes, a queue restarted
// while senders push, the memory pool while it ages, the application's wait and quit, a
// tree of 10,000 nodes and one of 100,000 levels. Each runs for a bounded time (or size),
// checks exact totals afterwards and is guarded by a watchdog, so a deadlock fails the test
// instead of hanging it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nb/nb.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Msg = std::shared_ptr<nb::MessageBase>;
using nb::NodeBase;

// Swallows everything written to std::cout while it lives (the application and the pool
// write lines that would only slow the runs down).
class QuietCout {
public:
    QuietCout() : old_(std::cout.rdbuf(&sink_)) {}
    ~QuietCout() { std::cout.rdbuf(old_); }

private:
    struct Sink : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } sink_;
    std::streambuf* old_;
};

// Starts `count` threads running `body(index)` once all of them exist, and joins them.
template <typename Body>
void runThreads(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&go, &body, i] {
            while (!go.load())
                std::this_thread::yield();
            body(i);
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
}

std::uint64_t payloadOf(const Msg& msg) {
    return static_cast<const nb::Message<std::uint64_t>&>(*msg).payload();
}

// Figures of a run, for docs/reliability.md; ctest shows them with --verbose.
void figures(const std::string& line) {
    std::printf("[ figures  ] %s\n", line.c_str());
    std::fflush(stdout);
    testing::Test::RecordProperty("figures", line);
}

}  // namespace

// --- one output, many threads ----------------------------------------------------------

namespace {

constexpr std::size_t kNoId = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// Per sending thread: the ids delivered so far during its current send, and the place of
// that send in the order in which sends held the output's lock.
thread_local std::size_t lastDeliveredId = kNoId;
thread_local std::uint64_t currentSend = 0;

// Stamps from one clock shared by all threads, so that "before" and "after" compare
// across threads.
std::atomic<std::uint64_t> stamps{0};
std::uint64_t stamp() {
    return stamps.fetch_add(1);
}

struct SendRecord {
    std::uint64_t begin;  // before send was called
    std::uint64_t end;    // after it returned
};

struct SubscriptionRecord {
    std::atomic<std::size_t> id{kNoId};  // known once subscribe has returned
    std::uint64_t before = 0;            // before subscribe was called
    std::uint64_t begin = 0;             // after it returned
    std::uint64_t end = kNever;          // before unsubscribe was called
    std::uint64_t after = kNever;        // after it returned
    std::vector<std::uint64_t> got;      // places of the sends received; under the lock
};

}  // namespace

TEST(OutputStress, ChurningSubscriptionsGetExactlyTheSendsTheySpan) {
    constexpr int kSenders = 8;
    constexpr int kChurners = 4;
    constexpr auto kRun = 2s;
    constexpr std::size_t kMaxSendsPerSender = 150000;  // bounds the records' memory
    test::Watchdog watchdog("output stress");

    nb::TypedOutput<std::uint64_t> out;
    std::atomic<std::size_t> added{0}, removed{0}, orderViolations{0};
    out.subscriberAdded.connect([&](std::size_t) { ++added; });
    out.subscriberRemoved.connect([&](std::size_t) { ++removed; });

    const auto checkOrder = [&orderViolations](std::size_t id) {
        if (id == kNoId)
            return;  // the first sends may arrive before subscribe has returned
        if (lastDeliveredId != kNoId && id <= lastDeliveredId)
            ++orderViolations;
        lastDeliveredId = id;
    };
    // The first subscription stays for the whole run and, having the smallest id, is
    // called first in every send: it numbers the sends in lock order and keeps their
    // payloads, so `steadyPayloads[place]` names the message of every place.
    std::vector<std::uint64_t> steadyPayloads;
    std::uint64_t places = 0;  // under the lock
    const std::size_t steadyId = out.subscribe([&](const Msg& msg) {
        currentSend = places++;
        steadyPayloads.push_back(payloadOf(msg));
        checkOrder(0);
    });
    const auto subscriber = [&](SubscriptionRecord& record) {
        return [&record, &checkOrder](const Msg&) {
            record.got.push_back(currentSend);
            checkOrder(record.id.load());
        };
    };

    std::vector<std::vector<SendRecord>> sends(kSenders);
    std::vector<std::deque<SubscriptionRecord>> churned(kChurners);
    std::vector<std::size_t> noOpUnsubscribes(kChurners, 0);
    const auto deadline = Clock::now() + kRun;

    runThreads(kSenders + kChurners, [&](int index) {
        if (index < kSenders) {
            auto& mine = sends[index];
            mine.reserve(kMaxSendsPerSender);
            const std::uint64_t base = static_cast<std::uint64_t>(index) << 32;
            while (mine.size() < kMaxSendsPerSender && Clock::now() < deadline) {
                auto msg = nb::makeMessage<std::uint64_t>(base | mine.size());
                SendRecord record;
                record.begin = stamp();
                lastDeliveredId = kNoId;
                out.send(msg);
                record.end = stamp();
                mine.push_back(record);
            }
            return;
        }
        const int c = index - kSenders;
        std::mt19937 random(static_cast<unsigned>(c));
        std::vector<SubscriptionRecord*> held;
        while (Clock::now() < deadline) {
            const unsigned roll = random() % 16;
            if (held.size() < 3 && roll < 7) {
                SubscriptionRecord& record = churned[c].emplace_back();
                record.before = stamp();
                const std::size_t id = out.subscribe(subscriber(record));
                record.begin = stamp();
                record.id = id;
                held.push_back(&record);
            } else if (!held.empty() && roll < 14) {
                const std::size_t pick = random() % held.size();
                SubscriptionRecord* record = held[pick];
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
                record->end = stamp();
                out.unsubscribe(record->id);
                record->after = stamp();
            } else if (!churned[c].empty() && churned[c].front().after != kNever) {
                out.unsubscribe(churned[c].front().id);  // gone already: removes nothing
                ++noOpUnsubscribes[c];
            } else {
                std::this_thread::sleep_for(50us);
            }
        }
    });

    // The steady subscription saw every message once: each sender's messages appear in
    // the order it sent them, none missing, none twice.
    std::size_t totalSends = 0;
    std::vector<std::uint64_t> nextOf(kSenders, 0);
    std::size_t steadyErrors = 0;
    for (std::uint64_t payload : steadyPayloads) {
        const std::size_t sender = payload >> 32;
        if (sender >= kSenders || (payload & 0xffffffffu) != nextOf[sender]++)
            ++steadyErrors;
    }
    for (int s = 0; s < kSenders; ++s) {
        totalSends += sends[s].size();
        EXPECT_EQ(nextOf[s], sends[s].size()) << "messages of sender " << s;
    }
    EXPECT_EQ(steadyErrors, 0u) << "the steady subscription missed or doubled messages";
    ASSERT_EQ(steadyPayloads.size(), totalSends);
    const auto sendAt = [&](std::uint64_t place) -> const SendRecord& {
        const std::uint64_t payload = steadyPayloads[place];
        return sends[payload >> 32][payload & 0xffffffffu];
    };

    // Sends in the order they began, to find those inside a subscription's life.
    std::vector<SendRecord> byBegin;
    for (const auto& mine : sends)
        byBegin.insert(byBegin.end(), mine.begin(), mine.end());
    std::sort(byBegin.begin(), byBegin.end(),
              [](const SendRecord& a, const SendRecord& b) { return a.begin < b.begin; });

    std::vector<std::size_t> ids{steadyId};
    std::size_t stillSubscribed = 1, unsubscribes = 0, deliveries = steadyPayloads.size();
    std::size_t missing = 0, doubled = 0, outsideLife = 0;
    for (int c = 0; c < kChurners; ++c) {
        std::size_t previous = 0;
        bool first = true;
        for (SubscriptionRecord& record : churned[c]) {
            EXPECT_TRUE(first || record.id > previous) << "ids of one thread must increase";
            first = false;
            previous = record.id;
            ids.push_back(record.id);
            if (record.after == kNever)
                ++stillSubscribed;
            else
                ++unsubscribes;
            deliveries += record.got.size();

            // Places come in lock order, so a double shows as a step that does not rise.
            for (std::size_t k = 1; k < record.got.size(); ++k)
                doubled += record.got[k] <= record.got[k - 1];
            // A send that began after subscribe returned and ended before unsubscribe began
            // must have arrived; none may arrive from outside the subscription's life. With
            // no doubles, equal counts mean every required send arrived.
            const auto spanned = [&record](const SendRecord& send) {
                return send.begin > record.begin && send.end < record.end;
            };
            std::size_t gotSpanned = 0;
            for (std::uint64_t place : record.got) {
                const SendRecord& send = sendAt(place);
                if (send.end < record.before || send.begin > record.after)
                    ++outsideLife;
                gotSpanned += spanned(send);
            }
            std::size_t required = 0;
            auto it = std::upper_bound(
                byBegin.begin(), byBegin.end(), record.begin,
                [](std::uint64_t t, const SendRecord& send) { return t < send.begin; });
            for (; it != byBegin.end() && it->begin < record.end; ++it)
                required += spanned(*it);
            missing += required - gotSpanned;
        }
    }
    EXPECT_EQ(missing, 0u) << "messages sent while a subscription existed did not reach it";
    EXPECT_EQ(doubled, 0u) << "messages delivered twice to one subscription";
    EXPECT_EQ(outsideLife, 0u) << "messages delivered outside a subscription's life";
    EXPECT_EQ(orderViolations.load(), 0u) << "a send did not go in ascending id order";

    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << "an id was reused";
    EXPECT_EQ(ids.back() + 1, ids.size()) << "ids must count up from 0 without gaps";
    EXPECT_EQ(out.subscriberCount(), stillSubscribed);
    EXPECT_EQ(added.load(), ids.size());
    std::size_t noOps = 0;
    for (std::size_t n : noOpUnsubscribes)
        noOps += n;
    EXPECT_EQ(removed.load(), unsubscribes + noOps);
    EXPECT_GT(unsubscribes, 0u);

    figures("output: " + std::to_string(totalSends) + " messages from " + std::to_string(kSenders) +
            " threads, " + std::to_string(ids.size()) + " subscriptions, " +
            std::to_string(deliveries) + " deliveries checked");
}

// Inputs joined to two busy outputs go while other threads send: through their node,
// directly, or after their ScopedConnection. A send must end before an input goes or never
// reach it: no callback may run once its input's destruction has returned (and
// AddressSanitizer sees any call into a freed input). Another thread lists joints the
// whole time.
TEST(OutputStress, InputsGoWhileOthersSend) {
    constexpr int kSenders = 4;
    constexpr int kListers = 1;
    constexpr auto kRun = 1500ms;
    test::Watchdog watchdog("inputs going while others send");

    nb::TypedOutput<std::uint64_t> outputs[2];
    std::atomic<std::size_t> removedSignals{0};
    for (auto& out : outputs)
        out.subscriberRemoved.connect([&](std::size_t) { ++removedSignals; });
    NodeBase holder;

    // One record per input, kept until the end, so that a late callback finds it.
    struct Record {
        std::atomic<bool> gone{false};
        std::atomic<std::uint64_t> got{0};
    };
    std::deque<Record> records;
    std::atomic<std::size_t> lateCalls{0}, joinsMade{0}, lateHandles{0}, listed{0};
    std::atomic<bool> stop{false};
    std::uint64_t sent[kSenders] = {};
    const auto deadline = Clock::now() + kRun;

    runThreads(kSenders + kListers + 1, [&](int index) {
        if (index < kSenders) {
            auto msg = nb::makeMessage<std::uint64_t>(index);
            while (!stop.load()) {
                outputs[index % 2].send(msg);
                ++sent[index];
            }
            return;
        }
        if (index < kSenders + kListers) {
            while (!stop.load())
                listed += outputs[0].joints().size() + outputs[1].joints().size();
            return;
        }
        std::mt19937 random(5);
        for (std::uint64_t round = 0; Clock::now() < deadline; ++round) {
            Record& record = records.emplace_back();
            auto input =
                std::make_unique<nb::TypedInput<std::uint64_t>>([&record, &lateCalls](const auto&) {
                    if (record.gone.load())
                        ++lateCalls;
                    ++record.got;
                });
            nb::TypedInput<std::uint64_t>* raw = input.get();
            std::optional<nb::ScopedConnection> scoped;
            nb::connect(&outputs[0], raw);
            scoped.emplace(nb::connect(&outputs[1], raw));
            joinsMade += 2;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
            switch (round % 3) {
                case 0:
                    holder.addInput("in", std::move(input));
                    holder.removeInput(raw);
                    ++lateHandles;
                    break;
                case 1:
                    input.reset();
                    ++lateHandles;
                    break;
                default:
                    scoped.reset();
                    input.reset();
                    break;
            }
            record.gone = true;
        }
        stop = true;
    });

    std::uint64_t total = 0, delivered = 0;
    for (std::uint64_t n : sent)
        total += n;
    for (const Record& record : records)
        delivered += record.got.load();
    EXPECT_EQ(lateCalls.load(), 0u) << "an input was called after it was gone";
    EXPECT_LE(delivered, total * 2);
    EXPECT_EQ(outputs[0].subscriberCount() + outputs[1].subscriberCount(), 0u);
    EXPECT_TRUE(outputs[0].joints().empty() && outputs[1].joints().empty());
    EXPECT_EQ(removedSignals.load(), joinsMade.load() + lateHandles.load())
        << "one signal per joint cut, and one more per ScopedConnection that died after";
    EXPECT_GT(delivered, 0u);

    figures("inputs going: " + std::to_string(records.size()) + " inputs destroyed while " +
            std::to_string(total) + " messages were sent from " + std::to_string(kSenders) +
            " threads, " + std::to_string(delivered) + " deliveries, " +
            std::to_string(listed.load()) + " joints listed");
}

// --- a chain of forwarding nodes across threads -----------------------------------------

TEST(ChainStress, ForwardingNodesKeepExactTotalsWithoutDeadlock) {
    constexpr int kNodes = 8;
    constexpr int kThreads = 4;
    constexpr auto kRun = 1500ms;
    constexpr std::uint64_t kMaxPerThread = 200000;
    test::Watchdog watchdog("chain stress");

    // n0 -> n1 -> ... -> n7 -> sink; thread t feeds the chain at n(2t), so every node but the
    // first is entered by several threads and the outputs' locks are taken from different
    // starting points.
    NodeBase root;
    for (int i = 0; i < kNodes; ++i) {
        auto node = std::make_unique<NodeBase>();
        auto* out = new nb::TypedOutput<std::uint64_t>;
        node->addOutput("out", std::unique_ptr<nb::OutputBase>(out));
        node->addInput("in", std::make_unique<nb::TypedInput<std::uint64_t>>(
                                 [out](const auto& msg) { out->send(msg); }));
        root.addNode("n" + std::to_string(i), std::move(node));
    }
    std::vector<nb::Connection> joints;
    for (int i = 0; i + 1 < kNodes; ++i) {
        joints.push_back(nb::connect(&root, "n" + std::to_string(i) + ".out", &root,
                                     "n" + std::to_string(i + 1) + ".in"));
    }
    std::atomic<std::uint64_t> perOrigin[kThreads] = {};
    nb::TypedInput<std::uint64_t> sink([&](const auto& msg) { ++perOrigin[msg->payload()]; });
    joints.push_back(nb::connect(root.output("n" + std::to_string(kNodes - 1) + ".out"), &sink));

    std::vector<std::unique_ptr<nb::TypedOutput<std::uint64_t>>> sources;
    for (int t = 0; t < kThreads; ++t) {
        sources.push_back(std::make_unique<nb::TypedOutput<std::uint64_t>>());
        joints.push_back(
            nb::connect(sources[t].get(), root.input("n" + std::to_string(2 * t) + ".in")));
    }

    std::uint64_t sent[kThreads] = {};
    const auto deadline = Clock::now() + kRun;
    runThreads(kThreads, [&](int t) {
        auto msg = nb::makeMessage<std::uint64_t>(t);
        while (sent[t] < kMaxPerThread && Clock::now() < deadline) {
            sources[t]->send(msg);
            ++sent[t];
        }
    });

    std::uint64_t total = 0;
    for (int t = 0; t < kThreads; ++t) {
        total += sent[t];
        EXPECT_EQ(perOrigin[t].load(), sent[t]) << "messages of thread " << t;
    }
    for (int i = 0; i < kNodes; ++i) {
        std::uint64_t expected = 0;
        for (int t = 0; t < kThreads; ++t)
            expected += 2 * t <= i ? sent[t] : 0;
        EXPECT_EQ(root.input("n" + std::to_string(i) + ".in")->messageCount(), expected)
            << "node n" << i;
    }
    EXPECT_EQ(sink.messageCount(), total);
    for (auto& joint : joints)
        joint.disconnect();

    std::uint64_t hops = 0;
    for (int t = 0; t < kThreads; ++t)
        hops += sent[t] * static_cast<std::uint64_t>(kNodes - 2 * t + 1);
    figures("chain: " + std::to_string(total) + " messages from " + std::to_string(kThreads) +
            " threads through " + std::to_string(kNodes) + " nodes, " + std::to_string(hops) +
            " deliveries");
}

// --- a queue stopped and started while senders push -------------------------------------

// Each round restarts the queue while four senders push without pause, then lets the
// senders finish and stops it: every message of the last run is counted exactly once,
// however the restart cut into a push (counted, waiting for room, or on its way in).
TEST(QueueStress, RestartsUnderLoadKeepEveryMessageCountedOnce) {
    constexpr int kSenders = 4;
    constexpr int kRounds = 200;
    test::Watchdog watchdog("queue stress");
    QuietCout quiet;
    std::uint64_t total = 0;
    for (const char* policy : {"block", "drop-oldest", "drop-newest"}) {
        SCOPED_TRACE(policy);
        nb::Queue<std::uint64_t> queue;
        queue.properties().at("capacity")->valueBase()->fromString("4");
        queue.properties().at("policy")->valueBase()->fromString(policy);
        std::atomic<std::uint64_t> delivered{0};
        queue.outputs().at("out")->subscribe([&](const Msg&) { ++delivered; });
        int bad = 0;
        for (int round = 0; round < kRounds && bad < 5; ++round) {
            EXPECT_TRUE(queue.start());
            std::atomic<bool> done{false};
            std::vector<std::thread> senders;
            for (int s = 0; s < kSenders; ++s) {
                senders.emplace_back([&queue, &done] {
                    const auto msg = nb::makeMessage<std::uint64_t>(0);
                    while (!done.load(std::memory_order_relaxed))
                        queue.push(msg);
                });
            }
            // Restart once the senders are busy, and again let some through before they end.
            const auto deadline = Clock::now() + 30s;
            while (queue.received() < 64 && Clock::now() < deadline)
                std::this_thread::yield();
            queue.stop();
            delivered = 0;  // the thread is joined: what comes from now on is the next run's
            EXPECT_TRUE(queue.start());
            while (queue.sent() < 16 && Clock::now() < deadline)
                std::this_thread::yield();
            done = true;
            for (auto& sender : senders)
                sender.join();
            queue.stop();
            const std::uint64_t received = queue.received(), sent = queue.sent(),
                                dropped = queue.dropped();
            total += received;
            if (received != sent + dropped || delivered.load() != sent || queue.level() != 0) {
                ++bad;
                ADD_FAILURE() << "round " << round << ": received " << received << ", sent " << sent
                              << ", dropped " << dropped << ", level " << queue.level()
                              << ", delivered " << delivered.load();
            }
        }
    }
    figures("queue: " + std::to_string(3 * kRounds) + " restarts under " +
            std::to_string(kSenders) + " senders, " + std::to_string(total) +
            " messages in the last runs");
}

// --- the memory pool under load while it ages --------------------------------------------

namespace {

// What the threads hold and what the pool's allocator has handed out, checked on every
// step: a block must never be handed to two users at once, nor freed while a user holds it.
struct PoolLedger {
    test::AllocationRecord storage;        // live storage with its size; its mutex guards all
    std::unordered_set<const char*> held;  // handed out to a user right now
    std::size_t handedTwice = 0, freedWhileHeld = 0;
};

PoolLedger& ledger() {
    static PoolLedger instance;
    return instance;
}

test::AllocationRecord& ledgerStorage() {
    static const bool hooked = [] {
        ledger().storage.onFree = [](const char* key) {
            if (ledger().held.count(key) != 0)
                ++ledger().freedWhileHeld;
        };
        return true;
    }();
    (void)hooked;
    return ledger().storage;
}

template <typename T>
using LedgerAllocator = test::RecordingAllocator<T, ledgerStorage>;

using CheckedPool = nb::MemoryPool<LedgerAllocator<char>>;

void take(const char* data) {
    std::lock_guard<std::mutex> lock(ledger().storage.mutex);
    if (!ledger().held.insert(data).second)
        ++ledger().handedTwice;
}

void letGo(const char* data) {
    std::lock_guard<std::mutex> lock(ledger().storage.mutex);
    ledger().held.erase(data);
}

std::size_t freesSoFar() {
    std::lock_guard<std::mutex> lock(ledger().storage.mutex);
    return ledger().storage.freedSizes.size();
}

}  // namespace

TEST(MemoryPoolStress, EightThreadsWhileAgeingFreesBlocks) {
    constexpr int kThreads = 8;
    constexpr auto kRun = 2500ms;  // spans at least two ageing passes
    test::Watchdog watchdog("memory pool stress");
    QuietCout quiet;

    std::string report;
    std::vector<CheckedPool::BlockInfo> lastSnapshot;
    std::size_t freesDuringRun = 0;
    std::atomic<std::uint64_t> handOuts{0}, corrupted{0};
    {
        auto owned = std::make_unique<CheckedPool>();
        CheckedPool& pool = *owned;
        pool.setMaxAge(0);  // every block given back goes with the next ageing pass
        auto deadline = Clock::now() + kRun;
        // The ageing must have freed something meanwhile; a loaded machine gets more time.
        const auto limit = Clock::now() + 60s;
        runThreads(kThreads, [&](int t) {
            std::mt19937 random(static_cast<unsigned>(t) + 100);
            struct Held {
                CheckedPool::Handle handle;  // empty for a raw block
                char* data;
                std::size_t size;
                char fill;
            };
            std::vector<Held> held;
            const auto release = [&](std::size_t pick) {
                Held h = std::move(held[pick]);
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(pick));
                // Another user writing into the same block would show here.
                if (std::any_of(h.data, h.data + h.size, [&](char c) { return c != h.fill; }))
                    ++corrupted;
                letGo(h.data);
                if (h.handle)
                    h.handle.reset();
                else
                    pool.giveBack(h.data);
            };
            std::uint64_t n = 0;
            while (Clock::now() < deadline || (freesSoFar() == 0 && Clock::now() < limit)) {
                if (held.size() < 4 && random() % 3 != 0) {
                    // Mostly small blocks, some up to 64 KiB, a few empty requests.
                    const unsigned roll = random() % 100;
                    const std::size_t bytes = roll < 5    ? 0
                                              : roll < 80 ? 1 + random() % 512
                                                          : 1 + random() % 65536;
                    Held h{{}, nullptr, 0, static_cast<char>('a' + (n++ % 26))};
                    if (random() % 2 == 0) {
                        h.handle = pool.acquire(bytes);
                        h.data = h.handle.data();
                        h.size = h.handle.size();
                    } else {
                        std::tie(h.data, h.size) = pool.acquireRaw(bytes);
                    }
                    take(h.data);
                    std::memset(h.data, h.fill, h.size);
                    held.push_back(std::move(h));
                    ++handOuts;
                } else if (!held.empty()) {
                    release(random() % held.size());
                }
            }
            while (!held.empty())
                release(held.size() - 1);
        });
        freesDuringRun = freesSoFar();

        // All given back: every block is unlocked and is live storage of its own size. The
        // ageing thread may free blocks meanwhile, so compare in a quiet moment.
        bool consistent = false;
        for (int attempt = 0; attempt < 100 && !consistent; ++attempt) {
            const std::size_t freesBefore = freesSoFar();
            lastSnapshot = pool.snapshot();
            std::map<const char*, std::size_t> allocated;
            {
                std::lock_guard<std::mutex> lock(ledger().storage.mutex);
                allocated = ledger().storage.live;
            }
            if (freesSoFar() != freesBefore)
                continue;
            consistent = true;
            EXPECT_EQ(allocated.size(), lastSnapshot.size()) << "storage outside the pool";
            for (const auto& block : lastSnapshot) {
                EXPECT_FALSE(block.locked);
                auto it = allocated.find(block.data);
                EXPECT_TRUE(it != allocated.end() && it->second == block.size);
            }
        }
        EXPECT_TRUE(consistent) << "the ageing thread never paused";

        std::ostringstream captured;
        std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
        // The report, written by the destructor: blocks freed by a pass since the
        // snapshot are gone from it, the others keep their order.
        owned.reset();
        std::cout.rdbuf(previous);
        report = captured.str();
    }

    EXPECT_EQ(ledger().handedTwice, 0u) << "a block was handed to two users at once";
    EXPECT_EQ(ledger().freedWhileHeld, 0u) << "a block was freed while a user held it";
    EXPECT_EQ(ledger().storage.sizeMismatches, 0u) << "storage freed with another size";
    EXPECT_EQ(corrupted.load(), 0u) << "a block was written by two users";
    EXPECT_GT(freesDuringRun, 0u) << "the ageing thread freed nothing during the run";
    EXPECT_TRUE(ledger().storage.live.empty()) << "the pools left storage behind";

    std::istringstream lines(report);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "mem pool statistics:");
    ASSERT_TRUE(std::getline(lines, line));
    const std::size_t count = std::stoul(line.substr(std::strlen("size: ")));
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, std::string(25, '='));
    std::vector<std::size_t> reported;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "block[" + std::to_string(i) + "]");
        ASSERT_TRUE(std::getline(lines, line));
        reported.push_back(std::stoul(line.substr(std::strlen("  size:   "))));
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "  locked: 0");
    }
    EXPECT_FALSE(std::getline(lines, line)) << "trailing line: " << line;
    // The reported sizes are the snapshot's, in order, less those a pass freed since.
    auto next = lastSnapshot.begin();
    for (std::size_t size : reported) {
        next = std::find_if(next, lastSnapshot.end(),
                            [size](const auto& block) { return block.size == size; });
        ASSERT_NE(next, lastSnapshot.end()) << "reported block of " << size << " bytes";
        ++next;
    }

    figures("memory pool: " + std::to_string(handOuts.load()) + " hand-outs on " +
            std::to_string(kThreads) + " threads, " + std::to_string(freesDuringRun) +
            " blocks freed by ageing during the run");
}

// --- the application's wait and quit from several threads -------------------------------

TEST(ApplicationStress, EveryWaiterReturnsAndTheStateEndsQuit) {
    constexpr int kWaiters = 6;
    constexpr auto kRun = 1500ms;
    constexpr int kMaxRounds = 400;
    test::Watchdog watchdog("application stress");
    QuietCout quiet;

    auto root = std::make_unique<NodeBase>();
    for (const char* name : {"a", "b", "c"})
        root->addNode(name, std::make_unique<NodeBase>());
    nb::Application app(0, nullptr, std::move(root));

    int rounds = 0;
    const auto deadline = Clock::now() + kRun;
    while (rounds < kMaxRounds && Clock::now() < deadline) {
        std::thread([&] { app.run(); }).join();
        ASSERT_EQ(app.state(), nb::Application::Running);

        std::atomic<int> ready{0};
        std::vector<nb::Application::State> seen(kWaiters);
        runThreads(kWaiters + 1, [&](int index) {
            if (index == kWaiters) {
                // The quitter waits for the waiters to be on their way, then quits.
                while (ready.load() < kWaiters)
                    std::this_thread::yield();
                app.quit();
                return;
            }
            ++ready;
            app.waitUntilQuit();
            seen[index] = app.state();
        });
        for (auto state : seen) {
            EXPECT_TRUE(state == nb::Application::Deinitializing ||
                        state == nb::Application::Uninitialized || state == nb::Application::Quit)
                << "a waiter returned in state " << state;
        }
        ASSERT_EQ(app.state(), nb::Application::Quit);
        ++rounds;
    }
    EXPECT_EQ(app.rootNode()->state(), NodeBase::Uninitialized);

    figures("application: " + std::to_string(rounds) + " rounds of run and quit with " +
            std::to_string(kWaiters) + " waiters each");
}

// --- a tree of 10,000 nodes ----------------------------------------------------------------

namespace {

// One signal as it fired: which signal and the child's name (the state for state changes).
// Both parts stay small, so that logging costs no allocation per signal.
using Entry = std::pair<std::string_view, std::string>;

struct Event {
    int node;
    Entry entry;
};

struct TreeLog {
    std::vector<Event> events;
    std::vector<int> parent;  // of every node index; -1 for the root
    std::vector<NodeBase*> nodes;
    std::vector<sigslot::scoped_connection> connections;

    // Leaves have ports and no children, the others children and no ports; signals of
    // what a node cannot have are left unwatched to keep 10,000 nodes cheap.
    int watch(NodeBase& node, int parentIndex, bool leaf) {
        const int index = static_cast<int>(nodes.size());
        nodes.push_back(&node);
        parent.push_back(parentIndex);
        const auto on = [&](auto registration, std::string_view what) {
            connections.emplace_back((node.*registration)([this, index, what](std::string name) {
                events.push_back({index, {what, std::move(name)}});
            }));
        };
        if (leaf) {
            on(&NodeBase::onInputAboutToRemove, "inputAboutToRemove");
            on(&NodeBase::onInputRemoved, "inputRemoved");
            on(&NodeBase::onOutputAboutToRemove, "outputAboutToRemove");
            on(&NodeBase::onOutputRemoved, "outputRemoved");
        } else {
            on(&NodeBase::onNodeAboutToRemove, "nodeAboutToRemove");
            on(&NodeBase::onNodeRemoved, "nodeRemoved");
        }
        on(&NodeBase::onPropertyAboutToRemove, "propertyAboutToRemove");
        on(&NodeBase::onPropertyRemoved, "propertyRemoved");
        connections.emplace_back(node.onStateChanged([this, index, &node] {
            events.push_back({index, {"state", std::to_string(node.state())}});
        }));
        return index;
    }
};

std::string twoDigits(int i) {
    return (i < 10 ? "0" : "") + std::to_string(i);
}

}  // namespace

TEST(TreeStress, TenThousandNodesTearDownInOrderAtEveryLevel) {
    // The root, 99 groups and 100 leaves in each: 10,000 nodes. Every leaf has an input,
    // an output and a property; each group publishes its leaves' properties and the root
    // publishes the groups', so the root holds links to links. All leaves form one chain of
    // connections, group after group.
    constexpr int kGroups = 99;
    constexpr int kLeaves = 100;
    test::Watchdog watchdog("tree stress");

    auto token = std::make_shared<int>(0);
    auto root = std::make_unique<NodeBase>();
    TreeLog log;
    log.watch(*root, -1, false);
    std::vector<nb::TypedOutput<int>*> outputs;
    std::vector<nb::InputBase*> inputs;
    for (int g = 0; g < kGroups; ++g) {
        auto group = std::make_unique<NodeBase>();
        const int groupIndex = log.watch(*group, 0, false);
        for (int l = 0; l < kLeaves; ++l) {
            auto leaf = std::make_unique<NodeBase>();
            log.watch(*leaf, groupIndex, true);
            auto out = std::make_unique<nb::TypedOutput<int>>();
            outputs.push_back(out.get());
            leaf->addOutput("out", std::move(out));
            auto in = std::make_unique<nb::TypedInput<int>>([token](const auto&) {});
            inputs.push_back(in.get());
            leaf->addInput("in", std::move(in));
            leaf->addProperty("p", std::make_unique<nb::Property<int>>(l));
            const std::string name = "l" + twoDigits(l);
            group->addNode(name, std::move(leaf));
            group->publishChildProperties(name, name + ".");
        }
        const std::string name = "g" + twoDigits(g);
        root->addNode(name, std::move(group));
        root->publishChildProperties(name, name + ".");
    }
    ASSERT_EQ(log.nodes.size(), 10000u);
    for (std::size_t i = 0; i + 1 < outputs.size(); ++i)
        nb::connect(outputs[i], inputs[i + 1]);
    ASSERT_EQ(root->properties().size(), static_cast<std::size_t>(kGroups * kLeaves));

    // The chain and the links of links work before the teardown.
    for (auto* out : outputs)
        out->send(nb::makeMessage(1));
    for (std::size_t i = 0; i < inputs.size(); ++i)
        ASSERT_EQ(inputs[i]->messageCount(), i == 0 ? 0u : 1u);
    root->properties().at("g42.l07.p")->valueBase()->fromString("4207");
    EXPECT_EQ(root->node("g42.l07")->property("p")->valueBase()->toString(), "4207");

    ASSERT_TRUE(root->start());
    log.events.clear();
    root.reset();
    EXPECT_EQ(token.use_count(), 1) << "inputs outlived the tree";

    // Per node, its own signals in the order of the teardown.
    const std::size_t n = log.nodes.size();
    std::vector<std::vector<Entry>> own(n);
    std::vector<std::size_t> firstRemoval(n, SIZE_MAX), lastRemoval(n, 0);
    std::vector<std::map<std::string, std::size_t>> stateAt(n);
    for (std::size_t i = 0; i < log.events.size(); ++i) {
        const Event& e = log.events[i];
        own[e.node].push_back(e.entry);
        if (e.entry.first == "state") {
            stateAt[e.node][e.entry.second] = i;
        } else {
            firstRemoval[e.node] = std::min(firstRemoval[e.node], i);
            lastRemoval[e.node] = i;
        }
    }
    const std::string stopping = std::to_string(NodeBase::Stopping);
    const std::string idle = std::to_string(NodeBase::Idle);
    const std::string deinitializing = std::to_string(NodeBase::Deinitializing);
    const std::string uninitialized = std::to_string(NodeBase::Uninitialized);
    const std::vector<Entry> stateChanges{
        {"state", stopping}, {"state", idle}, {"state", deinitializing}, {"state", uninitialized}};
    const auto removal = [](std::vector<Entry>& into, std::string_view kind,
                            const std::string& name) {
        // Literals of the log, so that both sides compare equal.
        static const std::map<std::string_view, std::pair<std::string_view, std::string_view>>
            names{{"input", {"inputAboutToRemove", "inputRemoved"}},
                  {"output", {"outputAboutToRemove", "outputRemoved"}},
                  {"property", {"propertyAboutToRemove", "propertyRemoved"}}};
        const auto& pair = names.at(kind);
        into.emplace_back(pair.first, name);
        into.emplace_back(pair.second, name);
    };

    std::size_t checked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        std::vector<Entry> expected = stateChanges;
        const int depth = i == 0 ? 0 : log.parent[i] == 0 ? 1 : 2;
        if (depth == 2) {
            removal(expected, "input", "in");
            removal(expected, "output", "out");
            removal(expected, "property", "p");
        } else if (depth == 1) {
            for (int l = 0; l < kLeaves; ++l)
                removal(expected, "property", "l" + twoDigits(l) + ".p");
        } else {
            for (int g = 0; g < kGroups; ++g)
                for (int l = 0; l < kLeaves; ++l)
                    removal(expected, "property", "g" + twoDigits(g) + ".l" + twoDigits(l) + ".p");
        }
        ASSERT_EQ(own[i], expected);

        if (i == 0)
            continue;
        // Against the parent: stop and deinit enter the parent first and leave it last; the
        // parent's removals all come before the child's (children go after the parent's
        // own elements).
        const std::size_t p = static_cast<std::size_t>(log.parent[i]);
        EXPECT_LT(stateAt[p][stopping], stateAt[i][stopping]);
        EXPECT_LT(stateAt[i][idle], stateAt[p][idle]);
        EXPECT_LT(stateAt[p][deinitializing], stateAt[i][deinitializing]);
        EXPECT_LT(stateAt[i][uninitialized], stateAt[p][uninitialized]);
        EXPECT_LT(lastRemoval[p], firstRemoval[i]);
        ++checked;
    }
    EXPECT_EQ(checked + 1, n);
    // The root leaves Uninitialized last of all states, and its removals come first.
    EXPECT_EQ(stateAt[0][uninitialized] + 1, firstRemoval[0]);

    figures("tree: " + std::to_string(n) + " nodes, " + std::to_string(outputs.size() - 1) +
            " connections, " + std::to_string(kGroups * kLeaves * 2) + " property links, " +
            std::to_string(log.events.size()) + " teardown signals checked");
}

namespace {

// Runs `fn` on a thread with a stack of `bytes`, so that unbounded recursion fails here
// and not only on a tree deep enough for the default stack.
void onSmallStack(std::size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    auto body = [](void* arg) -> void* {
        try {
            (*static_cast<const std::function<void()>*>(arg))();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        return nullptr;
    };
    pthread_t thread;
    const int created =
        pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

}  // namespace

TEST(TreeStress, HundredThousandLevelsInASmallStack) {
    test::Watchdog watchdog("deep tree");
    onSmallStack(512 * 1024, [] {
        constexpr int kDepth = 100000;
        auto root = std::make_unique<NodeBase>();
        NodeBase* bottom = root.get();
        std::string path;
        for (int i = 0; i < kDepth; ++i) {
            bottom->addNode("n", std::make_unique<NodeBase>());
            bottom = bottom->node("n");
            path += i == 0 ? "n" : ".n";
        }
        bottom->addInput("in", std::make_unique<nb::TypedInput<int>>());
        EXPECT_EQ(root->node(path), bottom);
        EXPECT_EQ(bottom->objectPath(), path);
        ASSERT_TRUE(root->start());
        EXPECT_EQ(bottom->state(), NodeBase::Running);
        root->stop();
        EXPECT_EQ(bottom->state(), NodeBase::Idle);
        ASSERT_TRUE(root->start());
        int removed = 0;
        auto counted = bottom->onInputRemoved([&removed](std::string) { ++removed; });
        root.reset();  // stops, deinitialises and destroys all levels
        EXPECT_EQ(removed, 1);

        // A listing is as long as the tree is deep squared; a few thousand levels show it.
        constexpr int kListed = 4000;
        NodeBase listed;
        bottom = &listed;
        for (int i = 0; i < kListed; ++i) {
            bottom->addNode("n", std::make_unique<NodeBase>());
            bottom = bottom->node("n");
        }
        std::ostringstream out;
        nb::printTree(out, listed);
        const std::string text = out.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kListed + 1);
        EXPECT_EQ(text.substr(text.size() - 2 * kListed - 7),
                  std::string(2 * kListed, ' ') + "node n\n");
    });
}
