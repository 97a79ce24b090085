#include "relay/tunnel.hpp"

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qor {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::size_t try_read(tcp::socket& socket, char* data, std::size_t size, error_code& ec) {
    return socket.read_some(asio::buffer(data, size), ec);
}
std::size_t try_read(TlsStream& stream, char* data, std::size_t size, error_code& ec) {
    const auto step = stream.read_step(data, size);
    ec = step.want == detail::Want::done ? step.ec : make_error_code(asio::error::would_block);
    return step.bytes;
}
std::size_t try_write(tcp::socket& socket, const char* data, std::size_t size, error_code& ec) {
    return socket.write_some(asio::buffer(data, size), ec);
}
std::size_t try_write(TlsStream& stream, const char* data, std::size_t size, error_code& ec) {
    const auto step = stream.write_step(data, size);
    ec = step.want == detail::Want::done ? step.ec : make_error_code(asio::error::would_block);
    return step.bytes;
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The two upgraded connections, shared by the two directions; released when both have ended.
struct Tunnel {
    Tunnel(tcp::socket c, TlsStream s) : client(std::move(c)), server(std::move(s)) {
        error_code ignored;
        client.non_blocking(true, ignored);  // for the attempts that must never wait
    }
    tcp::socket client;
    TlsStream server;

    // Any failure ends both directions: closing wakes whatever the other one waits for.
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
asio::awaitable<void> copy(std::shared_ptr<Tunnel> tunnel, From& from, To& to, std::string pending) {
    if (!pending.empty()) {
        if (co_await write_all(to, pending.data(), pending.size())) co_return tunnel->fail();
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
            if (ec) co_return tunnel->fail();
        }
        if (!buffer) buffer = std::make_unique<char[]>(TUNNEL_BUFFER_SIZE);
        auto [ec, n] = co_await read_some_now(from, buffer.get(), TUNNEL_BUFFER_SIZE);
        if (ec == asio::error::eof) {
            if (co_await shutdown_write(to)) tunnel->fail();
            co_return;
        }
        if (ec) co_return tunnel->fail();
        if (co_await write_all(to, buffer.get(), n)) co_return tunnel->fail();
        filled = n == TUNNEL_BUFFER_SIZE;
    }
}

}  // namespace

void open_tunnel(tcp::socket client, std::string client_pending, TlsStream server, std::string server_pending) {
    auto executor = client.get_executor();
    auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(server));
    asio::co_spawn(executor, copy(tunnel, tunnel->client, tunnel->server, std::move(client_pending)),
                   asio::detached);
    asio::co_spawn(executor, copy(tunnel, tunnel->server, tunnel->client, std::move(server_pending)),
                   asio::detached);
}

}  // namespace qor
