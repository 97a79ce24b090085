#pragma once
// I/O on a ready socket without a trip through the event loop: one attempt that never waits
// (would_block when the socket is not ready), and the read and write that try it first and only
// then wait. TCP sockets must be in non-blocking mode.

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "relay/asio_wording.hpp"
#include "relay/tls_stream.hpp"

namespace qor::relay {

std::size_t try_read(Socket& socket, char* data, std::size_t size, boost::system::error_code& ec);
std::size_t try_read(TlsStream& stream, char* data, std::size_t size,
                     boost::system::error_code& ec);
std::size_t try_write(Socket& socket, const char* data, std::size_t size,
                      boost::system::error_code& ec);
std::size_t try_write(TlsStream& stream, const char* data, std::size_t size,
                      boost::system::error_code& ec);

// Reads what is there, at once when the socket is ready, else asynchronously.
template <class From>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some_now(
    From& from, char* data, std::size_t size) {
    boost::system::error_code ec;
    const std::size_t n = try_read(from, data, size, ec);
    if (ec != boost::asio::error::would_block) co_return std::pair{ec, n};
    auto [rec, got] = co_await from.async_read_some(boost::asio::buffer(data, size), use_tuple);
    co_return std::pair{rec, got};
}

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
