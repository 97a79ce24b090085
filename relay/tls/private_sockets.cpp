/*
 * Creates TCP sockets with raw socket and accept4 calls, then hands each descriptor to an Asio
 * object, which owns it from then on. System call failures come back as error codes taken from
 * errno. Opening finishes at once, while accepting is a coroutine that suspends only when no
 * connection is queued.
 */
#include "relay/tls/private_sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "relay/tls/asio_wording.hpp"

namespace qor::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A socket or a listener, given a descriptor made close-on-exec.
template <class Object>
error_code open_private_object(Object& object, const tcp& protocol) {
    // Setting the flags in the creating call leaves no gap before a later fcntl in which another
    // thread's fork and exec could inherit the descriptor.
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            protocol.protocol());
    if (fd < 0) return error_code(errno, boost::system::system_category());
    error_code ec;
    object.assign(protocol, fd, ec);
    if (ec && !object.is_open()) ::close(fd);
    return ec;
}

}  // namespace

error_code open_private(tcp::socket& socket, const tcp& protocol) {
    return open_private_object(socket, protocol);
}

error_code open_private(tcp::acceptor& acceptor, const tcp& protocol) {
    return open_private_object(acceptor, protocol);
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_private(tcp::acceptor& acceptor,
                                                                    asio::any_io_executor loop) {
    for (;;) {
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            tcp::socket socket(loop);
            error_code ec;
            socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
            // The socket owns the descriptor only once assign has succeeded; until then closing it
            // falls to this function.
            if (ec) ::close(fd);
            co_return std::tuple{ec, std::move(socket)};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            co_return std::tuple{error_code(errno, boost::system::system_category()),
                                 tcp::socket(loop)};
        if (errno == EINTR) continue;
        // Readiness is only a hint: the connection may be gone when this resumes, so the loop
        // tries accept4 again and waits anew on EAGAIN.
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec) co_return std::tuple{ec, tcp::socket(loop)};
    }
}

}  // namespace qor::relay
