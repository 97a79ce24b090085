#pragma once
// I/O on a ready socket without a trip through the event loop: one attempt that never waits
// (would_block when the socket is not ready), and the write that tries it first and only then
// waits. TCP sockets must be in non-blocking mode.

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/tls_stream.hpp"

namespace qor::relay {

std::size_t try_read(Socket& socket, char* data, std::size_t size, boost::system::error_code& ec);
std::size_t try_read(TlsStream& stream, char* data, std::size_t size,
                     boost::system::error_code& ec);
std::size_t try_write(Socket& socket, const char* data, std::size_t size,
                      boost::system::error_code& ec);
std::size_t try_write(TlsStream& stream, const char* data, std::size_t size,
                      boost::system::error_code& ec);

// Writes everything, at once when the socket takes it, else asynchronously.
template <class To>
boost::asio::awaitable<boost::system::error_code> write_all(To& to, const char* data,
                                                            std::size_t size) {
    while (size > 0) {
        boost::system::error_code ec;
        const std::size_t n = try_write(to, data, size, ec);
        if (ec == boost::asio::error::would_block) {
            // The asynchronous write retries the same bytes, as TLS requires after a refusal.
            auto [wec, written] =
                co_await boost::asio::async_write(to, boost::asio::buffer(data, size), use_tuple);
            co_return wec;
        }
        if (ec) co_return ec;
        data += n;
        size -= n;
    }
    co_return boost::system::error_code{};
}

}  // namespace qor::relay
