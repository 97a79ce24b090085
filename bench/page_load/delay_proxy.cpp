#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "delay_proxy.hpp"
#include "relay/tls/asio_wording.hpp"

namespace qor::page_load {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct DelayProxy::State {
    asio::io_context context{1};
    tcp::endpoint upstream;
    std::atomic<std::int64_t> round_trip_us{0};
    std::thread thread;  // runs `context`; everything below happens on it

    Clock::duration round_trip() const {
        return std::chrono::microseconds(round_trip_us.load(std::memory_order_relaxed));
    }
};

namespace {

enum class Ending { none, eof, reset };

struct Chunk {
    std::vector<char> bytes;
    Ending ending = Ending::none;  // with no bytes: the stream ends here, quietly or not
    Clock::time_point due;
};

// One direction of a connection: what was read on one side and waits for its time on the other.
struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : due(ex), queued(ex) {}
    std::deque<Chunk> queue;
    Clock::time_point last_due{};
    asio::steady_timer due;     // until the front chunk's time
    asio::steady_timer queued;  // cancelled when a chunk is queued, to wake the writer
};

// Owned by its four coroutines (two readers, two writers), all on the proxy's thread.
struct Connection {
    Connection(tcp::socket accepted, const asio::any_io_executor& ex)
        : client(std::move(accepted)), server(ex), up(ex), down(ex), opened(Clock::now()) {}
    tcp::socket client, server;
    Direction up, down;  // client to server, server to client
    Clock::time_point opened;
    bool aborted = false;

    // A reset or a failed write on one side resets both, as a broken path would.
    void abort() {
        if (aborted) return;
        aborted = true;
        error_code ignored;
        for (tcp::socket* s : {&client, &server}) {
            s->set_option(asio::socket_base::linger(true, 0), ignored);
            s->close(ignored);
        }
        for (Direction* d : {&up, &down}) {
            d->due.cancel();
            d->queued.cancel();
        }
    }
};

constexpr std::size_t READ_SIZE = 64 * 1024;

// The client's first bytes model a new TCP connection: they cannot leave before the handshake's
// round trip, counted from the connect (a client that waits before speaking pays nothing more).
asio::awaitable<void> read_side(std::shared_ptr<Connection> c, tcp::socket& from, Direction& d,
                                bool handshake_first, const DelayProxy::State& state) {
    std::array<char, READ_SIZE> buffer;
    bool first = handshake_first;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), relay::use_tuple);
        if (c->aborted) co_return;
        const auto now = Clock::now();
        const auto rtt = state.round_trip();
        auto due = now + rtt / 2;
        if (first) due = std::max(now, c->opened + rtt) + rtt / 2;
        first = false;
        due = std::max(due, d.last_due);
        d.last_due = due;
        if (n > 0)
            d.queue.push_back(
                {std::vector<char>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
                 Ending::none, due});
        if (ec) d.queue.push_back({{}, ec == asio::error::eof ? Ending::eof : Ending::reset, due});
        d.queued.cancel();
        if (ec) co_return;
    }
}

asio::awaitable<void> write_side(std::shared_ptr<Connection> c, tcp::socket& to, Direction& d) {
    for (;;) {
        while (d.queue.empty()) {
            d.queued.expires_at(Clock::time_point::max());
            co_await d.queued.async_wait(relay::use_tuple);
            if (c->aborted) co_return;
        }
        d.due.expires_at(d.queue.front().due);
        co_await d.due.async_wait(relay::use_tuple);
        if (c->aborted) co_return;
        Chunk chunk = std::move(d.queue.front());
        d.queue.pop_front();
        if (chunk.ending == Ending::reset) {
            c->abort();
            co_return;
        }
        if (chunk.ending == Ending::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.bytes), relay::use_tuple);
        if (ec) {
            c->abort();
            co_return;
        }
    }
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c, const DelayProxy::State& state) {
    auto [ec] = co_await c->server.async_connect(state.upstream, relay::use_tuple);
    if (ec) {
        c->abort();
        co_return;
    }
    // Nagle's algorithm against delayed acknowledgements would add its own 40 ms stalls.
    error_code ignored;
    c->client.set_option(tcp::no_delay(true), ignored);
    c->server.set_option(tcp::no_delay(true), ignored);
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, read_side(c, c->client, c->up, true, state), relay::spawned_end);
    asio::co_spawn(ex, write_side(c, c->server, c->up), relay::spawned_end);
    asio::co_spawn(ex, read_side(c, c->server, c->down, false, state), relay::spawned_end);
    asio::co_spawn(ex, write_side(c, c->client, c->down), relay::spawned_end);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, const DelayProxy::State& state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(relay::use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // a connection gone before its accept, or descriptors short for a moment
        const auto ex = co_await asio::this_coro::executor;
        auto connection = std::make_shared<Connection>(std::move(socket), ex);
        asio::co_spawn(ex, serve(std::move(connection), state), relay::spawned_end);
    }
}

}  // namespace

Expected<std::unique_ptr<DelayProxy>, std::string> DelayProxy::start(const std::string& upstream_ip,
                                                                     std::uint16_t upstream_port) {
    error_code ec;
    const auto address = asio::ip::make_address(upstream_ip, ec);
    if (ec) return unexpected("delay proxy: " + upstream_ip + " is not a numeric address");
    auto state = std::make_unique<State>();
    state->upstream = tcp::endpoint(address, upstream_port);
    tcp::acceptor acceptor(state->context);
    const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor.open(local.protocol(), ec);
    if (!ec) acceptor.bind(local, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    const std::uint16_t port = ec ? 0 : acceptor.local_endpoint(ec).port();
    if (ec) return unexpected("delay proxy: " + ec.message());
    asio::co_spawn(state->context, accept_loop(std::move(acceptor), *state), relay::spawned_end);
    state->thread = std::thread([s = state.get()] { s->context.run(); });
    return std::unique_ptr<DelayProxy>(new DelayProxy(std::move(state), port));
}

DelayProxy::DelayProxy(std::unique_ptr<State> state, std::uint16_t port)
    : state_(std::move(state)), port_(port) {}

DelayProxy::~DelayProxy() {
    // The pending coroutines, and the connections they own, go with the context.
    state_->context.stop();
    state_->thread.join();
}

void DelayProxy::set_round_trip(std::chrono::microseconds round_trip) {
    state_->round_trip_us.store(round_trip.count(), std::memory_order_relaxed);
}

}  // namespace qor::page_load
