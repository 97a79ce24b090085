/*
 * Gives plain sockets and TLS streams the same one-attempt read and write, so that write_all works
 * with either; a TLS step that must wait, in either direction, becomes would_block.
 */
#include "relay/tls/ready_io.hpp"

namespace qor::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::size_t try_read(Socket& socket, char* data, std::size_t size, error_code& ec) {
    return socket.read_some(asio::buffer(data, size), ec);
}

std::size_t try_read(TlsStream& stream, char* data, std::size_t size, error_code& ec) {
    const auto step = stream.read_step(data, size);
    ec = step.want == detail::Want::done ? step.ec : make_error_code(asio::error::would_block);
    return step.bytes;
}

std::size_t try_write(Socket& socket, const char* data, std::size_t size, error_code& ec) {
    return socket.write_some(asio::buffer(data, size), ec);
}

std::size_t try_write(TlsStream& stream, const char* data, std::size_t size, error_code& ec) {
    const auto step = stream.write_step(data, size);
    // GnuTLS may already have taken the bytes: 100 bytes framed for a full socket report 0 here,
    // and the same 100 offered again report 100 once their records have left.
    ec = step.want == detail::Want::done ? step.ec : make_error_code(asio::error::would_block);
    return step.bytes;
}

}  // namespace qor::relay
