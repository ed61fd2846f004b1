/*
 * Serves a live web view of a node tree: page files, an SVG graph, statistics and node properties
 * over HTTP, repeated statistics over WebSocket, and property changes sent back by POST. LiveView
 * binds its port in the constructor, then runs one io thread that owns the sessions, the timer and
 * the connection count, so these need no locks. An accepted socket becomes an HttpSession, which
 * reads and answers in turn and hands its socket to a WsSession on an upgrade. Pending handlers
 * keep a session alive through a shared_ptr; Clients holds only weak pointers, for pushing and
 * closing.
 */
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "nb/filesystem.hpp"
#include "nb/node.hpp"
#include "nb/object.hpp"
#include "nb/stats.hpp"
#include "nb/web.hpp"

#ifndef NB_WEB_RELATIVE_DIR
#error "NB_WEB_RELATIVE_DIR (the page's folder relative to the library's) is not set"
#endif

namespace nb::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Enough for any browser's request to this page; a larger one is refused before it is read.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr std::size_t kMessageLimit = 4 * 1024;
// A client that sends nothing of a request in this time loses its connection.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// How long, and how much, a refused client may still send before its socket goes.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 1024 * 1024;

// Builds 32 hex digits from four random words, eight digits each. The lowest four bits come first,
// so the word 0x1234abcd is written as "dcba4321"; the order does not matter for a random value.
std::string randomToken() {
    std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = device();
        for (int j = 0; j < 8; ++j, word >>= 4)
            token += digits[word & 0xf];
    }
    return token;
}

// Takes as long whatever the first difference, so that timing tells nothing of the token.
bool sameToken(std::string_view given, const std::string& token) {
    // The early return shows only that the length differs, and the length is the same 32 digits
    // for every view. It also keeps the loop below from reading past the end of a shorter text.
    if (given.size() != token.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A query component as the page's encodeURIComponent wrote it; nullopt for a bad escape.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // encodeURIComponent writes a space as %20 and a plus as %2B, so a bare plus can be read
        // as the form encoding of a space without losing a real one.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Two digits must follow the percent sign. In "%4" i is 0 and the size 2, so the
            // escape is refused; "%41" has size 3 and goes on to give 'A'.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // For "%2E" hi is 2 and lo is 14, which gives 46, a full stop. The loop's own
            // increment then steps past the last of the three characters.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The query of `target` as name and value; nullopt when an escape is bad.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view target) {
    std::map<std::string, std::string> query;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return query;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        // Without an ampersand amp is npos, and substr then takes all that is left. Empty pairs
        // are skipped, so "x=1&&y" gives x as "1" and y as an empty value.
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        // Decoding comes after the split, so an escaped & or = inside a name or value stays part
        // of it.
        auto name = percentDecode(pair.substr(0, eq));
        auto value =
            percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!name || !value)
            return std::nullopt;
        // emplace keeps the entry that is already there, so the first of two equal names wins:
        // "token=a&token=b" gives "a".
        query.emplace(std::move(*name), std::move(*value));
    }
    return query;
}

// Returns a view into `header`, whose text must outlive the result. The first cookie of that name
// wins, and the name must match whole. A missing cookie gives an empty view, which sameToken
// refuses because its length differs from the token's.
std::string_view cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view item = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == name)
            return item.substr(eq + 1);
    }
    return {};
}

// The callback must write one complete JSON value, with every object and array it starts also
// ended; the text is taken as it stands when the callback returns.
std::string jsonText(const std::function<void(rapidjson::Writer<rapidjson::StringBuffer>&)>& fill) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    fill(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The explicit length keeps a string with NUL bytes inside from being cut at the first one.
void writeString(rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// The properties of `node` with their descriptors, for the page's side panel.
std::string nodeJson(const NodeBase& node, const std::string& path, bool readOnlyView) {
    return jsonText([&](rapidjson::Writer<rapidjson::StringBuffer>& w) {
        w.StartObject();
        w.Key("path");
        writeString(w, path);
        w.Key("editable");
        w.Bool(!readOnlyView);
        w.Key("typeName");
        writeString(w, node.typeName());
        w.Key("properties");
        w.StartArray();
        for (const auto& [name, property] : node.properties()) {
            if (!property)
                continue;
            w.StartObject();
            w.Key("name");
            writeString(w, name);
            w.Key("type");
            writeString(w, property->typeName());
            w.Key("value");
            writeString(w, property->valueBase() ? property->valueBase()->toString() : "");
            w.Key("default");
            writeString(w, property->defaultValue());
            w.Key("description");
            writeString(w, property->description());
            // The descriptor may be null. Such a property is shown as not read-only and changeable
            // while running, with no allowed text and no choices. These flags only inform the
            // page: a change is decided by requestChange, whatever was shown here.
            const PropertyDescriptor* d = property->descriptor();
            w.Key("readOnly");
            w.Bool(d && d->readOnly);
            w.Key("changeableWhileRunning");
            w.Bool(!d || d->changeableWhileRunning);
            w.Key("allowed");
            writeString(w, d ? d->allowed() : std::string());
            w.Key("choices");
            w.StartArray();
            if (d) {
                for (const std::string& choice : d->choices)
                    writeString(w, choice);
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    });
}

Response textResponse(const Request& req, http::status status, std::string body,
                      const char* type = "text/plain; charset=utf-8") {
    Response res{status, req.version()};
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place. Without it
    // a client on a kept connection could not tell where the answer ends.
    res.prepare_payload();
    return res;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    // An empty file inserts nothing and sets the fail bit of `out`, but str() still gives an empty
    // string. The caller thus gets an empty body, not the nullopt that means the file could not be
    // opened.
    out << in.rdbuf();
    return out.str();
}

bool unspecified(const std::string& address) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_unspecified();
}

}  // namespace

// What the sessions share with the view; lives as long as the view.
struct Shared {
    // Only a reference: the tree must outlive the view, since the io thread reads it until stop
    // has joined that thread.
    NodeBase& root;
    Options options;
    std::string token;
    // Browsers keep cookies by host, not by port: each view names its own.
    std::string cookie;
    std::string pageDirectory;
    std::set<std::string> origins;  // the origins of this server's own page
    std::size_t connections = 0;    // io thread only
};

class Session {
public:
    virtual ~Session() = default;
    virtual void close() = 0;
};

// Counts a connection for the cap while it lives.
class Slot {
public:
    // The count goes up here and down in the destructor, so no path that ends a session can forget
    // it. Sessions hold the slot by unique_ptr, which lets an upgrade pass it on without counting
    // the connection twice.
    explicit Slot(Shared& shared) : shared_(shared) { ++shared_.connections; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { --shared_.connections; }

private:
    Shared& shared_;
};

// WsSession refers to Clients and Clients calls WsSession, so one must be declared ahead. For the
// same reason WsSession::start is defined only after Clients is complete.
class Clients;

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket socket, Shared& shared, Clients& clients, std::unique_ptr<Slot> slot)
        : ws_(std::move(socket)), shared_(shared), clients_(clients), slot_(std::move(slot)) {}

    void start(Request req);
    // Closing the socket makes the pending operations finish with an error. Their handlers then
    // start nothing new, and the session goes with the last shared_ptr they hold.
    void close() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }
    // Queues one update; a full queue drops its oldest update that is not being written.
    void push(const std::shared_ptr<const std::string>& update) {
        if (!open_)
            return;
        // The front entry is not counted while it is being written, because async_write still
        // reads its text. With a limit of 2, A being written and B and C waiting, a push of D
        // erases B and leaves A, C, D. With a limit of 0 one update may still wait, since there
        // must be something to drop.
        const std::size_t waiting = queue_.size() - (writing_ ? 1 : 0);
        if (waiting >= shared_.options.maxQueuedUpdates && waiting > 0)
            queue_.erase(queue_.begin() + (writing_ ? 1 : 0));
        queue_.push_back(update);
        if (!writing_)
            write();
    }

private:
    void read() {
        // A read stays pending although its data is dropped: Beast handles pings and close frames
        // only inside a read, and its error is how a client that has left is noticed when no
        // update is being written.
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->open_ = false;
                return;
            }
            self->buffer_.consume(self->buffer_.size());  // the page sends nothing we use
            self->read();
        });
    }
    void write() {
        writing_ = true;
        // Beast allows one write at a time on a stream, which writing_ ensures. The buffer points
        // into the front string, so that entry must stay queued until the handler pops it.
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->queue_.pop_front();
                            self->writing_ = false;
                            if (ec) {
                                self->open_ = false;
                                self->queue_.clear();
                                return;
                            }
                            if (!self->queue_.empty())
                                self->write();
                        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    Shared& shared_;
    Clients& clients_;
    std::unique_ptr<Slot> slot_;
    beast::flat_buffer buffer_;
    // The strings are shared, so one update for many clients exists once in memory, however many
    // queues hold it.
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    // True from the finished handshake until the first failed read or write; push ignores the
    // session outside that time.
    bool open_ = false;
};

// Every open session, for stop, and the WebSocket clients, for the updates; io thread only.
class Clients {
public:
    // Dropping expired entries on each addition keeps the list from growing with every connection
    // ever made.
    void add(const std::shared_ptr<Session>& s) {
        prune(all_);
        all_.push_back(s);
    }
    void addWs(const std::shared_ptr<WsSession>& s) {
        prune(ws_);
        ws_.push_back(s);
    }
    bool anyWs() {
        prune(ws_);
        return !ws_.empty();
    }
    void push(const std::shared_ptr<const std::string>& update) {
        // The pushes only start writes, whose handlers run later from the io loop, so the list
        // cannot change under this loop. A session that is still alive but no longer open ignores
        // the update itself.
        for (auto& weak : ws_) {
            if (auto s = weak.lock())
                s->push(update);
        }
    }
    void closeAll() {
        for (auto& weak : all_) {
            if (auto s = weak.lock())
                s->close();
        }
        // A WebSocket session whose handshake succeeded is in both lists and gets closed twice;
        // the second close finds a closed socket and has no effect.
        for (auto& weak : ws_) {
            if (auto s = weak.lock())
                s->close();
        }
    }

private:
    template <typename T>
    static void prune(std::vector<std::weak_ptr<T>>& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }),
                   list.end());
    }
    std::vector<std::weak_ptr<Session>> all_;
    std::vector<std::weak_ptr<WsSession>> ws_;
};

void WsSession::start(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMessageLimit);
    ws_.text(true);
    // The WebSocket stream keeps its own timeouts, set above. A deadline left on the TCP stream
    // beneath would cut a connection that is working normally.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec)
            return;
        // Only a finished handshake makes the session a target for updates. Writing to the stream
        // before that is not allowed, so push must find open_ false until now.
        self->open_ = true;
        self->clients_.addWs(self);
        self->read();
    });
}

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Shared& shared, Clients& clients, std::unique_ptr<Slot> slot)
        : stream_(std::move(socket)), shared_(shared), clients_(clients), slot_(std::move(slot)) {}

    void start() { read(); }
    void close() override {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

private:
    void read() {
        // A parser serves one message only, so each request on a kept connection gets a new one.
        // buffer_ is not cleared, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        // One deadline covers the wait for a request and the reading of it, so an idle kept
        // connection ends by it as well.
        stream_.expires_after(kReadTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec) {
            // The HTTP parser's errors share one category, and bad_target serves only as a sample
            // to get at it. An oversized header or body is in that category and gets an answer; a
            // timeout or a reset is not.
            if (ec.category() != http::make_error_code(http::error::bad_target).category())
                return;  // timed out, reset or closed: nobody to answer
            // No usable request came out of the parser, so this empty one supplies the version and
            // the wish to close that textResponse copies.
            Request bare;
            bare.version(11);
            bare.keep_alive(false);
            const http::status status =
                ec == http::error::header_limit ? http::status::request_header_fields_too_large
                : ec == http::error::body_limit ? http::status::payload_too_large
                                                : http::status::bad_request;
            send(textResponse(bare, status, "bad request: " + ec.message() + "\n"), true);
            return;
        }
        Request req = parser_->release();
        if (websocket::is_upgrade(req)) {
            upgrade(std::move(req));
            return;
        }
        Response res = answer(req);
        send(std::move(res), !res.keep_alive());
    }

    // The token from the query or the cookie; sets `fromQuery` when the query had it.
    bool authorised(const Request& req, const std::map<std::string, std::string>& query,
                    bool& fromQuery) const {
        fromQuery = false;
        // A token in the query decides alone: when it is wrong, a valid cookie does not make up
        // for it.
        if (auto it = query.find("token"); it != query.end()) {
            fromQuery = sameToken(it->second, shared_.token);
            return fromQuery;
        }
        const auto cookie = req.find(http::field::cookie);
        return cookie != req.end() &&
               sameToken(
                   cookieValue(std::string_view(cookie->value().data(), cookie->value().size()),
                               shared_.cookie),
                   shared_.token);
    }

    // An Origin header that is not this server's page. A request without one comes from
    // outside a browser, which the token alone guards.
    bool foreignOrigin(const Request& req) const {
        const auto origin = req.find(http::field::origin);
        if (origin == req.end())
            return false;
        const std::string text(origin->value());
        if (shared_.origins.count(text))
            return false;
        // Listening on every address, the page is reached by whatever name the host has.
        const auto host = req.find(http::field::host);
        return !(unspecified(shared_.options.address) && host != req.end() &&
                 text == "http://" + std::string(host->value()));
    }

    void upgrade(Request req) {
        const auto query = parseQuery(std::string_view(req.target().data(), req.target().size()));
        bool fromQuery = false;
        std::string_view target(req.target().data(), req.target().size());
        target = target.substr(0, target.find('?'));
        // This test comes first because the branches after it dereference `query`. Each refusal
        // here also closes the connection.
        if (!query || target != "/ws") {
            send(textResponse(req, http::status::bad_request, "bad request\n"), true);
        } else if (!authorised(req, *query, fromQuery)) {
            send(textResponse(req, http::status::forbidden, "forbidden: no valid token\n"), true);
        } else if (foreignOrigin(req)) {
            send(textResponse(req, http::status::forbidden, "forbidden: foreign origin\n"), true);
        } else {
            stream_.expires_never();
            // The socket and the slot move out together, so the connection stays counted once.
            // This session starts no further operation and ends when the running handler lets go
            // of it.
            auto ws = std::make_shared<WsSession>(stream_.release_socket(), shared_, clients_,
                                                  std::move(slot_));
            // Registered before the handshake, so that stop can close a connection still in the
            // middle of it; start adds it to the receivers of updates later.
            clients_.add(ws);
            ws->start(std::move(req));
        }
    }

    Response answer(const Request& req) {
        std::string_view target(req.target().data(), req.target().size());
        const auto query = parseQuery(target);
        if (!query || target.empty() || target.front() != '/')
            return textResponse(req, http::status::bad_request, "bad request\n");
        bool fromQuery = false;
        // The check stands before route, so the page's own files need the token as much as the
        // data does.
        if (!authorised(req, *query, fromQuery))
            return textResponse(req, http::status::forbidden, "forbidden: no valid token\n");
        const std::string path(target.substr(0, target.find('?')));
        Response res = route(req, path, *query);
        // The page is opened with the token in its address, but its later requests for scripts,
        // data and the socket need not repeat it: the browser sends this cookie instead. HttpOnly
        // keeps the cookie from the page's scripts.
        if (fromQuery) {
            res.set(http::field::set_cookie,
                    shared_.cookie + "=" + shared_.token + "; Path=/; HttpOnly; SameSite=Strict");
        }
        return res;
    }

    // Expects a request whose token answer() has already checked. Only /change takes POST and
    // everything else takes GET, so following a link cannot alter the tree.
    Response route(const Request& req, const std::string& path,
                   const std::map<std::string, std::string>& query) {
        if (path == "/change") {
            if (req.method() != http::verb::post)
                return textResponse(req, http::status::method_not_allowed, "use POST\n");
            return change(req);
        }
        if (req.method() != http::verb::get)
            return textResponse(req, http::status::method_not_allowed, "use GET\n");
        // File names come from this table and not from the request, so a path such as "/../x"
        // matches nothing and ends as not found.
        static const std::map<std::string, std::pair<const char*, const char*>> files = {
            {"/", {"index.html", "text/html; charset=utf-8"}},
            {"/index.html", {"index.html", "text/html; charset=utf-8"}},
            {"/app.js", {"app.js", "text/javascript; charset=utf-8"}},
            {"/style.css", {"style.css", "text/css; charset=utf-8"}},
        };
        if (auto it = files.find(path); it != files.end()) {
            const auto file = std::filesystem::path(shared_.pageDirectory) / it->second.first;
            auto body = readFile(file);
            if (!body) {
                return textResponse(req, http::status::internal_server_error,
                                    "the page's file " + file.string() + " cannot be read\n");
            }
            return textResponse(req, http::status::ok, std::move(*body), it->second.second);
        }
        if (path == "/graph.svg") {
            std::ostringstream dot;
            writeDot(dot, shared_.root);
            // renderSvg reports failure by throwing. An exception that left the handler would
            // leave ioc.run() and, uncaught in the thread, terminate the whole process.
            try {
                return textResponse(req, http::status::ok, renderSvg(dot.str()), "image/svg+xml");
            } catch (const std::exception& e) {
                return textResponse(req, http::status::internal_server_error,
                                    std::string(e.what()) + "\n");
            }
        }
        if (path == "/stats") {
            std::ostringstream out;
            writeStatsJson(out, collectStats(shared_.root));
            return textResponse(req, http::status::ok, out.str(), "application/json");
        }
        if (path == "/node") {
            const auto it = query.find("path");
            const std::string nodePath = it == query.end() ? std::string() : it->second;
            const NodeBase* node = &shared_.root;
            // An empty or absent path means the root. A failed lookup may show as out_of_range or
            // as a null pointer, and both give the same 404.
            if (!nodePath.empty()) {
                try {
                    node = shared_.root.node(nodePath);
                } catch (const std::out_of_range&) {
                    node = nullptr;
                }
            }
            if (!node)
                return textResponse(req, http::status::not_found, "no node " + nodePath + "\n");
            return textResponse(req, http::status::ok,
                                nodeJson(*node, nodePath, shared_.options.readOnly),
                                "application/json");
        }
        return textResponse(req, http::status::not_found, "not found\n");
    }

    // {"property": "a.b.name", "value": "text"}: one change through the tree's own check.
    Response change(const Request& req) {
        // Repeated here because the cookie comes along by itself: the token alone does not show
        // that this server's page sent the request.
        if (foreignOrigin(req))
            return textResponse(req, http::status::forbidden, "forbidden: foreign origin\n");
        if (shared_.options.readOnly)
            return textResponse(req, http::status::forbidden, "this view is read-only\n");
        rapidjson::Document doc;
        doc.Parse(req.body().data(), req.body().size());
        // The order matters: HasMember needs an object, and operator[] needs a member that exists.
        // Values travel as text whatever the property's type, so {"property": "a.b", "value": "3"}
        // passes and a bare 3 is refused.
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("property") ||
            !doc["property"].IsString() || !doc.HasMember("value") || !doc["value"].IsString()) {
            return textResponse(req, http::status::bad_request,
                                "bad request: expected {\"property\": TEXT, \"value\": TEXT}\n");
        }
        const std::string property(doc["property"].GetString(), doc["property"].GetStringLength());
        const std::string value(doc["value"].GetString(), doc["value"].GetStringLength());
        // An empty text means the change was accepted and gives status 200. Any other text is the
        // reason for the refusal and goes out with 422; the body has the same shape in both cases.
        const std::string refusal = shared_.root.requestChange(property, value);
        const std::string body = jsonText([&](rapidjson::Writer<rapidjson::StringBuffer>& w) {
            w.StartObject();
            w.Key("refusal");
            writeString(w, refusal);
            w.EndObject();
        });
        return textResponse(req,
                            refusal.empty() ? http::status::ok : http::status::unprocessable_entity,
                            body, "application/json");
    }

    void send(Response res, bool closeAfter) {
        // async_write keeps a reference to the message, so it is stored in the session until the
        // handler runs; the parameter is gone by then.
        response_.emplace(std::move(res));
        stream_.expires_after(kReadTimeout);
        http::async_write(
            stream_, *response_,
            [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                self->response_.reset();
                if (ec)
                    return;
                if (closeAfter) {
                    self->lingerAndClose();
                    return;
                }
                // The next request is read only once this answer is out, so answers keep the order
                // of the requests and response_ holds one at a time.
                self->read();
            });
    }

    // Closing a socket with unread bytes sends a reset, which can throw away the answer
    // before the client reads it; so the rest of what the client sends is read and
    // dropped, up to a bound in bytes and time, before the socket goes.
    void lingerAndClose() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        lingered_ = 0;
        stream_.expires_after(kLingerTimeout);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    // The deadline was set once in lingerAndClose and is not
                                    // renewed here, so a client that trickles bytes cannot stretch
                                    // it. At 4096 bytes a read the limit is met after 256 reads.
                                    // When no further read starts, the last reference goes and the
                                    // session's end closes the socket.
                                    self->lingered_ += n;
                                    if (!ec && self->lingered_ < kLingerLimit)
                                        self->drain();
                                });
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    Clients& clients_;
    std::unique_ptr<Slot> slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Response> response_;
    std::array<char, 4096> scratch_;
    std::size_t lingered_ = 0;
};

struct LiveView::Impl {
    Impl(NodeBase& root, Options options)
        : shared{root, std::move(options), randomToken(), {}, {}, {}, 0},
          acceptor(ioc),
          timer(ioc),
          guard(asio::make_work_guard(ioc)) {}

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the chain here. After any other error it goes on, so one
            // failed connection does not stop the view from listening.
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                if (shared.connections >= shared.options.maxConnections) {
                    socket.close(ec);  // over the cap: the pipeline's clients come first
                } else {
                    auto slot = std::make_unique<Slot>(shared);
                    auto session = std::make_shared<HttpSession>(std::move(socket), shared, clients,
                                                                 std::move(slot));
                    clients.add(session);
                    session->start();
                }
            }
            accept();
        });
    }

    void tick() {
        // The interval starts after the previous update was collected and queued, so ticks never
        // overlap. With an interval of 1 s and 0.3 s of collecting, updates come about every 1.3
        // s.
        timer.expires_after(shared.options.interval);
        timer.async_wait([this](beast::error_code ec) {
            if (ec)
                return;
            // Collecting walks the tree, so it is skipped while nobody listens.
            if (clients.anyWs()) {
                std::ostringstream out;
                writeStatsJson(out, collectStats(shared.root));
                clients.push(std::make_shared<const std::string>(out.str()));
            }
            tick();
        });
    }

    // Declared before ioc and so destroyed after it. Destroying the context drops handlers that
    // never ran, and with them sessions whose slots still count down in shared.
    Shared shared;
    Clients clients;
    asio::io_context ioc{1};
    tcp::acceptor acceptor;
    asio::steady_timer timer;
    // Keeps run() from returning for lack of work until stop resets it.
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
    // Ready once run() has returned. stop waits on it because a thread's join takes no time limit.
    std::future<void> ended;
    unsigned short port = 0;  // as bound: the chosen one for port 0
    bool stopped = false;
};

LiveView::LiveView(NodeBase& root, Options options)
    : impl_(std::make_unique<Impl>(root, std::move(options))) {
    Impl& m = *impl_;
    m.shared.pageDirectory = m.shared.options.pageDirectory.empty()
                                 ? installedPageDirectory()
                                 : m.shared.options.pageDirectory;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(m.shared.options.address, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + m.shared.options.address + ": " +
                                 ec.message());
    const tcp::endpoint endpoint(address, m.shared.options.port);
    // Each step runs only while `ec` is clear, so the message names the first failure. All of this
    // happens on the caller's thread before the io thread starts, so a port in use shows as an
    // exception from the constructor with no thread to clean up.
    m.acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m.acceptor.bind(endpoint, ec);
    if (!ec)
        m.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + m.shared.options.address + ":" +
                                 std::to_string(m.shared.options.port) + ": " + ec.message());
    }
    m.port = m.acceptor.local_endpoint(ec).port();
    const std::string port = std::to_string(m.port);
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    m.shared.cookie = "nb_token_" + port;
    m.shared.origins = {"http://" + host + ":" + port, "http://127.0.0.1:" + port,
                        "http://localhost:" + port, "http://[::1]:" + port};
    // Both only queue their first operation; nothing runs until the thread below calls run(), so
    // the setup shares no state with a running handler.
    m.accept();
    m.tick();
    std::promise<void> ended;
    m.ended = ended.get_future();
    m.thread = std::thread([&m, ended = std::move(ended)]() mutable {
        m.ioc.run();
        ended.set_value();
    });
}

LiveView::~LiveView() {
    stop();
}

std::string LiveView::url() const {
    // The address for every interface is no place to connect to, so the loopback address replaces
    // it. An IPv6 address needs brackets, or its colons would run into the port: ::1 becomes
    // [::1]. The result contains the token and by itself gives access to the view.
    const std::string& address = impl_->shared.options.address;
    const std::string host = unspecified(address)                     ? std::string("127.0.0.1")
                             : address.find(':') != std::string::npos ? "[" + address + "]"
                                                                      : address;
    return "http://" + host + ":" + std::to_string(port()) + "/?token=" + impl_->shared.token;
}

unsigned short LiveView::port() const {
    return impl_->port;
}

const std::string& LiveView::token() const {
    return impl_->shared.token;
}

void LiveView::stop() {
    Impl& m = *impl_;
    // The destructor calls stop again after an explicit call, and joining a thread twice would
    // throw. The flag is a plain bool, so calls must not overlap, and none may come from the io
    // thread, which would wait for itself.
    if (m.stopped)
        return;
    m.stopped = true;
    // The acceptor, the timer and the clients belong to the io thread, so closing them is posted
    // there. With the guard gone, run() returns as soon as the last handlers have finished.
    asio::post(m.ioc, [&m] {
        beast::error_code ec;
        m.acceptor.close(ec);
        m.timer.cancel();
        m.clients.closeAll();
        m.guard.reset();
    });
    // Closed sockets end their handlers at once; should one linger, the context stops.
    if (m.ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
        m.ioc.stop();
    // ioc.stop() only keeps further handlers from starting, so this may still wait for one that is
    // running. Afterwards nothing touches the tree or Impl any more.
    m.thread.join();
}

std::string installedPageDirectory() {
    // Only its address matters: it lies in the binary that contains this code, which gives
    // besideLibrary a point to start from.
    static const char anchor = 0;
    return nb::filesystem::besideLibrary(&anchor, NB_WEB_RELATIVE_DIR);
}

}  // namespace nb::web
