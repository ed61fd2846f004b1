/*
 * Runs an Application over small NodeBase trees and checks its life cycle from three sides: the
 * state changes it prints, app.state() and the state of the tree. Callbacks on the nodes make a
 * step fail, throw, wait for another thread or call back into the application. Printed text is
 * consumed with take(), so an expected text covers what was printed since the take() before it.
 * The ApplicationLifecycle tests look at the order of states and at errors, the ApplicationThreads
 * tests at calls made while another thread drives the tree.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nb/application.hpp"
#include "nb/node.hpp"

#include "support.hpp"
#include "watchdog.hpp"

using nb::Application;
using nb::NodeBase;

namespace {

using test::CoutCapture;
using test::runtimeErrorOf;

// Each change becomes one full output line, in the order given: {"a -> b", "b -> c"} gives "State
// changed: a -> b\nState changed: b -> c\n". Because the texts are compared whole, a missing,
// extra or swapped change fails the test.
std::string lines(std::initializer_list<const char*> changes) {
    std::string text;
    for (const char* change : changes)
        text += std::string("State changed: ") + change + "\n";
    return text;
}

// What a successful run() prints when it begins at Uninitialized. A run from another state starts
// with a different line and can't use this constant.
const std::string kRunLines =
    lines({"uninitialized -> initializing", "initializing -> starting", "starting -> running"});

}  // namespace

TEST(ApplicationLifecycle, RunAndQuitAnnounceEveryState) {
    CoutCapture out;
    {
        // The raw pointer is taken before the move because the application owns the tree from then
        // on; it stays usable only while app lives.
        auto root = std::make_unique<NodeBase>();
        NodeBase* tree = root.get();
        Application app(0, nullptr, std::move(root));
        EXPECT_EQ(out.take(), "load properties\n");
        EXPECT_EQ(app.state(), Application::Uninitialized);
        EXPECT_EQ(app.rootNode(), tree);

        app.waitUntilQuit();  // never started: returns at once
        app.run();
        EXPECT_EQ(out.take(), kRunLines);
        EXPECT_EQ(app.state(), Application::Running);
        EXPECT_EQ(tree->state(), NodeBase::Running);

        app.quit();
        // The way to Quit leads through Uninitialized, so there are four changes. Quit itself is
        // printed as "deinitializing", which is why the last line ends that way while state()
        // returns Quit, and why the destructor's first line below starts from "deinitializing".
        EXPECT_EQ(out.take(),
                  lines({"running -> stopping", "stopping -> deinitializing",
                         "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
        EXPECT_EQ(app.state(), Application::Quit);
        EXPECT_EQ(tree->state(), NodeBase::Uninitialized);
        // A wait that begins after the quit has finished must return as well, not only one that
        // was already waiting.
        app.waitUntilQuit();
    }
    // The destructor repeats the quit sequence's lines and leaves the tree alone.
    EXPECT_EQ(out.take(),
              lines({"deinitializing -> stopping", "stopping -> deinitializing",
                     "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
}

// A callback that returns false is an ordinary failure: run() returns without throwing and leaves
// the application in Error. Compare the throwing callbacks in AFailedStepReleasesTheWaiters, where
// the exception comes out of run().
TEST(ApplicationLifecycle, FailingTreeEndsInError) {
    struct Case {
        const char* name;
        bool initFails;
        std::string expected;
    };
    // A failing init stops the sequence before "starting"; a failing start is noticed one step
    // later, so its text has one more line.
    const Case cases[] = {
        {"init", true, lines({"uninitialized -> initializing", "initializing -> error"})},
        {"start", false,
         lines({"uninitialized -> initializing", "initializing -> starting", "starting -> error"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture out;
        {
            auto root = std::make_unique<NodeBase>();
            if (c.initFails)
                root->setInitCallback([] { return false; });
            else
                root->setStartCallback([] { return false; });
            // This callback fires only if the destructor at the end of the block tries to stop the
            // tree, so the check covers the destructor as well as run().
            root->setStopCallback([] { ADD_FAILURE() << "a broken tree must not be stopped"; });
            Application app(0, nullptr, std::move(root));
            // Drops the "load properties" line of the constructor, so that the next take() holds
            // the lines of run() alone.
            out.take();
            app.run();
            EXPECT_EQ(out.take(), c.expected);
            EXPECT_EQ(app.state(), Application::Error);
            // Error ends the wait just as a quit does; otherwise this call would block, since
            // nobody calls quit() here.
            app.waitUntilQuit();
        }
        // The tree is stuck in Initializing or Starting: the destructor prints its lines
        // without stopping it and without throwing.
        EXPECT_EQ(out.take(),
                  lines({"error -> stopping", "stopping -> deinitializing",
                         "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
    }
}

// The application changes its own state before it asks the tree, so a refused call still prints a
// change and then ends in Error. The tree keeps the state it had, and that state, not the
// application's, decides whether a later quit() works.
TEST(ApplicationLifecycle, TreeErrorsPassThroughAndEndInError) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());

    app.run();
    out.take();
    // The second run() asks a running tree to initialize. The tree refuses before it changes
    // anything, as the check for NodeBase::Running below shows.
    EXPECT_EQ(runtimeErrorOf([&] { app.run(); }), "initializing failed: state != Uninitialized");
    EXPECT_EQ(out.take(), lines({"running -> initializing", "initializing -> error"}));
    EXPECT_EQ(app.state(), Application::Error);
    EXPECT_EQ(app.rootNode()->state(), NodeBase::Running);

    // The tree is still running, so a quit still takes it down.
    app.quit();
    EXPECT_EQ(app.state(), Application::Quit);
    out.take();
    // This time the tree is already Uninitialized, so there is nothing to stop and the quit is
    // refused. The application goes from Quit to Error.
    EXPECT_EQ(runtimeErrorOf([&] { app.quit(); }), "stopping failed: state != Running");
    EXPECT_EQ(out.take(), lines({"deinitializing -> stopping", "stopping -> error"}));
    EXPECT_EQ(app.state(), Application::Error);
}

// Every failed step ends in Error, so that a thread in waitUntilQuit() is released, and
// the exception still reaches the caller.
TEST(ApplicationLifecycle, AFailedStepReleasesTheWaiters) {
    // One failing step: setUp prepares the tree, runFirst brings the application to Running when
    // the failure belongs to the way down, and fail makes the call that throws. The last three
    // fields are the exception's text, the printed changes and the state in which the tree is
    // left.
    struct Case {
        const char* name;
        bool runFirst;
        std::function<void(NodeBase&)> setUp;
        std::function<void(Application&)> fail;
        const char* message;
        std::string expected;
        NodeBase::State tree;
    };
    const auto nothing = [](NodeBase&) {};
    const auto quit = [](Application& app) { app.quit(); };
    const auto run = [](Application& app) { app.run(); };
    // The tree stays in the state whose step failed: a throwing start callback leaves it in
    // Starting, a throwing deinit callback in Deinitializing. Quit before run is the exception, as
    // the tree refuses without entering Stopping.
    const Case cases[] = {
        {"quit before run", false, nothing, quit, "stopping failed: state != Running",
         lines({"uninitialized -> stopping", "stopping -> error"}), NodeBase::Uninitialized},
        {"throwing init callback", false,
         [](NodeBase& root) {
             // The return type has to be written out: a lambda that only throws would be deduced
             // to return void, which doesn't fit a callback that returns bool.
             root.setInitCallback([]() -> bool { throw std::runtime_error("init"); });
         },
         run, "init", lines({"uninitialized -> initializing", "initializing -> error"}),
         NodeBase::Initializing},
        {"throwing start callback", false,
         [](NodeBase& root) {
             root.setStartCallback([]() -> bool { throw std::runtime_error("start"); });
         },
         run, "start",
         lines({"uninitialized -> initializing", "initializing -> starting", "starting -> error"}),
         NodeBase::Starting},
        {"throwing stop callback", true,
         [](NodeBase& root) { root.setStopCallback([] { throw std::runtime_error("stop"); }); },
         quit, "stop", lines({"running -> stopping", "stopping -> error"}), NodeBase::Stopping},
        {"throwing deinit callback", true,
         [](NodeBase& root) { root.setDeinitCallback([] { throw std::runtime_error("deinit"); }); },
         quit, "deinit",
         lines({"running -> stopping", "stopping -> deinitializing", "deinitializing -> error"}),
         NodeBase::Deinitializing},
        // A child added to a running tree was never started: the root refuses to stop.
        {"root refusing to stop", true, nothing,
         [](Application& app) {
             // The late child is still Uninitialized under a Running root. The root has entered
             // Stopping when the refusal comes, hence NodeBase::Stopping as the expected tree
             // state.
             app.rootNode()->addNode("late", std::make_unique<NodeBase>());
             app.quit();
         },
         "stopping failed: state != Running", lines({"running -> stopping", "stopping -> error"}),
         NodeBase::Stopping},
    };
    test::Watchdog watchdog("failed lifecycle steps");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture out;
        Application app(0, nullptr, std::make_unique<NodeBase>());
        // The callbacks must be in place before run(), because two of the cases fail during it.
        c.setUp(*app.rootNode());
        if (c.runFirst)
            app.run();
        // Discards the constructor's line and, with runFirst, the three lines of the successful
        // run.
        out.take();

        // The waiter may reach the wait before or after the failure, and both orders must end.
        // Without runFirst it may also return at once because the application hasn't been started
        // yet.
        std::thread waiter([&] { app.waitUntilQuit(); });
        EXPECT_EQ(runtimeErrorOf([&] { c.fail(app); }), c.message);
        EXPECT_EQ(out.take(), c.expected);
        EXPECT_EQ(app.state(), Application::Error);
        EXPECT_EQ(app.rootNode()->state(), c.tree);
        // This join is the actual check for the release: if Error didn't wake the waiter, it would
        // block here until the watchdog steps in. The wait after it covers a caller that arrives
        // when the state is already Error.
        waiter.join();
        app.waitUntilQuit();
    }
}

// After a start that failed, the child that had started is stopped again and a quit
// takes the tree down.
TEST(ApplicationLifecycle, AQuitAfterAFailedStartTakesTheTreeDown) {
    // Child "a" comes before "b" in the order of keys, so "a" has started by the time "b" fails.
    CoutCapture out;
    auto root = std::make_unique<NodeBase>();
    root->addNode("a", std::make_unique<NodeBase>());
    auto failing = std::make_unique<NodeBase>();
    failing->setStartCallback([] { return false; });
    root->addNode("b", std::move(failing));
    Application app(0, nullptr, std::move(root));
    // Captures what the failed start writes to stderr and throws the text away, as only the states
    // and the printed changes matter here.
    testing::internal::CaptureStderr();
    app.run();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(app.state(), Application::Error);
    // Idle, not Uninitialized: the child was stopped but keeps its initialization until the quit
    // deinitializes the tree.
    EXPECT_EQ(app.rootNode()->node("a")->state(), NodeBase::Idle);
    out.take();
    // The quit begins in Error and still passes through the full shutdown, unlike a quit on a tree
    // that was never initialized, which is refused.
    app.quit();
    EXPECT_EQ(out.take(),
              lines({"error -> stopping", "stopping -> deinitializing",
                     "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
    EXPECT_EQ(app.state(), Application::Quit);
    EXPECT_EQ(app.rootNode()->state(), NodeBase::Uninitialized);
}

TEST(ApplicationLifecycle, DestructorTakesARunningTreeDown) {
    // Declared outside the block because the callbacks write to it from the application's
    // destructor, at the closing brace.
    std::vector<std::string> events;
    CoutCapture out;
    {
        auto root = std::make_unique<NodeBase>();
        auto child = std::make_unique<NodeBase>();
        child->setStopCallback([&] { events.push_back("stop"); });
        child->setDeinitCallback([&] { events.push_back("deinit"); });
        root->addNode("child", std::move(child));
        Application app(0, nullptr, std::move(root));
        app.run();
        out.take();
    }
    // ElementsAre fixes both order and number: the child is stopped once and then deinitialized
    // once.
    EXPECT_THAT(events, ::testing::ElementsAre("stop", "deinit"));
    EXPECT_EQ(out.take(),
              lines({"running -> stopping", "stopping -> deinitializing",
                     "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
}

// An exception that left the destructor would end the process through std::terminate. An explicit
// quit() with such a callback ends in "stopping -> error" and throws, while the destructor
// swallows the exception and prints the same four lines as a clean shutdown.
TEST(ApplicationLifecycle, DestructorContainsATreeThatThrows) {
    CoutCapture out;
    {
        auto root = std::make_unique<NodeBase>();
        root->setStopCallback([] { throw std::runtime_error("stuck"); });
        Application app(0, nullptr, std::move(root));
        app.run();
        out.take();
    }
    // The shutdown still runs to its end.
    EXPECT_EQ(out.take(),
              lines({"running -> stopping", "stopping -> deinitializing",
                     "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
}

// The callbacks run inside run() and quit() and read state() on the same thread. If the
// application held a plain mutex for its state while it called into the tree, the first callback
// would block forever.
TEST(ApplicationLifecycle, CallbacksSeeTheApplicationStateWithoutDeadlock) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    std::vector<Application::State> seen;
    NodeBase* root = app.rootNode();
    root->setInitCallback([&] {
        seen.push_back(app.state());
        return true;
    });
    root->setStartCallback([&] {
        seen.push_back(app.state());
        return true;
    });
    root->setStopCallback([&] { seen.push_back(app.state()); });
    root->setDeinitCallback([&] { seen.push_back(app.state()); });
    app.run();
    // The explicit quit is needed beyond the check: seen is destroyed before app, so the callbacks
    // that write to it must have run their last time before the scope ends.
    app.quit();
    EXPECT_THAT(seen, ::testing::ElementsAre(Application::Initializing, Application::Starting,
                                             Application::Stopping, Application::Deinitializing));
}

// The thread that drives the tree already has the turn: a quit() from a stop callback
// goes ahead (and is refused by the tree, which is stopping) instead of waiting for itself.
TEST(ApplicationLifecycle, ALifecycleCallFromACallbackDoesNotWaitForItself) {
    test::Watchdog watchdog("quit from a stop callback");
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    // The start value tells a callback that never ran from an inner quit() that threw nothing, for
    // which runtimeErrorOf gives "nothing".
    std::string inner = "not called";
    app.rootNode()->setStopCallback([&] { inner = runtimeErrorOf([&] { app.quit(); }); });
    app.run();
    app.quit();
    EXPECT_EQ(inner, "stopping failed: state != Running");
    // The refused inner quit doesn't spoil the outer one, which carries on after the callback and
    // reaches Quit.
    EXPECT_EQ(app.state(), Application::Quit);
    EXPECT_EQ(app.rootNode()->state(), NodeBase::Uninitialized);
}

// Setting the path neither reads nor writes a file: the directory doesn't exist, yet nothing
// throws, and the output still holds only the constructor's line.
TEST(ApplicationLifecycle, ConfigFileAccessorsTouchNothing) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    EXPECT_EQ(app.configFile(), "");
    app.setConfigFile("/nonexistent/dir/settings.json");
    EXPECT_EQ(app.configFile(), "/nonexistent/dir/settings.json");
    app.setConfigFile("");
    EXPECT_EQ(app.configFile(), "");
    EXPECT_EQ(out.take(), "load properties\n");

    // A null tree is refused by the constructor itself, so an Application that exists has a root
    // node.
    EXPECT_THROW(Application(0, nullptr, nullptr), std::invalid_argument);
}

TEST(ApplicationThreads, WaitUntilQuitReturnsOnceDeinitializingIsEntered) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    std::promise<void> waiterReturned;
    // The callback gets its own copy of the future. It must be a shared_future because
    // std::function needs a copyable callable and std::future can only be moved.
    std::shared_future<void> released = waiterReturned.get_future().share();
    // Holds the quitting thread inside the tree's deinit until the waiter has woken, so
    // a wait that only ended at Quit would show up as the wrong state below.
    app.rootNode()->setDeinitCallback([released] { released.wait_for(std::chrono::seconds(60)); });
    // run() has to finish before the wait below, since waitUntilQuit() returns at once on an
    // application that was never started.
    app.run();

    std::thread quitter([&] { app.quit(); });
    app.waitUntilQuit();
    // The state is read before set_value() lets the quitting thread go on; after that it could
    // already be Quit.
    const Application::State whenWoken = app.state();
    waiterReturned.set_value();
    quitter.join();

    EXPECT_EQ(whenWoken, Application::Deinitializing);
    EXPECT_EQ(app.state(), Application::Quit);
}

TEST(ApplicationThreads, StateCanBeReadFromAnotherThreadDuringARun) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    std::atomic<bool> started{false};
    std::vector<Application::State> seen;
    // Only the reader touches seen until it is joined, so the vector needs no lock. A value is
    // stored when it differs from the one before; the deadline ends the loop if Quit never comes,
    // and the last check then fails.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        started = true;
        while (std::chrono::steady_clock::now() < deadline) {
            const Application::State s = app.state();
            if (seen.empty() || seen.back() != s)
                seen.push_back(s);
            if (s == Application::Quit)
                break;
        }
    });
    // Waits until the reader is running, so that its samples can fall into start-up and not only
    // after it.
    while (!started)
        std::this_thread::yield();
    app.run();
    std::thread quitter([&] { app.quit(); });
    // The wait may end at Deinitializing, so both threads are joined before the states are judged.
    app.waitUntilQuit();
    quitter.join();
    reader.join();

    // Every value read is one the application went through, in its order.
    const Application::State order[] = {Application::Uninitialized, Application::Initializing,
                                        Application::Starting,      Application::Running,
                                        Application::Stopping,      Application::Deinitializing,
                                        Application::Uninitialized, Application::Quit};
    // Sampling can miss short states, so seen only has to be a subsequence of order. With
    // Uninitialized, Running, Quit, next moves 0 to 1, skips to 3 and becomes 4, then skips to 7
    // and becomes 8. A state that comes too late in seen drives next to 8 without a match and
    // fails the assertion.
    std::size_t next = 0;
    for (Application::State s : seen) {
        while (next < std::size(order) && order[next] != s)
            ++next;
        ASSERT_LT(next, std::size(order)) << "state " << s << " out of order";
        ++next;
    }
    EXPECT_EQ(seen.back(), Application::Quit);
}

// The example host's pattern: a signal thread calls quit() while run() is still starting
// the tree. The quit is held until the tree is up and then carried out by run(), on its
// own thread; a start that fails drops it.
TEST(ApplicationThreads, AQuitDuringStartUpIsCarriedOutOnceTheTreeHasStarted) {
    struct Case {
        const char* name;
        bool fromCallback;  // quit() from the start callback instead of another thread
        bool startSucceeds;
        Application::State state;
        NodeBase::State tree;
        std::string expected;
    };
    const std::string quitLines =
        lines({"running -> stopping", "stopping -> deinitializing",
               "deinitializing -> uninitialized", "uninitialized -> deinitializing"});
    const Case cases[] = {
        {"another thread", false, true, Application::Quit, NodeBase::Uninitialized,
         kRunLines + quitLines},
        {"another thread, start fails", false, false, Application::Error, NodeBase::Starting,
         lines({"uninitialized -> initializing", "initializing -> starting", "starting -> error"})},
        {"the start callback", true, true, Application::Quit, NodeBase::Uninitialized,
         kRunLines + quitLines},
    };
    test::Watchdog watchdog("quit during start-up");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture out;
        Application app(0, nullptr, std::make_unique<NodeBase>());
        out.take();
        // Made anew for each case because a promise can be set only once.
        std::promise<void> entered, quitReturned;
        std::string quitError = "nothing";
        bool quitWasQuick = false;
        std::thread::id stoppedOn;
        NodeBase* root = app.rootNode();
        // Runs on the thread that called run(), here the main thread, so quitWasQuick and
        // stoppedOn need no synchronization.
        root->setStartCallback([&] {
            if (c.fromCallback) {
                quitError = runtimeErrorOf([&] { app.quit(); });
                return c.startSucceeds;
            }
            entered.set_value();
            // Held here until quit() has returned: a quit that waited for the start to end
            // would only get here after the bound.
            quitWasQuick = quitReturned.get_future().wait_for(std::chrono::seconds(60)) ==
                           std::future_status::ready;
            return c.startSucceeds;
        });
        root->setStopCallback([&] { stoppedOn = std::this_thread::get_id(); });

        std::thread quitter;
        if (!c.fromCallback) {
            // Waits until the start callback has been entered, so the quit surely falls into
            // start-up and not before run().
            quitter = std::thread([&] {
                entered.get_future().wait();
                quitError = runtimeErrorOf([&] { app.quit(); });
                quitReturned.set_value();
            });
        }
        // Catching the error here matters for the thread too: an exception that passed the join
        // would destroy a joinable std::thread and end the process.
        const std::string runError = runtimeErrorOf([&] { app.run(); });
        if (quitter.joinable())
            quitter.join();

        EXPECT_EQ(runError, "nothing");
        EXPECT_EQ(quitError, "nothing");
        // In the callback case nobody sets quitWasQuick, so it is left out of the check there.
        EXPECT_TRUE(quitWasQuick || c.fromCallback);
        EXPECT_EQ(out.take(), c.expected);
        EXPECT_EQ(app.state(), c.state);
        EXPECT_EQ(root->state(), c.tree);
        // A default std::thread::id stands for no thread, so with a failed start this checks that
        // the stop callback never ran. Otherwise the tree must have been stopped by the main
        // thread, which was inside run().
        EXPECT_EQ(stoppedOn, c.startSucceeds ? std::this_thread::get_id() : std::thread::id());
        ASSERT_NE(app.state(), Application::Running);  // else the wait below would hang
        app.waitUntilQuit();
    }
}

// Quits at random moments of start-up, with the host's pattern: the main thread runs, waits
// and destroys the application at once, while the quitting thread may still be inside
// quit(). The tree is always taken down exactly once and nothing races (see the TSan run).
TEST(ApplicationThreads, AQuitAtAnyMomentOfStartUpEndsTheRun) {
    constexpr int kRounds = 200;
    test::Watchdog watchdog("quits at random moments");
    // The fixed seed gives the same delays in each execution; how the threads interleave still
    // varies.
    std::mt19937 random(11);
    int early = 0, handedOver = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        CoutCapture out;
        // Atomic because the stop and deinit callbacks may run on the main thread, inside run(),
        // or on the quitting thread.
        std::atomic<int> stops{0}, deinits{0};
        std::atomic<bool> stopCalledByRun{false};
        auto root = std::make_unique<NodeBase>();
        for (const char* name : {"a", "b", "c"}) {
            auto child = std::make_unique<NodeBase>();
            // Drawn on the main thread and captured by value, so the generator is never shared.
            // Each start yields 0 to 199 times, which widens the window for a quit during
            // start-up.
            const int spin = static_cast<int>(random() % 200);
            child->setStartCallback([spin] {
                for (int i = 0; i < spin; ++i)
                    std::this_thread::yield();
                return true;
            });
            root->addNode(name, std::move(child));
        }
        const std::thread::id mainThread = std::this_thread::get_id();
        root->setStopCallback([&] {
            ++stops;
            stopCalledByRun = std::this_thread::get_id() == mainThread;
        });
        root->setDeinitCallback([&] { ++deinits; });
        auto app = std::make_unique<Application>(0, nullptr, std::move(root));

        std::atomic<bool> runDone{false};
        bool quitBeforeRun = false;
        // The quit is delayed by up to 999 yields and run() by up to 199, so quits can fall
        // before, during and after the start.
        const int quitDelay = static_cast<int>(random() % 1000);
        const int runDelay = static_cast<int>(random() % 200);
        std::thread quitter([&] {
            for (int i = 0; i < quitDelay; ++i)
                std::this_thread::yield();
            try {
                app->quit();
            } catch (const std::runtime_error&) {
                // Too early: run() had not begun. The host would quit again later.
                quitBeforeRun = true;
                // After a refused quit the tree is still to be run. The second quit waits for the
                // end of run() because only then is there surely a running tree to stop.
                while (!runDone)
                    std::this_thread::yield();
                app->quit();
            }
        });
        for (int i = 0; i < runDelay; ++i)
            std::this_thread::yield();
        app->run();
        runDone = true;
        app->waitUntilQuit();
        // Destroyed before the join on purpose: waitUntilQuit() returns at Deinitializing, so the
        // quitter may still be in quit(), and the destructor has to let it finish.
        app.reset();
        quitter.join();

        // One stop and one deinit per round, whichever of run(), quit() and the destructor could
        // have done the work.
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(deinits, 1);
        // The bool adds 0 or 1. It is a plain variable written by the quitter, so it may be read
        // only after the join.
        early += quitBeforeRun;
        handedOver += stopCalledByRun;
    }
    // The rest are quits that stopped the running tree themselves: with 30 early and 100 during
    // start-up, 70 of 200 came after. The figures show whether the delays still reach all three
    // moments.
    std::cout << "quits before run: " << early << ", during start-up: " << handedOver
              << ", after: " << kRounds - early - handedOver << " of " << kRounds << std::endl;
}
