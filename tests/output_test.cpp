/*
 * Tests how nb::OutputBase hands messages to its subscribers, mostly through a TypedOutput<int>.
 * subscribe returns an id, and that id is the handle for unsubscribe and for a send to one
 * subscriber, and the argument of both signals. Subscribers run while the output holds its lock,
 * whereas the signals fire outside it; the tests on failing, re-entrant and concurrent calls rest
 * on this difference. Message payloads are ints, so a list of received values shows who got what.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nb/nb.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

using test::CoutCapture;

using nb::MessageBase;
using Msg = std::shared_ptr<MessageBase>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Msg message(int value) {
    return nb::makeMessage(value);
}

int valueOf(const Msg& msg) {
    // The cast is unchecked: the message must carry an int, as those from message() do.
    return static_cast<const nb::Message<int>&>(*msg).payload();
}

class OutputTest : public ::testing::Test {
protected:
    // The name appears in the error texts that later tests compare.
    OutputTest() { typed.setName("out"); }

    // Records the ids of both signals in the order they fire.
    void watchSignals() {
        // Records what happens from this call on, so it has to come before the subscriptions a
        // test wants to see.
        out.subscriberAdded.connect([this](std::size_t id) { added.push_back(id); });
        out.subscriberRemoved.connect([this](std::size_t id) { removed.push_back(id); });
    }

    nb::TypedOutput<int> typed;
    // The same object seen as its base class, so that the calls take untyped message pointers.
    nb::OutputBase& out = typed;
    std::vector<std::size_t> added;
    std::vector<std::size_t> removed;
};

TEST_F(OutputTest, IdsCountUpFromZeroAndAreNeverReused) {
    auto noop = [](const Msg&) {};
    EXPECT_EQ(out.subscribe(noop), 0u);
    EXPECT_EQ(out.subscribe(noop), 1u);
    EXPECT_EQ(out.subscribe(noop), 2u);
    out.unsubscribe(1);
    EXPECT_EQ(out.subscribe(noop), 3u);
    EXPECT_EQ(out.subscriberCount(), 3u);
    // Removes the two newest ids. The counter must not step back to fill the gap, so the next id
    // is 4, and 0 and 4 remain.
    out.unsubscribe(3);
    out.unsubscribe(2);
    EXPECT_EQ(out.subscribe(noop), 4u);
    EXPECT_EQ(out.subscriberCount(), 2u);
}

TEST_F(OutputTest, UnsubscribeAlwaysSignalsAndDropsTheFunction) {
    watchSignals();
    // The use count shows whether the function object still exists: 2 while the output holds the
    // lambda with its copy, 1 once that is destroyed.
    auto token = std::make_shared<int>(0);
    std::vector<int> got;
    const std::size_t kept = out.subscribe([&got](const Msg& m) { got.push_back(valueOf(m)); });
    const std::size_t dropped = out.subscribe([token](const Msg&) {});
    ASSERT_EQ(token.use_count(), 2);

    out.unsubscribe(dropped);
    EXPECT_EQ(token.use_count(), 1) << "the removed function must be destroyed";
    out.unsubscribe(dropped);
    // An unknown id is no error for unsubscribe, and the signal fires all the same. `removed`
    // therefore lists `dropped` twice and then 77, while the subscriber count falls just once.
    out.unsubscribe(77);  // never handed out

    EXPECT_THAT(added, ElementsAre(kept, dropped));
    EXPECT_THAT(removed, ElementsAre(dropped, dropped, 77u));
    EXPECT_EQ(out.subscriberCount(), 1u);
    out.send(message(5));
    EXPECT_THAT(got, ElementsAre(5));
}

TEST_F(OutputTest, SendReachesEverySubscriberOnceInIdOrderWithTheSamePointer) {
    out.send(message(0));  // no subscribers: nothing happens

    using Call = std::pair<int, const MessageBase*>;
    std::vector<Call> calls;
    auto record = [&calls](int who) {
        // The address is recorded too, to show that subscribers share one message object instead
        // of getting copies.
        return [&calls, who](const Msg& m) { calls.emplace_back(who, m.get()); };
    };
    for (int who = 0; who < 4; ++who)
        out.subscribe(record(who));
    // Leaves a gap in the middle, so the expected callers are 0, 2 and 3.
    out.unsubscribe(1);

    Msg msg = message(9);
    out.send(msg);
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], Call(0, msg.get()));
    EXPECT_EQ(calls[1], Call(2, msg.get()));
    EXPECT_EQ(calls[2], Call(3, msg.get()));
    EXPECT_EQ(msg.use_count(), 1) << "the output must keep no copy of the message";
}

// Removed entries stay in the table until it is compacted; whatever the mix of
// subscribes and unsubscribes (oldest first, newest first, at random, twice), a send
// reaches exactly the subscribed functions in ascending id order.
TEST_F(OutputTest, TheTableMatchesAPlainMapThroughRemovalsAndCompactions) {
    std::map<std::size_t, int> model;  // id -> tag of the function
    std::vector<int> calls;
    auto subscribeOne = [&](int tag) {
        // Keyed by the returned id, so walking the map in its ascending order gives the expected
        // order of calls.
        model[out.subscribe([&calls, tag](const Msg&) { calls.push_back(tag); })] = tag;
    };
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        calls.clear();
        out.send(message(0));
        std::vector<int> expected;
        for (const auto& [id, tag] : model)
            expected.push_back(tag);
        ASSERT_EQ(calls, expected);
        ASSERT_EQ(out.subscriberCount(), model.size());
        if (!model.empty()) {
            calls.clear();
            const auto last = std::prev(model.end());
            // The newest live id is also addressed directly, because finding one id in the table
            // is a separate matter from walking it.
            out.send(last->first, message(0));
            ASSERT_THAT(calls, ElementsAre(last->second));
        }
    };

    // A fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 random(11);
    int tag = 0;
    // A round adds 50 subscribers and removes 15 + 5 + 25 = 45, a net gain of five. After 20
    // rounds 1000 ids have been handed out and 100 are still live.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i)
            subscribeOne(tag++);
        // Oldest first, newest first, and at random, some ids twice.
        for (int i = 0; i < 15 && !model.empty(); ++i) {
            out.unsubscribe(model.begin()->first);
            model.erase(model.begin());
        }
        for (int i = 0; i < 5 && !model.empty(); ++i) {
            const std::size_t id = std::prev(model.end())->first;
            out.unsubscribe(id);
            out.unsubscribe(id);
            model.erase(id);
        }
        for (int i = 0; i < 25 && !model.empty(); ++i) {
            auto it = std::next(model.begin(),
                                static_cast<long>(random() % static_cast<unsigned>(model.size())));
            out.unsubscribe(it->first);
            model.erase(it);
        }
        check("after a round");
        // The id just below the oldest live one has been removed. The first round already drops
        // ids 0 to 14, so the subtraction cannot go below zero.
        EXPECT_THROW(out.send(model.empty() ? 0 : model.begin()->first - 1, message(0)),
                     std::out_of_range);
    }
    // Drains the table oldest first, so that it is also checked when empty and when used again
    // after that.
    while (!model.empty()) {
        out.unsubscribe(model.begin()->first);
        model.erase(model.begin());
    }
    check("emptied");
    subscribeOne(tag++);
    check("refilled");
}

TEST_F(OutputTest, SendToOneSubscriber) {
    std::vector<int> got0, got1;
    out.subscribe([&got0](const Msg& m) { got0.push_back(valueOf(m)); });
    const std::size_t id1 = out.subscribe([&got1](const Msg& m) { got1.push_back(valueOf(m)); });

    out.send(id1, message(7));
    EXPECT_THAT(got0, IsEmpty());
    EXPECT_THAT(got1, ElementsAre(7));

    out.unsubscribe(id1);
    // One id that was removed and one that was never handed out. Unlike unsubscribe, a send to
    // either throws.
    for (std::size_t missing : {id1, std::size_t{5}}) {
        try {
            out.send(missing, message(8));
            ADD_FAILURE() << "no exception for id " << missing;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
    EXPECT_THAT(got0, IsEmpty());
    // The lock was released as the exception left.
    out.send(0, message(1));
    EXPECT_THAT(got0, ElementsAre(1));
}

TEST_F(OutputTest, StandardExceptionsAreReportedAndDeliveryGoesOn) {
    nb::NodeBase cam;
    cam.setName("cam");  // the report names the output, not its path

    // The standard leaves this text to the implementation, so it is read from the library at run
    // time.
    const std::string badCall = std::bad_function_call().what();
    struct Case {
        const char* label;
        std::function<void(const Msg&)> failing;
        std::string line;
    };
    const Case cases[] = {
        {"runtime_error", [](const Msg&) { throw std::runtime_error("boom"); },
         "Output out: Exception occured: boom\n"},
        {"empty function", {}, "Output out: Exception occured: " + badCall + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        nb::TypedOutput<int> local;
        local.setName("out");
        local.setParent(&cam);
        // Failing subscribers first, in the middle, twice in a row and last.
        std::vector<int> got;
        auto record = [&got](const Msg& m) { got.push_back(valueOf(m)); };
        // The order is fail, record, fail, fail, record, fail, so a send to all meets four
        // failures.
        const std::size_t failingId = local.subscribe(c.failing);
        local.subscribe(record);
        local.subscribe(c.failing);
        local.subscribe(c.failing);
        local.subscribe(record);
        local.subscribe(c.failing);

        CoutCapture capture;
        local.OutputBase::send(message(1));
        local.OutputBase::send(failingId, message(2));  // does not throw either
        // Four lines come from the send to all and the fifth from the send to `failingId`. That
        // second send reaches no recorder, so `got` holds message 1 twice and no 2.
        EXPECT_EQ(capture.text(), c.line + c.line + c.line + c.line + c.line);
        EXPECT_THAT(got, ElementsAre(1, 1));
        EXPECT_EQ(local.subscriberCount(), 6u) << "a failing subscriber stays subscribed";
    }
}

TEST_F(OutputTest, OtherExceptionsPassThroughWithTheLockReleased) {
    std::vector<int> got;
    // An int is not a std::exception, so it is not reported and leaves send at once; the
    // subscriber behind it gets nothing.
    out.subscribe([](const Msg&) { throw 42; });
    out.subscribe([&got](const Msg& m) { got.push_back(valueOf(m)); });

    CoutCapture capture;
    EXPECT_THROW(out.send(message(1)), int);
    EXPECT_THROW(out.send(0, message(2)), int);
    EXPECT_EQ(capture.text(), "");
    EXPECT_THAT(got, IsEmpty());

    out.unsubscribe(0);  // would deadlock if the lock were still held
    out.send(message(3));
    EXPECT_THAT(got, ElementsAre(3));
}

TEST_F(OutputTest, SignalsFireOutsideTheLockAfterTheChange) {
    std::vector<std::string> log;
    // Starts at a number this test never gets as an id, so that a slot that did not run is
    // noticed.
    std::size_t fromAdded = 99;
    out.subscriberAdded.connect([&](std::size_t id) {
        fromAdded = id;
        out.send(message(1));  // the new subscriber is already in place
    });
    out.subscriberRemoved.connect([&](std::size_t id) {
        log.push_back("removed " + std::to_string(id));
        out.send(message(2));  // the removed subscriber is already gone
        // Subscribes again from inside the slot, for the first removal only.
        if (id == 0)
            out.subscribe([&log](const Msg&) { log.push_back("late"); });
    });

    const std::size_t id =
        out.subscribe([&log](const Msg& m) { log.push_back("got " + std::to_string(valueOf(m))); });
    // Checked before the unsubscribe, since the subscription made in the removed slot overwrites
    // the value.
    EXPECT_EQ(fromAdded, id);
    out.unsubscribe(id);
    // "got 1" comes from the send in the added slot. There is no "got 2", as the function is gone
    // when the removed slot sends. "late" appears because subscribing there fires the added
    // signal, whose slot sends once more.
    EXPECT_THAT(log, ElementsAre("got 1", "removed 0", "late"));
    EXPECT_EQ(out.subscriberCount(), 1u);
}

TEST_F(OutputTest, SubscriberCountIsReadableFromInsideASend) {
    std::vector<std::size_t> seen;
    // The count has to be readable while the send holds the lock, unlike subscribe, unsubscribe
    // and send, which throw when called from here.
    out.subscribe([&](const Msg&) { seen.push_back(out.subscriberCount()); });
    out.subscribe([](const Msg&) {});
    out.send(message(1));
    EXPECT_THAT(seen, ElementsAre(2u));
}

// A subscriber calling back into the output that is calling it would wait for the lock its
// own send holds. Each such call fails at once with std::logic_error naming the output; a
// subscriber that lets it escape is reported like any failing subscriber, and delivery
// goes on.
TEST_F(OutputTest, CallsFromInsideItsOwnSendAreErrors) {
    // A call that waited for a lock held by its own thread would never return, hence the guard
    // over the whole test.
    test::Watchdog watchdog("re-entered output");
    nb::NodeBase cam;
    cam.setName("cam");
    // The parent makes the two texts differ: the exception names the path "cam.out", the printed
    // report just the name "out".
    typed.setParent(&cam);
    const std::size_t victim = out.subscribe([](const Msg&) {});
    struct Case {
        const char* operation;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"subscribe", [this] { out.subscribe([](const Msg&) {}); }},
        {"unsubscribe", [&] { out.unsubscribe(victim); }},
        {"send", [this] { out.send(message(2)); }},
        {"send", [&] { out.send(victim, message(2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::string text =
            std::string("output cam.out: ") + c.operation + " called from inside its own send";
        std::vector<std::string> caught;
        std::vector<int> got;
        // Catches the error itself, so that its type and text can be checked and send sees no
        // failure from it.
        const std::size_t catching = out.subscribe([&](const Msg&) {
            try {
                c.call();
            } catch (const std::logic_error& e) {
                caught.push_back(e.what());
            }
        });
        // Lets the error escape into send, which prints it. The subscriber added next shows that
        // delivery went on.
        const std::size_t escaping = out.subscribe([&](const Msg&) { c.call(); });
        const std::size_t after =
            out.subscribe([&got](const Msg& m) { got.push_back(valueOf(m)); });

        CoutCapture capture;
        out.send(message(1));
        EXPECT_THAT(caught, ElementsAre(text));
        EXPECT_EQ(capture.text(), "Output out: Exception occured: " + text + "\n");
        EXPECT_THAT(got, ElementsAre(1));
        // Four is the victim plus the three of this round. A nested subscribe that worked would
        // raise the count, and a nested unsubscribe would lower it.
        EXPECT_EQ(out.subscriberCount(), 4u) << "the failed call changed nothing";

        // The victim stays, because the later cases need it.
        for (std::size_t id : {catching, escaping, after})
            out.unsubscribe(id);  // the lock is free again
    }
}

TEST(OutputLifetime, DestructionEmitsNothing) {
    std::vector<std::size_t> removed;
    {
        nb::TypedOutput<int> out;
        out.subscribe([](const Msg&) {});
        // The slot writes to a vector outside the block, which is still there to be read after the
        // output is destroyed.
        out.subscriberRemoved.connect([&removed](std::size_t id) { removed.push_back(id); });
    }
    EXPECT_THAT(removed, IsEmpty());
}

// Several threads subscribe, unsubscribe and send on one output at once. Subscribers that
// stay for the whole run must get every message exactly once; short-lived ones at most
// once; every id handed out must be unique and announced with the id that was returned.
TEST(OutputThreads, ConcurrentSubscribeUnsubscribeAndSend) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 1500;
    constexpr int kChurners = 4;
    constexpr int kChurns = 300;
    constexpr int kStable = 3;
    constexpr int kTotal = kSenders * kPerSender;

    nb::TypedOutput<int> out;
    // Signals fire outside the output's lock, on whichever thread subscribed, so this record needs
    // a mutex of its own.
    std::mutex signalMutex;
    // A multiset, so that an id announced twice would show.
    std::multiset<std::size_t> announced;
    out.subscriberAdded.connect([&](std::size_t id) {
        std::lock_guard<std::mutex> lock(signalMutex);
        announced.insert(id);
    });

    // Subscribers run under the output's lock, so their records need no lock of their own.
    std::vector<std::vector<int>> stable(kStable);
    // The slots keep references into `stable`, which has its full size by now and must not be
    // resized while they are subscribed.
    for (auto& record : stable)
        out.subscribe([&record](const Msg& m) { record.push_back(valueOf(m)); });

    std::vector<std::vector<std::size_t>> churnIds(kChurners);
    // A list, because adding a record leaves references to the earlier ones valid. Each thread
    // uses the entry of its own index, so the outer vectors need no lock.
    std::vector<std::list<std::vector<int>>> churnRecords(kChurners);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([&, s] {
            // Holds the thread back until all have been started, so that their work overlaps.
            while (!go)
                std::this_thread::yield();
            // Each sender has its own range of values, for example 3000 to 4499 for sender 2, so a
            // value identifies one message of the run.
            for (int i = 0; i < kPerSender; ++i)
                out.send(nb::makeMessage(s * kPerSender + i));
        });
    }
    for (int c = 0; c < kChurners; ++c) {
        threads.emplace_back([&, c] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kChurns; ++i) {
                auto& record = churnRecords[c].emplace_back();
                const std::size_t id =
                    out.subscribe([&record](const Msg& m) { record.push_back(valueOf(m)); });
                churnIds[c].push_back(id);
                // Now and then gives the senders a chance to reach this short-lived subscriber.
                if (i % 3 == 0)
                    std::this_thread::yield();
                out.unsubscribe(id);
            }
        });
    }
    go = true;
    // After the joins no thread touches the records, so they can be read without a lock.
    for (auto& t : threads)
        t.join();

    std::vector<int> all(kTotal);
    for (int i = 0; i < kTotal; ++i)
        all[i] = i;
    // Messages of different senders interleave freely, so a sorted copy is compared with 0 to
    // 5999. A lost message and a doubled one both break the equality.
    for (auto record : stable) {
        std::sort(record.begin(), record.end());
        EXPECT_EQ(record, all);
    }
    for (const auto& records : churnRecords) {
        for (auto record : records) {
            // Sorting puts equal values side by side, where adjacent_find sees them. Gaps are fine
            // here, since these subscribers come and go during the run.
            std::sort(record.begin(), record.end());
            EXPECT_EQ(std::adjacent_find(record.begin(), record.end()), record.end())
                << "a message reached a subscriber twice";
        }
    }

    std::set<std::size_t> ids;
    // The stable subscribers came first, before any thread ran, so their ids are 0, 1 and 2.
    for (std::size_t id = 0; id < kStable; ++id)
        ids.insert(id);
    for (const auto& list : churnIds)
        ids.insert(list.begin(), list.end());
    // 3 + 4 * 300 = 1203 ids; the set drops duplicates, so a repeated id would make it smaller.
    EXPECT_EQ(ids.size(), std::size_t{kStable + kChurners * kChurns})
        << "an id was handed out twice";
    // Each returned id was announced exactly once, and no other id was.
    EXPECT_EQ(std::multiset<std::size_t>(ids.begin(), ids.end()), announced);
    EXPECT_EQ(out.subscriberCount(), std::size_t{kStable});
}

}  // namespace
