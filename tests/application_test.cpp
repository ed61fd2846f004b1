#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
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

using nb::Application;
using nb::NodeBase;

namespace {

using test::CoutCapture;

std::string lines(std::initializer_list<const char*> changes) {
    std::string text;
    for (const char* change : changes)
        text += std::string("State changed: ") + change + "\n";
    return text;
}

// The message of the std::runtime_error that `f` throws, or "nothing".
template <typename F>
std::string runtimeErrorOf(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "nothing";
}

const std::string kRunLines =
    lines({"uninitialized -> initializing", "initializing -> starting", "starting -> running"});

}  // namespace

TEST(ApplicationLifecycle, RunAndQuitAnnounceEveryState) {
    CoutCapture out;
    {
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
        EXPECT_EQ(out.take(),
                  lines({"running -> stopping", "stopping -> deinitializing",
                         "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
        EXPECT_EQ(app.state(), Application::Quit);
        EXPECT_EQ(tree->state(), NodeBase::Uninitialized);
        app.waitUntilQuit();
    }
    // The destructor repeats the quit sequence's lines and leaves the tree alone.
    EXPECT_EQ(out.take(),
              lines({"deinitializing -> stopping", "stopping -> deinitializing",
                     "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
}

TEST(ApplicationLifecycle, FailingTreeEndsInError) {
    struct Case {
        const char* name;
        bool initFails;
        std::string expected;
    };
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
            root->setStopCallback([] { ADD_FAILURE() << "a broken tree must not be stopped"; });
            Application app(0, nullptr, std::move(root));
            out.take();
            app.run();
            EXPECT_EQ(out.take(), c.expected);
            EXPECT_EQ(app.state(), Application::Error);
            app.waitUntilQuit();
        }
        // The tree is stuck in Initializing or Starting: the destructor prints its lines
        // without stopping it and without throwing.
        EXPECT_EQ(out.take(),
                  lines({"error -> stopping", "stopping -> deinitializing",
                         "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
    }
}

TEST(ApplicationLifecycle, TreeErrorsPassThroughAndLeaveTheStateWhereItFailed) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());

    EXPECT_EQ(runtimeErrorOf([&] { app.quit(); }), "stopping failed: state != Running");
    EXPECT_EQ(app.state(), Application::Stopping);

    app.run();
    out.take();
    EXPECT_EQ(runtimeErrorOf([&] { app.run(); }), "initializing failed: state != Uninitialized");
    EXPECT_EQ(out.take(), lines({"running -> initializing"}));
    EXPECT_EQ(app.state(), Application::Initializing);
    EXPECT_EQ(app.rootNode()->state(), NodeBase::Running);

    app.quit();
    out.take();
    EXPECT_EQ(runtimeErrorOf([&] { app.quit(); }), "stopping failed: state != Running");
    EXPECT_EQ(out.take(), lines({"deinitializing -> stopping"}));
    EXPECT_EQ(app.state(), Application::Stopping);
}

TEST(ApplicationLifecycle, DestructorTakesARunningTreeDown) {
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
    EXPECT_THAT(events, ::testing::ElementsAre("stop", "deinit"));
    EXPECT_EQ(out.take(),
              lines({"running -> stopping", "stopping -> deinitializing",
                     "deinitializing -> uninitialized", "uninitialized -> deinitializing"}));
}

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
    app.quit();
    EXPECT_THAT(seen, ::testing::ElementsAre(Application::Initializing, Application::Starting,
                                             Application::Stopping, Application::Deinitializing));
}

TEST(ApplicationLifecycle, ConfigFileAccessorsTouchNothing) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    EXPECT_EQ(app.configFile(), "");
    app.setConfigFile("/nonexistent/dir/settings.json");
    EXPECT_EQ(app.configFile(), "/nonexistent/dir/settings.json");
    app.setConfigFile("");
    EXPECT_EQ(app.configFile(), "");
    EXPECT_EQ(out.take(), "load properties\n");

    EXPECT_THROW(Application(0, nullptr, nullptr), std::invalid_argument);
}

TEST(ApplicationThreads, WaitUntilQuitReturnsOnceDeinitializingIsEntered) {
    CoutCapture out;
    Application app(0, nullptr, std::make_unique<NodeBase>());
    std::promise<void> waiterReturned;
    std::shared_future<void> released = waiterReturned.get_future().share();
    // Holds the quitting thread inside the tree's deinit until the waiter has woken, so
    // a wait that only ended at Quit would show up as the wrong state below.
    app.rootNode()->setDeinitCallback([released] { released.wait_for(std::chrono::seconds(60)); });
    app.run();

    std::thread quitter([&] { app.quit(); });
    app.waitUntilQuit();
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
    while (!started)
        std::this_thread::yield();
    app.run();
    std::thread quitter([&] { app.quit(); });
    app.waitUntilQuit();
    quitter.join();
    reader.join();

    // Every value read is one the application went through, in its order.
    const Application::State order[] = {Application::Uninitialized, Application::Initializing,
                                        Application::Starting,      Application::Running,
                                        Application::Stopping,      Application::Deinitializing,
                                        Application::Uninitialized, Application::Quit};
    std::size_t next = 0;
    for (Application::State s : seen) {
        while (next < std::size(order) && order[next] != s)
            ++next;
        ASSERT_LT(next, std::size(order)) << "state " << s << " out of order";
        ++next;
    }
    EXPECT_EQ(seen.back(), Application::Quit);
}
