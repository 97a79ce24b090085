#pragma once
// The server the soaked relay forwards to: TLS on 127.0.0.1 with a self-signed certificate made
// in memory, Beast reading each request, its own io_context and thread. One request per
// connection (the relay never sends a second), answered by its path:
//   /ws        (with Upgrade) 101, then every byte echoed until the relay closes
//   /upload    the whole body read, then 200 "ok"
//   /download  200 with an 8 MiB body, written as fast as the relay takes it
//   /reset     200 announcing 1 MiB, 64 KiB sent, then the connection reset
//   otherwise  200 with a 4 KiB body

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace qor::soak {

inline constexpr std::size_t DOWNLOAD_SIZE = 8 * 1024 * 1024;
inline constexpr std::size_t RESET_ANNOUNCED = 1024 * 1024;
inline constexpr std::size_t RESET_SENT = 64 * 1024;
inline constexpr std::size_t PAGE_SIZE = 4096;

class TlsUpstream {
public:
    TlsUpstream();
    ~TlsUpstream();  // stops accepting, ends every connection, joins its thread
    TlsUpstream(const TlsUpstream&) = delete;
    TlsUpstream& operator=(const TlsUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& fingerprint() const { return fingerprint_; }
    // Connections accepted and not yet closed.
    int open_connections() const { return open_.load(); }

private:
    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::atomic<int> open_{0};
    std::thread thread_;
};

}  // namespace qor::soak
