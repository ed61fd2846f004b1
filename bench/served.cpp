/*
 * Runs a live view and its WebSocket clients beside a measured thread. The constructor connects
 * the clients and queues their first reads, then starts one thread that runs all their handlers,
 * and returns once the slowest client has an update or an error is stored. Atomic counters carry
 * progress from that thread to the caller, and destruction stops the view before the thread is
 * joined.
 */
#include "served.hpp"

#include "bench.hpp"

#include <sched.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include <nb/web.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Ten times the view's default rate: every row's run of 50 ms then holds a few updates.
constexpr auto kInterval = std::chrono::milliseconds(10);

// Every processor the program started with but the ones the calling thread may run on now
// and `busy`: where the view and its clients run beside the measured threads.
cpu_set_t otherCpus(const std::vector<int>& busy) {
    // With processors 0-7 at the start, the caller on 2 and `busy` holding 3, the result is 0, 1
    // and 4-7. It is empty if those two take everything.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    cpu_set_t others = startingCpus();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine))
            CPU_CLR(cpu, &others);
    }
    for (int cpu : busy) {
        if (cpu >= 0 && cpu < CPU_SETSIZE)
            CPU_CLR(cpu, &others);
    }
    return others;
}

// Pending reads hold `this`, so a client must keep its address and outlive the handlers; hence the
// unique_ptr in Impl.
struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}

    void read() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec)
                return;  // the view stopped
            // Each read appends to the buffer, which would grow with every update if not emptied.
            buffer.consume(buffer.size());
            updates.fetch_add(1, std::memory_order_relaxed);
            // Queues the next read only after this one ends, so a client has one read pending at a
            // time.
            read();
        });
    }

    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
    std::atomic<long long> updates{0};
};

}  // namespace

struct Served::Impl {
    // Declared before the clients, so it is destroyed after the sockets that use it.
    asio::io_context ioc{1};
    std::unique_ptr<nb::web::LiveView> view;
    std::vector<std::unique_ptr<Client>> clients;
    std::thread thread;
    std::string error;
};

Served::Served(nb::NodeBase& root, const std::vector<int>& busyCpus, int clients)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    // Must precede the view and the thread: on Linux a new thread inherits its creator's
    // processors.
    const ScopedCpus others(otherCpus(busyCpus));
    nb::web::Options options;
    options.interval = kInterval;
    options.pageDirectory = ".";  // the rows read no page
    try {
        m.view = std::make_unique<nb::web::LiveView>(root, options);
        const std::string host = "127.0.0.1:" + std::to_string(m.view->port());
        for (int i = 0; i < clients; ++i) {
            auto client = std::make_unique<Client>(m.ioc);
            client->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), m.view->port()});
            client->ws.handshake(host, "/ws?token=" + m.view->token());
            client->read();
            m.clients.push_back(std::move(client));
        }
    } catch (const std::exception& e) {
        m.error = std::string("a WebSocket client of the live view cannot connect: ") + e.what();
        return;
    }
    // Started after the reads are queued, since run() returns at once when it has no work.
    m.thread = std::thread([&m] { m.ioc.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With zero clients the count stays 0, so this ends in the timeout error.
    while (fewestUpdates() == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            m.error = "the WebSocket clients of the live view received no update in 10 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Served::~Served() {
    Impl& m = *impl_;
    // Stopping the view closes every connection, which ends the clients' reads.
    if (m.view)
        m.view->stop();
    // The join must come before Impl is destroyed, because running handlers use the clients. After
    // a failed connection no thread was started, so there is nothing to join.
    m.ioc.stop();
    if (m.thread.joinable())
        m.thread.join();
}

bool Served::ok() const {
    return impl_->error.empty();
}

const std::string& Served::error() const {
    return impl_->error;
}

long long Served::fewestUpdates() const {
    // -1 marks that no client was seen yet, since 0 is a real count: 5, 3, 9 gives 3.
    long long fewest = -1;
    for (const auto& client : impl_->clients) {
        const long long n = client->updates.load(std::memory_order_relaxed);
        fewest = fewest < 0 ? n : std::min(fewest, n);
    }
    return fewest < 0 ? 0 : fewest;
}

}  // namespace bench
