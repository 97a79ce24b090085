#pragma once
// Joins the webview's upgraded connection and the server's upgraded TLS connection into one raw
// two-way byte pipe.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/tls_stream.hpp"

namespace qor::relay {

// What each direction waits with: a small message (a keystroke, an echo, a console's update)
// arrives whole in it, and thousands of idle consoles stay cheap.
inline constexpr std::size_t TUNNEL_FIRST_READ = 2048;
// What a direction reads on into while bytes keep coming; it exists only meanwhile.
inline constexpr std::size_t TUNNEL_BUFFER_SIZE = 65536;

// `client` and `server` are the two connections once their 101 heads have been written and read;
// the pending texts are the bytes each HTTP layer had already read beyond its head, delivered
// first to the other side. Copies both ways until both directions have reached end-of-stream
// (each passing it on as a write shutdown) or one of them fails, which closes both. Runs on the
// connection's loop and outlives the relay that opened it. `server_ended` is called, on that
// loop, when the server ends its side (an end of stream or a failure) before the webview did.
boost::asio::awaitable<void> run_tunnel(Socket& client, std::string client_pending,
                                        TlsStream& server, std::string server_pending,
                                        std::function<void()> server_ended);

}  // namespace qor::relay
