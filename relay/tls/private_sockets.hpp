#pragma once
// Sockets that no other program inherits. The application starts processes at any moment (the
// web engine's, from the main thread, while the relay's loops run): one that inherited a socket of
// the relay would keep its connection to the server open after the relay closed it, and one that
// inherited the relay's listener could accept the webview's connections. Asio opens and accepts
// without close-on-exec, so the relay makes its sockets itself, close-on-exec from their first
// instant.

#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qor::relay {

// Opens a socket (or a listener) of `protocol`, close-on-exec and non-blocking.
boost::system::error_code open_private(boost::asio::ip::tcp::socket& socket,
                                       const boost::asio::ip::tcp& protocol);
boost::system::error_code open_private(boost::asio::ip::tcp::acceptor& acceptor,
                                       const boost::asio::ip::tcp& protocol);

// The next connection of `acceptor`, close-on-exec and non-blocking, on `loop`. Waits on the
// acceptor's own executor.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
accept_private(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor loop);

}  // namespace qor::relay
