#include <rapidjson/document.h>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nb/node.hpp>
#include <nb/timing.hpp>
#include <nb/typed.hpp>
#include <nb/web.hpp>

#include "support.hpp"
#include "watchdog.hpp"

// Graphviz and its font library keep what they load on first use for the life of the
// process, which the leak checker reports at exit; and the text layout under Graphviz's SVG
// hands fonts to a thread of its own, inside libraries the thread sanitizer does not see.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libgvc.so\n";
}
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libfontconfig.so\nrace:libpangoft2-1.0.so\n";
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::HasSubstr;

// Sends messages on its own thread while it runs, so that a test sees whether the server
// slows the tree. "gain" may change while running, "rate" may not.
class Source final : public nb::NodeBase {
public:
    Source() {
        gain_ = nb::addTypedProperty(*this, "gain", 0, "sent with every message",
                                     nb::Descriptor<int>().range(0, 100).changeableWhileRunning());
        rate_ = nb::addTypedProperty(*this, "rate", 30.0, "per second", nb::range(0.01, 1000.0));
        auto out = std::make_unique<nb::TypedOutput<int>>();
        out_ = out.get();
        addOutput("out", std::move(out));
        setStartCallback([this] {
            running_ = true;
            thread_ = std::thread([this] {
                while (running_) {
                    out_->send(nb::makeMessage(gain_->get()));
                    ++sent;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            return true;
        });
        setStopCallback([this] { end(); });
    }
    ~Source() override {
        end();
        setStopCallback({});
    }

    std::atomic<long long> sent{0};
    nb::Property<int>* gain_;
    nb::Property<double>* rate_;

private:
    void end() {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<bool> running_{false};
    std::thread thread_;
    nb::TypedOutput<int>* out_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string setCookie;
};

// The time of the snapshot that an update carries.
long long snapshotUs(const std::string& update) {
    const std::string key = "\"timeUs\":";
    const auto at = update.find(key);
    return at == std::string::npos ? -1 : std::stoll(update.substr(at + key.size(), 24));
}

class WebTest : public testing::Test {
protected:
    void SetUp() override {
        auto source = std::make_unique<Source>();
        source_ = source.get();
        root_.addNode("src", std::move(source));
    }

    void serve(nb::web::Options options = {}) {
        view_ = std::make_unique<nb::web::LiveView>(root_, std::move(options));
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(view_->port()); }
    std::string cookie() const { return cookieName() + "=" + view_->token(); }
    std::string cookieName() const { return "nb_token_" + std::to_string(view_->port()); }

    tcp::socket connect() {
        tcp::socket socket(io_);
        socket.connect({asio::ip::make_address("127.0.0.1"), view_->port()});
        return socket;
    }

    Reply request(http::verb method, const std::string& target, const std::string& cookie = {},
                  const std::string& body = {}, const std::string& origin = {}) {
        tcp::socket socket = connect();
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        if (!cookie.empty())
            req.set(http::field::cookie, cookie);
        if (!origin.empty())
            req.set(http::field::origin, origin);
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        req.prepare_payload();
        http::write(socket, req);
        return readReply(socket);
    }

    static Reply readReply(tcp::socket& socket) {
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return {res.result_int(), res.body(), std::string(res[http::field::set_cookie])};
    }

    Reply raw(const std::string& bytes) {
        tcp::socket socket = connect();
        // A small send buffer keeps most of a large request unsent when the server answers.
        socket.set_option(asio::socket_base::send_buffer_size(4096));
        asio::write(socket, asio::buffer(bytes));
        return readReply(socket);
    }

    // A WebSocket handshake: the error it ends with, none when accepted.
    beast::error_code handshake(websocket::stream<tcp::socket>& ws, const std::string& target,
                                const std::string& cookie, const std::string& origin) {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), view_->port()});
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            if (!cookie.empty())
                req.set(http::field::cookie, cookie);
            if (!origin.empty())
                req.set(http::field::origin, origin);
        }));
        beast::error_code ec;
        ws.handshake("127.0.0.1:" + std::to_string(view_->port()), target, ec);
        return ec;
    }

    Reply change(const std::string& property, const std::string& value) {
        return request(http::verb::post, "/change", cookie(),
                       R"({"property": ")" + property + R"(", "value": ")" + value + R"("})");
    }

    test::Watchdog watchdog_{"web test"};
    asio::io_context io_;
    nb::NodeBase root_;
    Source* source_ = nullptr;
    std::unique_ptr<nb::web::LiveView> view_;
};

TEST_F(WebTest, EveryRequestNeedsTheTokenOnceThenTheCookie) {
    serve();
    EXPECT_THAT(view_->url(),
                testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{32}"));

    const Reply first = request(http::verb::get, "/?token=" + view_->token());
    EXPECT_EQ(first.status, 200u);
    EXPECT_THAT(first.body, HasSubstr("app.js"));
    EXPECT_THAT(first.setCookie, HasSubstr(cookie()));
    EXPECT_THAT(first.setCookie, HasSubstr("HttpOnly"));

    const Reply graph = request(http::verb::get, "/graph.svg", cookie());
    EXPECT_EQ(graph.status, 200u);
    EXPECT_THAT(graph.body, HasSubstr("<svg"));
    EXPECT_THAT(graph.body, HasSubstr("src"));

    const Reply node = request(http::verb::get, "/node?path=src", cookie());
    EXPECT_EQ(node.status, 200u);
    EXPECT_THAT(node.body, HasSubstr(R"("name":"gain")"));
    EXPECT_THAT(node.body, HasSubstr(R"("allowed":"0 to 100")"));
    EXPECT_EQ(request(http::verb::get, "/node?path=nothing", cookie()).status, 404u);

    struct Case {
        const char* target;
        std::string cookie;
    };
    const Case refused[] = {
        {"/", ""},
        {"/graph.svg", ""},
        {"/?token=0123456789abcdef0123456789abcdef", ""},
        {"/?token=", cookie()},  // a wrong token in the query is not saved by the cookie
        {"/node?path=src", cookieName() + "=" + view_->token().substr(1)},
        {"/node?path=src", "nb_token=" + view_->token()},  // another view's name
    };
    for (const Case& c : refused) {
        const Reply r = request(http::verb::get, c.target, c.cookie);
        EXPECT_EQ(r.status, 403u) << c.target;
        EXPECT_EQ(r.setCookie, "") << c.target;
    }
    const Reply sneaky =
        request(http::verb::post, "/change", "", R"({"property": "src.gain", "value": "4"})");
    EXPECT_EQ(sneaky.status, 403u);
    EXPECT_EQ(source_->gain_->get(), 0);
}

TEST_F(WebTest, ChangesGoThroughTheDescriptorWhileTheTreeRuns) {
    serve();
    ASSERT_TRUE(root_.start());
    EXPECT_EQ(change("src.gain", "4").status, 200u);
    EXPECT_EQ(source_->gain_->get(), 4);

    // Each refusal names what is allowed as everywhere else, and changes nothing.
    for (const auto& [property, value] : std::vector<std::pair<std::string, std::string>>{
             {"src.gain", "101"}, {"src.gain", "x"}, {"src.rate", "60"}, {"src.none", "1"}}) {
        const Reply r = change(property, value);
        EXPECT_EQ(r.status, 422u) << property << "=" << value;
        rapidjson::Document answer;
        answer.Parse(r.body.c_str());
        ASSERT_TRUE(answer.IsObject()) << r.body;
        EXPECT_EQ(answer["refusal"].GetString(), root_.requestChange(property, value));
    }
    EXPECT_EQ(source_->gain_->get(), 4);
    EXPECT_EQ(source_->rate_->get(), 30.0);

    // Malformed bodies, a foreign page and GET never reach the node.
    for (const std::string& body :
         {std::string("{"), std::string(R"({"property": "src.gain"})"),
          std::string(R"({"property": "src.gain", "value": 6})"), std::string("[]")}) {
        EXPECT_EQ(request(http::verb::post, "/change", cookie(), body).status, 400u) << body;
    }
    EXPECT_EQ(request(http::verb::post, "/change", cookie(),
                      R"({"property": "src.gain", "value": "6"})", "http://evil.example")
                  .status,
              403u);
    EXPECT_EQ(request(http::verb::get, "/change", cookie()).status, 405u);
    EXPECT_EQ(source_->gain_->get(), 4);
    root_.stop();
}

TEST_F(WebTest, ReadOnlyViewRefusesEveryChange) {
    nb::web::Options options;
    options.readOnly = true;
    serve(options);
    EXPECT_EQ(change("src.gain", "4").status, 403u);
    EXPECT_EQ(source_->gain_->get(), 0);
    const Reply node = request(http::verb::get, "/node?path=src", cookie());
    EXPECT_EQ(node.status, 200u);
    EXPECT_THAT(node.body, HasSubstr(R"("editable":false)"));
}

TEST_F(WebTest, MalformedAndOversizedRequestsGet4xx) {
    serve();
    EXPECT_EQ(raw("NOT HTTP AT ALL\r\n\r\n").status, 400u);
    EXPECT_EQ(raw("GET /?token=%4 HTTP/1.1\r\nHost: x\r\n\r\n").status, 400u);
    EXPECT_EQ(
        raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(512 * 1024, 'a') + "\r\n\r\n")
            .status,
        431u);
    EXPECT_EQ(raw("POST /change HTTP/1.1\r\nHost: x\r\nCookie: " + cookie() +
                  "\r\nContent-Length: 1000000\r\n\r\n")
                  .status,
              413u);
    EXPECT_EQ(source_->gain_->get(), 0);
    // The server still answers.
    EXPECT_EQ(request(http::verb::get, "/", cookie()).status, 200u);
}

TEST_F(WebTest, WebSocketNeedsTheTokenAndTheServersOwnOrigin) {
    serve();
    {
        websocket::stream<tcp::socket> ws(io_);
        ASSERT_FALSE(handshake(ws, "/ws", cookie(), origin()));
        beast::flat_buffer buffer;
        ws.read(buffer);
        const std::string update = beast::buffers_to_string(buffer.data());
        EXPECT_THAT(update, HasSubstr(R"("path":"src.out")"));
        EXPECT_THAT(update, HasSubstr(R"("timeUs":)"));
    }
    struct Case {
        const char* what;
        std::string target, cookie, origin;
    };
    const Case refused[] = {
        {"no token", "/ws", "", origin()},
        {"another site", "/ws", cookie(), "http://evil.example"},
        {"another port", "/ws", cookie(), "http://127.0.0.1:1"},
        {"a name rebound to loopback", "/ws?token=" + view_->token(), "",
         "http://evil.example:" + std::to_string(view_->port())},
    };
    for (const Case& c : refused) {
        websocket::stream<tcp::socket> ws(io_);
        EXPECT_EQ(handshake(ws, c.target, c.cookie, c.origin), websocket::error::upgrade_declined)
            << c.what;
    }
}

TEST_F(WebTest, SlowReadersAndManyConnectionsLeaveTheTreeRunning) {
    nb::web::Options options;
    options.maxConnections = 40;
    options.interval = std::chrono::milliseconds(1);
    serve(options);
    ASSERT_TRUE(root_.start());

    // Clients that never read: their updates pile up in the server only up to the bound.
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> stalled;
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(std::make_unique<websocket::stream<tcp::socket>>(io_));
        ASSERT_FALSE(handshake(*stalled.back(), "/ws", cookie(), origin()));
    }
    // Far more connections than the cap; those over it are closed at once.
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 1000; ++i)
        idle.push_back(connect());
    beast::error_code ec;
    char byte;
    idle.back().read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);

    const long long before = source_->sent;
    EXPECT_TRUE(test::eventually([&] { return source_->sent > before + 100; }));

    // Once the idle ones go, a reading client gets its updates.
    idle.clear();
    stalled.clear();
    EXPECT_TRUE(test::eventually([&] {
        websocket::stream<tcp::socket> ws(io_);
        if (handshake(ws, "/ws", cookie(), origin()))
            return false;
        beast::flat_buffer buffer;
        ws.read(buffer);
        return buffer.size() > 0;
    }));
    root_.stop();
    view_->stop();
}

TEST_F(WebTest, ASlowReaderLosesItsOldestUpdatesNotItsNewest) {
    // Large updates, so that the sockets' buffers hold only some of those a stalled client
    // leaves unread; the rest wait in the server, which must keep only the newest few.
    for (int i = 0; i < 20; ++i) {
        auto node = std::make_unique<nb::NodeBase>();
        node->addOutput("out", std::make_unique<nb::TypedOutput<int>>());
        root_.addNode("n" + std::to_string(i) + std::string(1000, 'x'), std::move(node));
    }
    nb::web::Options options;
    options.interval = std::chrono::milliseconds(5);
    // Room for the updates made while the stalled client catches up on what the sockets
    // held: those push out the oldest waiting, and the newest made before must remain.
    options.maxQueuedUpdates = 16;
    serve(options);

    // A client that reads every update: what the server sent.
    asio::io_context readerIo;
    websocket::stream<tcp::socket> reader(readerIo);
    ASSERT_FALSE(handshake(reader, "/ws", cookie(), origin()));
    std::mutex mutex;
    std::vector<long long> sent;
    std::thread reading([&] {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (reader.read(buffer, ec); !ec; reader.read(buffer, ec)) {
            const long long at = snapshotUs(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(at);
        }
    });
    constexpr long long kLater = std::numeric_limits<long long>::max();
    auto sentBetween = [&](long long from, long long to) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<long long> made;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(made),
                     [&](long long at) { return at >= from && at < to; });
        return made;
    };

    websocket::stream<tcp::socket> slow(io_);
    slow.next_layer().open(tcp::v4());
    slow.next_layer().set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    ASSERT_FALSE(handshake(slow, "/ws", cookie(), origin()));
    beast::flat_buffer buffer;
    slow.read(buffer);
    // Twice what the largest send buffer (4 MiB by default on Linux) holds.
    const std::size_t enough = 2 * (4u << 20) / buffer.size() + 4 * options.maxQueuedUpdates;
    buffer.consume(buffer.size());

    // It stops reading while the server sends that many updates, then reads until it gets
    // one made after it came back.
    const long long stalled = nb::timestamp_us();
    ASSERT_TRUE(test::eventually([&] { return sentBetween(stalled, kLater).size() >= enough; }));
    const long long resumed = nb::timestamp_us();
    std::vector<long long> got;
    for (long long at = 0; at < resumed;) {
        slow.read(buffer);
        at = snapshotUs(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        if (at >= stalled && at < resumed)
            got.push_back(at);
    }
    ASSERT_TRUE(test::eventually([&] { return !sentBetween(resumed, kLater).empty(); }));
    const std::vector<long long> made = sentBetween(stalled, resumed);
    view_->stop();
    reading.join();

    // Of what was made while it did not read, it got what the sockets held and the few
    // the server kept for it: the newest ones.
    ASSERT_GT(made.size(), options.maxQueuedUpdates);
    EXPECT_LT(got.size(), made.size() / 2);
    ASSERT_FALSE(got.empty());
    EXPECT_GE(got.back(), made[made.size() - options.maxQueuedUpdates]);
}

TEST_F(WebTest, StopsWithClientsConnected) {
    serve();
    websocket::stream<tcp::socket> ws(io_);
    ASSERT_FALSE(handshake(ws, "/ws", cookie(), origin()));
    tcp::socket idle = connect();
    view_->stop();
    view_->stop();
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec)
        ws.read(buffer, ec);  // updates sent before the stop, then the end
    EXPECT_NE(ec, beast::error_code());
    EXPECT_THROW(connect(), boost::system::system_error);
}

TEST(WebListen, RefusesAnAddressItCannotListenOn) {
    nb::NodeBase root;
    nb::web::Options options;
    options.address = "not an address";
    EXPECT_THROW(nb::web::LiveView(root, options), std::runtime_error);
}

}  // namespace
