/*
 * Closes a webview's socket either abruptly or after draining its input; errors are swallowed, so
 * callers never see them.
 */
#include "relay/tls/connection_end.hpp"

#include <sys/socket.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/deadline.hpp"

namespace qor::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void reset_connection(Socket& socket) {
    // Linger on with zero seconds makes the close discard unsent data and send RST, not FIN.
    const linger abortive{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    error_code ignored;
    socket.close(ignored);
}

asio::awaitable<void> lingering_close(Socket& socket, std::chrono::steady_clock::duration limit) {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer deadline(socket.get_executor(), limit);
    char sink[4096];
    // Skipped if the half-close failed; one expiry bounds all reads together, and end of stream
    // also ends it.
    while (!ec) {
        auto reading = socket.async_read_some(asio::buffer(sink), asio::deferred);
        auto [read_ec, n] = co_await within(deadline, std::move(reading), use_tuple);
        ec = read_ec;
    }
    socket.close(ec);
}

}  // namespace qor::relay
