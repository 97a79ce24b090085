#include "relay/tunnel.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/ready_io.hpp"

namespace qor {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The two connections, as both directions see them. Any failure ends both directions: closing
// wakes whatever the other one waits for.
struct Ends {
    tcp::socket& client;
    TlsStream& server;
    void fail() {
        error_code ignored;
        client.close(ignored);
        server.close();
    }
};

asio::awaitable<error_code> shutdown_write(tcp::socket& socket) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
}

asio::awaitable<error_code> shutdown_write(TlsStream& stream) {
    auto [ec] = co_await stream.async_shutdown(use_tuple);
    co_return ec;
}

tcp::socket& raw_socket(tcp::socket& socket) { return socket; }
tcp::socket& raw_socket(TlsStream& stream) { return stream.socket(); }

// Bytes already taken off the socket that a readiness wait would not see: TLS reads whole
// records, and the 101 head may share its record with the server's first message.
bool holds_bytes(tcp::socket&) { return false; }
bool holds_bytes(TlsStream& stream) { return stream.has_pending(); }

template <class From, class To>
asio::awaitable<void> copy(From& from, To& to, std::string pending, Ends& ends) {
    if (!pending.empty()) {
        if (co_await write_all(to, pending.data(), pending.size())) co_return ends.fail();
        std::string().swap(pending);
    }
    // The buffer exists only while bytes flow: an idle tunnel waits for readiness without one,
    // which keeps thousands of idle consoles cheap.
    std::unique_ptr<char[]> buffer;
    bool filled = false;  // the last read filled the buffer: more may already be waiting
    for (;;) {
        if (!filled && !holds_bytes(from)) {
            buffer.reset();
            auto [ec] = co_await raw_socket(from).async_wait(tcp::socket::wait_read, use_tuple);
            if (ec) co_return ends.fail();
        }
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(TUNNEL_BUFFER_SIZE);
        auto [ec, n] = co_await read_some_now(from, buffer.get(), TUNNEL_BUFFER_SIZE);
        if (ec == asio::error::eof) {
            if (co_await shutdown_write(to)) ends.fail();
            co_return;
        }
        if (ec) co_return ends.fail();
        if (co_await write_all(to, buffer.get(), n)) co_return ends.fail();
        filled = n == TUNNEL_BUFFER_SIZE;
    }
}

}  // namespace

asio::awaitable<void> run_tunnel(tcp::socket& client, std::string client_pending, TlsStream& server,
                                 std::string server_pending) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    client.non_blocking(true, ignored);  // for the attempts that must never wait
    Ends ends{client, server};
    auto upstream = copy(client, server, std::move(client_pending), ends);
    auto downstream = copy(server, client, std::move(server_pending), ends);
    co_await (std::move(upstream) && std::move(downstream));
}

}  // namespace qor
