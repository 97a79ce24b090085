#include "relay/server/tunnel.hpp"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay/server/body_pump.hpp"
#include "relay/tls/asio_wording.hpp"
#include "relay/tls/connection_end.hpp"
#include "relay/tls/ready_io.hpp"

namespace qor::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The two connections, as both directions see them. Any failure ends both directions: closing
// wakes whatever the other one waits for. The webview's side ends with a reset, so that a tunnel
// the server cut (without close_notify, or with an error) is never taken for one it closed.
struct Ends {
    Socket& client;
    TlsStream& server;
    std::function<void()> server_ended;
    bool client_ended = false;
    void fail() {
        if (client.is_open()) reset_connection(client);
        server.close();
    }
    // The read of one direction came to its end (an end of stream or a failure).
    template <class From>
    void reading_ended() {
        if constexpr (std::is_same_v<From, Socket>) {
            client_ended = true;
        } else if (!client_ended && server_ended) {
            std::exchange(server_ended, nullptr)();
        }
    }
};

asio::awaitable<error_code> shutdown_write(Socket& socket) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
}

asio::awaitable<error_code> shutdown_write(TlsStream& stream) {
    auto [ec] = co_await stream.async_shutdown(use_tuple);
    co_return ec;
}

// Reads on while `from` has more, up to a full buffer, after `held` bytes already in it.
// would_block once it has run dry.
template <class From>
std::size_t read_on(From& from, char* buffer, std::size_t held, error_code& ec) {
    while (held < TUNNEL_BUFFER_SIZE) {
        const std::size_t want = TUNNEL_BUFFER_SIZE - held;
        const std::size_t n = try_read(from, buffer + held, want, ec);
        if (ec) break;
        held += n;
        // A TCP socket that gave less than asked is empty: asking again would only say so. (A
        // TLS stream gives one record at a time and knows itself when it has run dry.)
        if constexpr (std::is_same_v<From, Socket>) {
            if (n < want) {
                ec = asio::error::would_block;
                break;
            }
        }
    }
    return held;
}

template <class From, class To>
asio::awaitable<void> copy(From& from, To& to, std::string pending, Ends& ends) {
    if (!pending.empty()) {
        if (co_await write_all(to, pending.data(), pending.size())) co_return ends.fail();
        std::string().swap(pending);
    }
    char first[TUNNEL_FIRST_READ];
    for (;;) {
        // The event loop reads as soon as bytes arrive (for TLS, after whatever the stream
        // already holds): nothing is held back, and the wake-up brings the bytes with it.
        auto [ec, n] = co_await from.async_read_some(asio::buffer(first), use_tuple);
        if (ec) ends.reading_ended<From>();
        if (ec == asio::error::eof) {
            if (co_await shutdown_write(to)) ends.fail();
            co_return;
        }
        if (ec) co_return ends.fail();
        if (n < sizeof first) {
            if (co_await write_all(to, first, n)) co_return ends.fail();
            continue;
        }
        // Bytes keep coming: they go on in large writes, through a buffer that is let go as
        // soon as the socket runs dry.
        auto buffer = std::make_unique_for_overwrite<char[]>(TUNNEL_BUFFER_SIZE);
        std::memcpy(buffer.get(), first, n);
        std::size_t held = n;
        FairShare share;
        for (;;) {
            error_code read_ec;
            held = read_on(from, buffer.get(), held, read_ec);
            if (read_ec && read_ec != asio::error::would_block) ends.reading_ended<From>();
            if (held > 0 && co_await write_all(to, buffer.get(), held)) co_return ends.fail();
            if (share.spent(held)) co_await give_loop_back();
            held = 0;
            if (read_ec == asio::error::would_block) break;
            if (read_ec == asio::error::eof) {
                if (co_await shutdown_write(to)) ends.fail();
                co_return;
            }
            if (read_ec) co_return ends.fail();
        }
    }
}

}  // namespace

asio::awaitable<void> run_tunnel(Socket& client, std::string client_pending, TlsStream& server,
                                 std::string server_pending, std::function<void()> server_ended) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    client.non_blocking(true, ignored);  // for the attempts that must never wait
    Ends ends{client, server, std::move(server_ended)};
    auto upstream = copy(client, server, std::move(client_pending), ends);
    auto downstream = copy(server, client, std::move(server_pending), ends);
    co_await (std::move(upstream) && std::move(downstream));
}

}  // namespace qor::relay
