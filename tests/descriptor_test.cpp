/*
 * Tests that the limits declared on a node's properties hold by whichever route a value arrives:
 * the value holder, requestChange, the command line, a config file or a pipeline description. They
 * share one small tree, a root with a Source under "src", built afresh by tree() so that values
 * set in one case don't reach the next. Refusals are compared as full text, and values() shows
 * that nothing was set. The last test starts the Source, whose thread sends its gain over and
 * over, and changes that gain from the test thread while messages arrive.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nb/application.hpp>
#include <nb/console.hpp>
#include <nb/node_registry.hpp>
#include <nb/pipeline.hpp>
#include <nb/queue.hpp>
#include <nb/typed.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace {

namespace fs = std::filesystem;
using nb::NodeBase;
using testing::EndsWith;

// A source whose thread sends its "gain" with every message while it runs. Its properties
// declare a range, a step, choices, read-only, and one that may change while running with
// a handler that refuses odd gains.
class Source final : public NodeBase {
public:
    // The callbacks set here capture this, so they are valid only while the Source is whole; the
    // destructor takes care of the stop callback for that reason.
    Source() {
        rate_ = nb::addTypedProperty(*this, "rate", 30.0, "per second", nb::range(0.01, 1000.0));
        nb::addTypedProperty(*this, "width", 8, "pixels", nb::range(2, 64).step(2));
        mode_ = nb::addTypedProperty<std::string>(*this, "mode", "fast", "how",
                                                  nb::choices<std::string>({"fast", "slow"}));
        gain_ = nb::addTypedProperty(*this, "gain", 0, "sent with every message",
                                     nb::Descriptor<int>().minimum(0).changeableWhileRunning());
        // An empty string accepts the value; other text refuses it and becomes the reason in the
        // message. For 3 the caller reads "(odd gains are not supported)". The minimum is a
        // separate check: -2 is even, yet it is refused with "at least 0".
        gain_->setChangeHandler([](const int& gain) {
            return gain % 2 != 0 ? std::string("odd gains are not supported") : std::string();
        });
        sent_ = nb::addTypedProperty<long long>(*this, "sent", 0, "messages sent",
                                                nb::Descriptor<long long>().readOnly());
        // The raw pointer is taken before the move, because out is null once addOutput has been
        // given the output.
        auto out = std::make_unique<nb::TypedOutput<int>>();
        out_ = out.get();
        addOutput("out", std::move(out));
        setStartCallback([this] {
            // Set before the thread exists: otherwise the loop could find false at its first check
            // and end without sending anything.
            running_ = true;
            thread_ = std::thread([this] {
                while (running_) {
                    // Read once per message: a change falls between two messages.
                    out_->send(nb::makeMessage(gain_->get()));
                    // Read-only stops changes from outside, not the node's own set(). Reading and
                    // then writing loses no count because only this thread writes the value.
                    sent_->set(sent_->get() + 1);
                    std::this_thread::yield();
                }
            });
            return true;
        });
        setStopCallback([this] { end(); });
    }
    // The thread uses members of this class, so it must be joined before they are destroyed.
    // Clearing the callback then keeps the base class from calling end() on a Source that is
    // already gone.
    ~Source() override {
        end();
        setStopCallback({});
    }

    // Set once in the constructor, and public so that tests can read the typed values without
    // going through text.
    nb::Property<double>* rate_;
    nb::Property<std::string>* mode_;
    nb::Property<int>* gain_;
    nb::Property<long long>* sent_;

private:
    // The flag must fall before the join, or the join would wait forever. It may be called again,
    // as by a stop followed by the destructor: after the first join the thread is no longer
    // joinable, and joining it again would throw.
    void end() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    nb::TypedOutput<int>* out_;
    // Atomic because the sending thread reads it while another thread clears it.
    std::atomic<bool> running_{false};
    std::thread thread_;
};

nb::NodeRegistry& registry() {
    static nb::NodeRegistry instance;
    // The initializer of a local static runs once, so "test.Source" is registered a single time
    // however often a test asks for the registry.
    static const bool registered = [] {
        instance.registerNode("test.Source", std::make_unique<nb::DefaultNodeFactory<Source>>());
        return true;
    }();
    (void)registered;
    return instance;
}

// A root holding "src", a Source, and a counter of its own.
std::atomic<std::uint64_t> counter{0};
std::unique_ptr<NodeBase> tree() {
    auto root = std::make_unique<NodeBase>();
    root->addNode("src", std::make_unique<Source>());
    root->addProperty("count", std::make_unique<nb::ReadOnlyProperty>(counter, "a counter"));
    return root;
}

// The cast is unchecked: it holds only for a root from tree(), where "src" is a Source. The
// reference lasts no longer than the root.
Source& sourceOf(const NodeBase& root) {
    return static_cast<Source&>(*root.node("src"));
}

// Every property's value, to show that a refusal changed nothing.
std::string values(const NodeBase& root) {
    std::string text;
    for (const auto& [key, property] : root.node("src")->properties())
        text += key + "=" + property->valueBase()->toString() + " ";
    return text;
}

class Descriptors : public testing::Test {
protected:
    void SetUp() override {
        // Console output is swallowed during a test. TearDown replaces the sink after each test,
        // which matters when a test has installed one that refers to its own local variables.
        nb::setConsoleSink([](const std::string&) {});
    }
    void TearDown() override { nb::setConsoleSink({}); }
    test::TempDir dir;
};

TEST_F(Descriptors, EveryWayInRefusesABadValueWithTheSameLineAndChangesNothing) {
    // Each row breaks one rule: 7 lies between the allowed 6 and 8, 66 is past the end, "Slow"
    // differs from "slow" by case alone. "nan" has its own row because every ordered comparison
    // with it is false, so a test for "below minimum or above maximum" would let it through.
    const struct {
        const char* property;
        const char* value;
        const char* line;
    } cases[] = {
        {"rate", "0", R"(property src.rate: "0" is not allowed (0.01 to 1000))"},
        {"rate", "nan", R"(property src.rate: "nan" is not allowed (0.01 to 1000))"},
        {"rate", "fast", R"(property src.rate: "fast" is not allowed (a number, 0.01 to 1000))"},
        {"width", "7", R"(property src.width: "7" is not allowed (2 to 64 in steps of 2))"},
        {"width", "66", R"(property src.width: "66" is not allowed (2 to 64 in steps of 2))"},
        {"mode", "Slow", R"(property src.mode: "Slow" is not allowed (one of fast, slow))"},
        {"gain", "-2", R"(property src.gain: "-2" is not allowed (at least 0))"},
        {"gain", "3", R"(property src.gain: "3" is not allowed (odd gains are not supported))"},
        {"sent", "5", "property src.sent is read-only"},
    };
    // Taken from a separate tree, which works because each tree begins with the same defaults and
    // none is started in this test, so "sent" stays 0.
    const std::string untouched = values(*tree());
    const std::string config = dir / "settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.property) + "=" + c.value);
        const std::string option = std::string("--src.") + c.property;

        // Directly, and through a copy of the holder (how a host checks a value first).
        auto root = tree();
        nb::ValueBase* holder = root->property(std::string("src.") + c.property)->valueBase();
        const std::unique_ptr<nb::ValueBase> copy = holder->clone();
        for (nb::ValueBase* value : {holder, copy.get()}) {
            try {
                value->fromString(c.value);
                ADD_FAILURE() << "taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.line);
            }
        }
        // A change from outside, as tools make it.
        EXPECT_EQ(root->requestChange(std::string("src.") + c.property, c.value), c.line);
        // Checked after three refused attempts: the holder and its copy throw, while requestChange
        // returns the same text.
        EXPECT_EQ(values(*root), untouched);

        // The command line: refused before the config file is written.
        if (std::string(c.property) != "sent") {
            // The config file part below leaves a file behind for the next case, which would make
            // the check for a missing file fail.
            fs::remove(config);
            const std::vector<const char*> argv = {"prog", option.c_str(), c.value, nullptr};
            try {
                nb::Application app(3, argv.data(), tree(), config,
                                    nb::Application::ConfigScope::Tree);
                ADD_FAILURE() << "the command line was taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), "bad value for " + option + ": " + c.line);
            }
            EXPECT_FALSE(fs::exists(config));
        }

        // The config file: a good value before the bad one is not set either.
        if (std::string(c.property) != "sent") {
            // Built without the file, so that the load happens in loadFromConfig below and the
            // application is still there to be examined after the exception.
            nb::Application app(0, nullptr, tree(), std::string(),
                                nb::Application::ConfigScope::Tree);
            // The good value belongs to another property and differs from its default, so setting
            // it too early would show in values(). For rate "0" the file is {"src": {"gain": "4",
            // "rate": "0"}}; for a gain row the good value is mode "slow".
            const char* good = std::string(c.property) == "gain" ? "mode" : "gain";
            test::writeFile(config, std::string(R"({"src": {")") + good + R"(": ")" +
                                        (std::string(good) == "mode" ? "slow" : "4") + R"(", ")" +
                                        c.property + R"(": ")" + c.value + R"("}})");
            app.setConfigFile(config);
            try {
                app.loadFromConfig();
                ADD_FAILURE() << "the file was taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("property \"src.") + c.property + "\": " + c.line);
            }
            EXPECT_EQ(values(*app.rootNode()), untouched);
        }

        // A pipeline description.
        try {
            nb::buildPipeline(std::string("src=test.Source ") + c.property + "=" + c.value,
                              registry());
            ADD_FAILURE() << "the description was taken";
        } catch (const std::invalid_argument& e) {
            // Only the end is compared, which leaves the text that the pipeline builder puts in
            // front open.
            EXPECT_THAT(e.what(), EndsWith(c.line));
        }
    }
}

TEST_F(Descriptors, HelpShowsTypeDefaultAndRangeAndNoCounters) {
    // In this style the child starts the test program afresh instead of going on from a bare fork,
    // which is risky once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fixed name: the child process runs this body again and must write the same file.
    const std::string listing = (fs::path(testing::TempDir()) / "nb_descriptor_help.txt");
    fs::remove(listing);
    // Asking for help ends the process with code 0, hence the child. Its std::cout is pointed at
    // the file, which the parent reads after the child has exited.
    const std::vector<const char*> argv = {"prog", "--help", nullptr};
    EXPECT_EXIT(
        {
            std::ofstream file(listing);
            std::cout.rdbuf(file.rdbuf());
            nb::Application app(2, argv.data(), tree());
        },
        testing::ExitedWithCode(0), "");
    const std::string help = test::readFile(listing);
    // The layout is part of the check, including column widths and the wrapped line with its
    // trailing blank. The limits use the same words as the refusals, such as "0.01 to 1000".
    for (const char* line : {
             "--src.gain int         sent with every message (default 0; at least 0; \n"
             "                         changes while running)\n",
             "--src.mode std::string how (default fast; one of fast, slow)\n",
             "--src.rate double      per second (default 30; 0.01 to 1000)\n",
             "--src.width int        pixels (default 8; 2 to 64 in steps of 2)\n",
         }) {
        EXPECT_NE(help.find(line), std::string::npos) << line << "\nin\n" << help;
    }
    EXPECT_EQ(help.find("--src.sent"), std::string::npos) << help;
    EXPECT_EQ(help.find("--count"), std::string::npos) << help;

    // A counter is no option at all.
    const std::vector<const char*> set = {"prog", "--src.sent", "5", nullptr};
    // The parser doesn't know the name, so this fails as an unknown option and not with the "is
    // read-only" line that requestChange gives.
    EXPECT_EQ(test::thrownType([&] { nb::Application app(3, set.data(), tree()); }),
              "boost::wrapexcept<boost::program_options::unknown_option>");
}

TEST_F(Descriptors, CountersAreNotWrittenAndAnOldFileHoldingThemLoads) {
    const std::string config = dir / "settings.json";
    { nb::Application app(0, nullptr, tree(), config, nb::Application::ConfigScope::Tree); }
    // Constructing the application was enough to write this file with the default values.
    const std::string written = test::readFile(config);
    EXPECT_NE(written.find("\"rate\""), std::string::npos) << written;
    EXPECT_EQ(written.find("sent"), std::string::npos) << written;
    EXPECT_EQ(written.find("count"), std::string::npos) << written;

    // An earlier version wrote the counters: the file still loads, the counters stay.
    std::vector<std::string> lines;
    // Replaces the silent sink from SetUp. The vector is declared before app, so it outlives
    // whatever app prints, even while being destroyed.
    nb::setConsoleSink([&](const std::string& line) { lines.push_back(line); });
    test::writeFile(config, R"({"count": "9", "src": {"rate": "50", "sent": "7"}})");
    nb::Application app(0, nullptr, tree(), config, nb::Application::ConfigScope::Tree);
    // The 50 proves that the file was really applied, so the zeros below mean that 7 and 9 were
    // passed over, not that loading was skipped.
    EXPECT_EQ(sourceOf(*app.rootNode()).rate_->get(), 50.0);
    EXPECT_EQ(sourceOf(*app.rootNode()).sent_->get(), 0);
    EXPECT_EQ(counter.load(), 0u);
    // The old counter names must also be passed over quietly, without being reported as unknown
    // properties.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("no property"), std::string::npos) << line;
}

// A config file's values are all checked before any is set, and each is converted and
// checked once: a node's change handler is asked once per value, not once to check it and
// again to set it.
TEST_F(Descriptors, AConfigFileAsksTheChangeHandlerOncePerValue) {
    const std::string config = dir / "settings.json";
    nb::Application app(0, nullptr, tree(), std::string(), nb::Application::ConfigScope::Tree);
    Source& source = sourceOf(*app.rootNode());
    std::vector<int> asked;
    // Takes the place of the handler from the constructor: it accepts every gain and records each
    // question, so a second call for the same value would show up as an extra entry.
    source.gain_->setChangeHandler([&](const int& gain) {
        asked.push_back(gain);
        return std::string();
    });
    app.setConfigFile(config);

    test::writeFile(config, R"({"src": {"gain": "4", "rate": "50"}})");
    app.loadFromConfig();
    // The braces make a list holding the single value 4, not four elements.
    EXPECT_EQ(asked, std::vector<int>{4});
    EXPECT_EQ(source.gain_->get(), 4);
    EXPECT_EQ(source.rate_->get(), 50.0);

    // Refused by a later value: asked once, and nothing set.
    asked.clear();
    // The gain of 6 is acceptable and reaches the handler, then rate 0 falls below 0.01 and the
    // whole file is refused. Both properties keep the 4 and 50 from the first load.
    test::writeFile(config, R"({"src": {"gain": "6", "rate": "0"}})");
    EXPECT_THROW(app.loadFromConfig(), std::invalid_argument);
    EXPECT_EQ(asked, std::vector<int>{6});
    EXPECT_EQ(source.gain_->get(), 4);
    EXPECT_EQ(source.rate_->get(), 50.0);
}

// Under load, from another thread: every change either applies between two messages (each
// message carries one value, and once a change is made no message carries an older one) or
// is refused and leaves the value; a property read at start is refused until the stop.
TEST_F(Descriptors, ChangesWhileRunningApplyBetweenTwoMessagesOrAreRefused) {
    test::Watchdog watchdog("changes while running");
    auto root = tree();
    Source& source = sourceOf(*root);
    std::mutex mutex;
    std::vector<int> seen;
    nb::TypedInput<int> input([&](const std::shared_ptr<nb::Message<int>>& msg) {
        // The source sends from its own thread while the test thread reads the list, so each
        // access takes the mutex.
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(msg->payload());
    });
    nb::ScopedConnection joint(nb::connect(source.output("out"), &input));
    // Gives -1 before the first message, which can't be mistaken for a gain because those start at
    // 0.
    const auto latest = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.empty() ? -1 : seen.back();
    };
    ASSERT_TRUE(root->start());
    // Odd and even requests alternate: 1 is refused and the gain stays 0, 2 is taken, 3 is refused
    // and it stays 2. After each accepted gain the loop waits for a message carrying it, so no
    // accepted value is overwritten unseen.
    for (int gain = 1; gain <= 40; ++gain) {
        const std::string refusal = root->requestChange("src.gain", std::to_string(gain));
        if (gain % 2 != 0) {
            EXPECT_EQ(refusal, "property src.gain: \"" + std::to_string(gain) +
                                   "\" is not allowed (odd gains are not supported)");
            EXPECT_EQ(source.gain_->get(), gain - 1);
            continue;
        }
        EXPECT_EQ(refusal, "");
        EXPECT_TRUE(test::eventually([&] { return latest() == gain; })) << gain;
    }
    // 60 is well inside the range, so only the running state can be the reason for this refusal.
    EXPECT_EQ(root->requestChange("src.rate", "60"),
              "property src.rate: \"60\" is not allowed (changes only while the node is stopped)");
    EXPECT_EQ(source.rate_->get(), 30.0);
    // Stopping joins the sending thread, so no further gain is sent while the list is checked.
    root->stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(seen.empty());
        // Accepted gains only rise, so the list must look like 0, 0, 2, 2, 4. An odd entry would
        // be a refused value that got out, and a 2 after a 4 would be a message with an outdated
        // gain.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i] % 2, 0) << i;
            if (i > 0) {
                EXPECT_LE(seen[i - 1], seen[i]) << i;
            }
        }
    }
    // The same request as before the stop, now accepted, which shows that the refusal depended on
    // the state and not on the value.
    EXPECT_EQ(root->requestChange("src.rate", "60"), "");
    EXPECT_EQ(source.rate_->get(), 60.0);
}

}  // namespace
