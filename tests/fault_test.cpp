// Faults from outside and from user code: config files that cannot be read or replaced,
// subscribers that throw what is not a std::exception, node callbacks and slots that throw.
// Each must raise its error, lose nothing and leave the objects usable or destroyable.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include <boost/property_tree/json_parser.hpp>

#include <nb/nb.hpp>

#include "support.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;
using boost::property_tree::json_parser_error;
using nb::Application;
using nb::NodeBase;
using nb::Property;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using test::CoutCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Drops, for the calling thread only, the capabilities that let root ignore permission
// bits and give files away. Linux keeps capabilities per thread, so the rest of the process
// is unaffected.
bool dropPermissionOverrides() {
    if (geteuid() != 0)
        return true;  // the bits bind already
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Runs `fn` on a thread where permission bits bind and rethrows what it throws. False when
// the thread could not give up its overrides (the caller skips then).
bool whereBitsBind(const std::function<void()>& fn, std::exception_ptr& error) {
    bool dropped = false;
    std::thread([&] {
        dropped = dropPermissionOverrides();
        if (!dropped)
            return;
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    return dropped;
}

// The message of the json_parser_error that `error` holds; fails the test for anything else.
std::string parserMessage(const std::exception_ptr& error) {
    if (!error) {
        ADD_FAILURE() << "no error";
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const json_parser_error& e) {
        return e.message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a json_parser_error: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "not a json_parser_error";
    }
    return {};
}

template <typename F>
std::exception_ptr errorOf(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// An application without config file over a root with two text properties.
class ConfigFaults : public ::testing::Test {
protected:
    ConfigFaults() : app(0, nullptr, makeRoot()) {}

    std::unique_ptr<NodeBase> makeRoot() {
        auto root = std::make_unique<NodeBase>();
        auto a = std::make_unique<Property<std::string>>("a0");
        auto b = std::make_unique<Property<std::string>>("b0");
        this->a = a.get();
        this->b = b.get();
        root->addProperty("a", std::move(a));
        root->addProperty("b", std::move(b));
        return root;
    }

    void expectPropertiesUntouched() {
        EXPECT_EQ(a->get(), "a0");
        EXPECT_EQ(b->get(), "b0");
    }

    CoutCapture out;
    TempDir dir;
    Property<std::string>* a = nullptr;
    Property<std::string>* b = nullptr;
    Application app;
};

const char* const kPrevious = "{\n    \"a\": \"previous\"\n}\n";
const char* const kUnrepresentable =
    "ptree contains data that cannot be represented in JSON format";

}  // namespace

TEST_F(ConfigFaults, DirectoryAsConfigFileIsRefusedBothWays) {
    const std::string path = dir / "settings.json";
    fs::create_directory(path);
    writeFile(path + "/inside", "kept");
    app.setConfigFile(path);

    EXPECT_EQ(parserMessage(errorOf([&] { app.loadFromConfig(); })), "cannot open file");
    expectPropertiesUntouched();
    EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), "cannot open file");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(readFile(path + "/inside"), "kept");
    EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
}

TEST_F(ConfigFaults, UnreadableConfigFileIsRefusedAndKept) {
    const std::string path = dir / "settings.json";
    writeFile(path, kPrevious);
    fs::permissions(path, fs::perms::owner_write);
    app.setConfigFile(path);

    std::exception_ptr error;
    if (!whereBitsBind([&] { app.loadFromConfig(); }, error))
        GTEST_SKIP() << "cannot give up root's permission overrides on this system";
    EXPECT_EQ(parserMessage(error), "cannot open file");
    expectPropertiesUntouched();
    fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(readFile(path), kPrevious);
}

// The reader recurses once per level of nesting: a small file of brackets must not be able
// to exhaust the stack.
TEST_F(ConfigFaults, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    const std::string path = dir / "settings.json";
    app.setConfigFile(path);
    const auto nested = [](int levels) {
        // The top-level object is one level; the rest are arrays under "x".
        return "{\"a\": \"1\", \"x\": " + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };

    writeFile(path, nested(1000));
    app.loadFromConfig();
    EXPECT_EQ(a->get(), "1");
    a->set("a0");

    for (const std::string& document : {nested(1001), std::string(200000, '[')}) {
        SCOPED_TRACE(document.size());
        writeFile(path, document);
        EXPECT_EQ(parserMessage(errorOf([&] { app.loadFromConfig(); })), "nesting too deep");
        expectPropertiesUntouched();
        EXPECT_EQ(readFile(path), document);
    }
}

TEST_F(ConfigFaults, FileThatCannotBeReplacedSurvivesByteForByte) {
    const std::string path = dir / "settings.json";
    a->set("new");

    // Read-only file, in a writable directory and in a read-only one (where neither a
    // temporary file nor a write in place can take the save).
    struct Case {
        const char* what;
        fs::perms file;
        fs::perms directory;
    };
    const Case cases[] = {
        {"read-only file", fs::perms::owner_read, fs::perms::owner_all},
        {"read-only file in a read-only directory", fs::perms::owner_read,
         fs::perms::owner_read | fs::perms::owner_exec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, kPrevious);
        fs::permissions(path, c.file);
        fs::permissions(dir.str(), c.directory);
        app.setConfigFile(path);
        std::exception_ptr error;
        if (!whereBitsBind([&] { app.writeToConfig(); }, error))
            GTEST_SKIP() << "cannot give up root's permission overrides on this system";
        fs::permissions(dir.str(), fs::perms::owner_all);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(parserMessage(error), "cannot open file");
        EXPECT_EQ(readFile(path), kPrevious);
        EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
    }
}

// A write that fails part way (here the file-size limit, which binds root too): the old
// file stays whole and the partial temporary file goes.
TEST_F(ConfigFaults, WriteFailingPartWayKeepsTheOldFile) {
    const std::string path = dir / "settings.json";
    writeFile(path, kPrevious);
    a->set(std::string(64 * 1024, 'x'));
    app.setConfigFile(path);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    // Past the limit write(2) fails with EFBIG instead of killing the process.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::exception_ptr error = errorOf([&] { app.writeToConfig(); });
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(parserMessage(error), "write error");
    EXPECT_EQ(readFile(path), kPrevious);
    EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
}

// The writer passes bytes that are not UTF-8 through, and the reader refuses them: such a
// file would stop the next start of the program. The write is refused instead. Overlong
// forms, surrogates and code points above U+10FFFF are no UTF-8 either: a file holding
// them is refused as well.
TEST_F(ConfigFaults, TextThatCouldNotBeReadBackIsNotWritten) {
    const std::string path = dir / "settings.json";
    app.setConfigFile(path);
    for (const char* text :
         {"\xff", "caf\xc3", "\x80 lone", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        writeFile(path, std::string("{\"b\": \"b1\",\n\"a\": \"") + text + "\"}");
        EXPECT_EQ(parserMessage(errorOf([&] { app.loadFromConfig(); })), "not UTF-8 text");
        expectPropertiesUntouched();
        a->set(text);
        fs::remove(path);
        EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), kUnrepresentable);
        EXPECT_THAT(dir.entries(), IsEmpty());
        writeFile(path, kPrevious);
        EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), kUnrepresentable);
        EXPECT_EQ(readFile(path), kPrevious);
        a->set("a0");
    }
    // Valid UTF-8 and control characters still make the round trip.
    const std::string text = "caf\xc3\xa9 \x01\x7f \xf0\x9f\x99\x82";
    a->set(text);
    app.writeToConfig();
    a->set("other");
    app.loadFromConfig();
    EXPECT_EQ(a->get(), text);
}

// What is not a regular file holds no settings: a pipe, opened the usual way, would block
// the host until a writer came (at start-up, before it handles signals), and a device would
// take or give anything. Both directions refuse them at once, also through a link.
TEST_F(ConfigFaults, SpecialFilesAreRefusedWithoutBlocking) {
    test::Watchdog watchdog("opening a special file as the config file", std::chrono::seconds(30));
    const std::string fifo = dir / "settings.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "link.json");
    std::vector<std::string> paths = {fifo, dir / "link.json"};
    for (const char* device : {"/dev/null", "/dev/full"}) {
        if (fs::exists(device))
            paths.push_back(device);
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        app.setConfigFile(path);
        EXPECT_EQ(parserMessage(errorOf([&] { app.loadFromConfig(); })), "not a regular file");
        expectPropertiesUntouched();
        EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), "not a regular file");
    }

    // A pipe that somebody reads is refused as well, and gets nothing.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    app.setConfigFile(fifo);
    EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), "not a regular file");
    char byte = 0;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));

    // The host's start-up: "--config" naming the pipe ends in the error, not in a wait.
    const std::string option = "--config=" + fifo;
    const char* const argv[] = {"host", option.c_str(), nullptr};
    const std::exception_ptr error =
        errorOf([&] { Application host(2, argv, std::make_unique<NodeBase>()); });
    EXPECT_EQ(parserMessage(error), "not a regular file");
    EXPECT_THAT(dir.entries(), ElementsAre("link.json", "settings.json"));
}

// A save through a link writes the file the link names, creating it when the link dangles
// (the link stays a link); a load reads it back through the link.
TEST_F(ConfigFaults, DanglingLinksGetTheirTargetCreated) {
    fs::create_directory(dir / "real");
    fs::create_symlink("real/settings.json", dir / "link.json");  // relative to the link
    fs::create_symlink(dir / "link.json", dir / "chain.json");
    for (const char* name : {"link.json", "chain.json"}) {
        SCOPED_TRACE(name);
        fs::remove(dir / "real/settings.json");
        app.setConfigFile(dir / name);
        a->set(name);
        app.writeToConfig();
        EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
        EXPECT_TRUE(fs::is_symlink(dir / "chain.json"));
        EXPECT_EQ(readFile(dir / "real/settings.json"),
                  "{\n    \"a\": \"" + std::string(name) + "\",\n    \"b\": \"b0\"\n}\n");
        EXPECT_THAT(dir.entries(), ElementsAre("chain.json", "link.json", "real"));
        a->set("a0");
        app.loadFromConfig();
        EXPECT_EQ(a->get(), name);
    }
    // A link to a place that cannot hold a file is refused like the place itself.
    fs::create_symlink("missing/settings.json", dir / "nowhere.json");
    app.setConfigFile(dir / "nowhere.json");
    EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), "cannot open file");
    EXPECT_TRUE(fs::is_symlink(dir / "nowhere.json"));
}

// The size limit is checked before anything is read (a sparse file costs no disk here), and
// the writer refuses a document the reader would refuse.
TEST_F(ConfigFaults, FilesOverTheSizeLimitAreRefused) {
    const std::string path = dir / "settings.json";
    app.setConfigFile(path);
    const auto limit = std::uintmax_t{64} << 20;
    for (const std::uintmax_t size : {limit + 1, std::uintmax_t{1} << 30}) {
        SCOPED_TRACE(size);
        writeFile(path, "");
        fs::resize_file(path, size);
        EXPECT_EQ(parserMessage(errorOf([&] { app.loadFromConfig(); })),
                  "file too large (more than 64 MiB)");
        expectPropertiesUntouched();
    }
    // Up to the limit the file is read (and here found not to be JSON).
    fs::resize_file(path, limit);
    EXPECT_EQ(parserMessage(errorOf([&] { app.loadFromConfig(); })), "expected value");

    writeFile(path, kPrevious);
    a->set(std::string(limit, 'x'));
    EXPECT_EQ(parserMessage(errorOf([&] { app.writeToConfig(); })), kUnrepresentable);
    EXPECT_TRUE(readFile(path) == kPrevious);  // not EXPECT_EQ: it would print 64 MiB
    EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
}

// Where replacing the file by a new one would lose something, the save rewrites the file
// itself: its other links, its owner and group, or a save at all in a directory the writer
// may not create files in.
TEST_F(ConfigFaults, SaveKeepsWhatAReplacementWouldLose) {
    const std::string path = dir / "settings.json";
    const char* const expected = "{\n    \"a\": \"new\",\n    \"b\": \"b0\"\n}\n";
    a->set("new");
    app.setConfigFile(path);
    const auto inode = [](const std::string& p) {
        struct stat info {};
        stat(p.c_str(), &info);
        return info.st_ino;
    };

    // A second hard link keeps seeing the file.
    writeFile(path, kPrevious);
    fs::create_hard_link(path, dir / "other.json");
    const auto before = inode(path);
    app.writeToConfig();
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(readFile(dir / "other.json"), expected);
    EXPECT_EQ(fs::hard_link_count(path), 2u);
    EXPECT_EQ(inode(path), before);
    EXPECT_THAT(dir.entries(), ElementsAre("other.json", "settings.json"));
    fs::remove(dir / "other.json");

    // A writable file in a directory that takes no new files.
    writeFile(path, kPrevious);
    fs::permissions(dir.str(), fs::perms::owner_read | fs::perms::owner_exec);
    std::exception_ptr error;
    const bool bitsBind = whereBitsBind([&] { app.writeToConfig(); }, error);
    fs::permissions(dir.str(), fs::perms::owner_all);
    if (bitsBind) {
        EXPECT_FALSE(error) << parserMessage(error);
        EXPECT_EQ(readFile(path), expected);
        EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
    }

    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a file another user's";
    // Somebody else's file: root gives the new file the old owner, group and mode; a writer
    // that may not rewrites the file (here open to everybody) instead.
    const uid_t uid = 4242;
    const gid_t gid = 4343;
    struct Case {
        const char* what;
        fs::perms mode;
        bool mayChown;
    };
    const Case cases[] = {
        {"writer may give files away",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, true},
        {"writer may not", fs::perms::all, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, kPrevious);
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
        fs::permissions(path, c.mode);
        error = nullptr;
        if (c.mayChown) {
            error = errorOf([&] { app.writeToConfig(); });
        } else if (!whereBitsBind([&] { app.writeToConfig(); }, error)) {
            continue;
        }
        EXPECT_FALSE(error) << parserMessage(error);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid);
        EXPECT_EQ(info.st_gid, gid);
        EXPECT_EQ(fs::status(path).permissions(), c.mode);
        EXPECT_EQ(readFile(path), expected);
        EXPECT_THAT(dir.entries(), ElementsAre("settings.json"));
    }
}

// --- subscribers --------------------------------------------------------------------------

namespace {

using Msg = std::shared_ptr<nb::MessageBase>;

int valueOf(const Msg& msg) {
    return static_cast<const nb::Message<int>&>(*msg).payload();
}

struct NotAStdException {};

// True when `f` throws something that is not a std::exception.
template <typename F>
bool throwsForeign(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        return true;
    }
    return false;
}

// Runs `f` on another thread: a lock still held by this one would block it, and the
// watchdog turns that into a failure.
template <typename F>
void onAnotherThread(F&& f) {
    test::Watchdog watchdog("a call on an output after a foreign exception");
    std::thread(std::forward<F>(f)).join();
}

}  // namespace

TEST(OutputFaults, ForeignExceptionLeavesTheOutputUsable) {
    const std::function<void()> throwers[] = {
        [] { throw 42; },
        [] { throw NotAStdException{}; },
        [] { throw "text"; },
    };
    for (const auto& thrower : throwers) {
        nb::TypedOutput<int> out;
        out.setName("out");
        std::vector<int> before, after;
        out.subscribe([&](const Msg& m) { before.push_back(valueOf(m)); });
        const std::size_t bad = out.subscribe([&](const Msg&) { thrower(); });
        out.subscribe([&](const Msg& m) { after.push_back(valueOf(m)); });

        CoutCapture capture;
        EXPECT_TRUE(throwsForeign([&] { out.send(nb::makeMessage(1)); }));
        EXPECT_TRUE(throwsForeign([&] { out.send(bad, nb::makeMessage(2)); }));
        EXPECT_EQ(capture.text(), "") << "only std::exception is reported";

        onAnotherThread([&] {
            out.unsubscribe(bad);
            out.send(nb::makeMessage(3));
        });
        EXPECT_THAT(before, ElementsAre(1, 3));
        EXPECT_THAT(after, ElementsAre(3));
        EXPECT_EQ(out.subscriberCount(), 2u);
    }

    // The same through a connection whose input's callback throws.
    nb::TypedOutput<int> out;
    int throwsLeft = 1;
    nb::TypedInput<int> in([&](const auto&) {
        if (throwsLeft-- > 0)
            throw NotAStdException{};
    });
    nb::Connection joint = nb::connect(&out, &in);
    EXPECT_TRUE(throwsForeign([&] { out.send(nb::makeMessage(1)); }));
    onAnotherThread([&] { out.send(nb::makeMessage(2)); });
    EXPECT_EQ(in.messageCount(), 2u);
    EXPECT_EQ(in.latest()->payload(), 2);
    joint.disconnect();
    EXPECT_EQ(out.subscriberCount(), 0u);
}

// --- node callbacks and slots -------------------------------------------------------------

namespace {

// root with children a, b, c; each has an input, an output, a property and a grandchild
// with a property; the root publishes every child's properties, a's output feeds b's
// input. Every callback and input holds a copy of `token`, so the token's count shows
// whether all of them were destroyed.
std::unique_ptr<NodeBase> buildTree(const std::shared_ptr<int>& token) {
    auto root = std::make_unique<NodeBase>();
    for (const char* name : {"a", "b", "c"}) {
        auto child = std::make_unique<NodeBase>();
        child->addInput("in", std::make_unique<nb::TypedInput<int>>([token](const auto&) {}));
        child->addOutput("out", std::make_unique<nb::TypedOutput<int>>());
        child->addProperty("p", std::make_unique<Property<int>>(1));
        auto grandchild = std::make_unique<NodeBase>();
        grandchild->addProperty("q", std::make_unique<Property<int>>(2));
        grandchild->setInitCallback([token] { return true; });
        child->addNode("g", std::move(grandchild));
        child->publishChildProperties("g", "g.");
        root->addNode(name, std::move(child));
        root->publishChildProperties(name, std::string(name) + ".");
    }
    nb::connect(root.get(), "a.out", root.get(), "b.in");
    return root;
}

}  // namespace

TEST(NodeFaults, ThrowingCallbacksAndSlotsLeaveATreeThatTearsDown) {
    struct Case {
        const char* what;
        std::function<void(NodeBase& root, const std::shared_ptr<int>& token)> arm;
        std::function<void(NodeBase& root)> act;  // expected to throw, when set
    };
    const Case cases[] = {
        {"init callback throws",
         [](NodeBase& root, const auto& token) {
             root.node("b")->setInitCallback([token]() -> bool { throw std::runtime_error("x"); });
         },
         [](NodeBase& root) { root.init(); }},
        {"start callback throws a foreign type",
         [](NodeBase& root, const auto& token) {
             root.node("b")->setStartCallback([token]() -> bool { throw NotAStdException{}; });
         },
         [](NodeBase& root) { root.start(); }},
        {"stop callback throws",
         [](NodeBase& root, const auto& token) {
             root.node("b")->setStopCallback([token] { throw 1; });
             root.start();
         },
         [](NodeBase& root) { root.stop(); }},
        {"deinit callback throws during destruction",
         [](NodeBase& root, const auto& token) {
             root.node("b")->setDeinitCallback([token] { throw std::logic_error("x"); });
             root.node("b.g")->setDeinitCallback([token] { throw 1; });
             root.start();
         },
         nullptr},
        {"state slot throws in the middle of a walk",
         [](NodeBase& root, const auto& token) {
             root.node("b")->onStateChanged([token] { throw NotAStdException{}; });
         },
         [](NodeBase& root) { root.start(); }},
        // The owner's removal slots run again when its publication records go: they must
        // still find the owner's signals alive.
        {"owner's property removal slot throws during destruction",
         [](NodeBase& root, const auto& token) {
             root.onPropertyAboutToRemove([token](std::string) { throw NotAStdException{}; });
             root.node("a")->onPropertyRemoved([token](std::string) { throw 1; });
         },
         nullptr},
        {"input and output removal slots throw during destruction",
         [](NodeBase& root, const auto& token) {
             root.node("b")->onInputAboutToRemove([token](std::string) { throw 1; });
             root.node("c")->onOutputRemoved([token](std::string) { throw std::bad_alloc(); });
             root.start();
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto token = std::make_shared<int>(0);
        auto root = buildTree(token);
        c.arm(*root, token);
        if (c.act) {
            EXPECT_ANY_THROW(c.act(*root));
        }
        root.reset();  // a destructor that let an exception out would end the program
        EXPECT_EQ(token.use_count(), 1) << "a callback or input outlived the tree";
    }
}
