#pragma once
// How the relay ends a webview's connection when an orderly close would say the wrong thing.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/tls/asio_wording.hpp"

namespace qor::relay {

// With a reset: the answer was cut short, and a plain end of stream would make a response that
// ends at the close (or a tunnel) look whole.
void reset_connection(Socket& socket);

// Our answer has left but the webview may still be sending a body we did not read: closing now
// would answer those bytes with a reset that can destroy the answer before it is read. Half-closes,
// drops what still comes until the webview closes or `limit` has passed, then closes.
boost::asio::awaitable<void> lingering_close(Socket& socket,
                                             std::chrono::steady_clock::duration limit);

}  // namespace qor::relay
