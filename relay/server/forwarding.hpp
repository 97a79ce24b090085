#pragma once
// One request of the webview: checked, answered locally, or forwarded to the pinned server over
// its own TLS connection, with the response streamed back rewritten.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "relay/http/error_pages.hpp"
#include "relay/http/http_rules.hpp"
#include "relay/supply/relay_state.hpp"
#include "relay/supply/warm_connections.hpp"
#include "relay/tls/asio_wording.hpp"
#include "relay/tls/upstream.hpp"

namespace qor::relay {

enum class AfterRequest {
    keep_alive,  // read the next request on this connection
    close,       // the connection must end
    linger,      // end it once the webview has stopped sending (its body was left unread)
    reset,       // the answer was cut short: end it with a reset, never an orderly close
    tunnel,      // both connections are upgraded: join them
};

// The server's side of an upgraded connection, and what either HTTP layer read beyond its head.
struct Upgraded {
    TlsStream server;
    std::string client_pending;  // the webview's bytes after its request head
    std::string server_pending;  // the server's bytes after its 101 head
};

// Answers the request whose head `parser` has just read from `client`; `buffer` holds what the
// webview sent beyond that head. Never fails: every request gets an answer unless the transfer
// itself breaks. After a 101 to an upgrade request, `upgraded` holds the server's connection.
boost::asio::awaitable<AfterRequest> handle_request(Socket& client,
                                                    boost::beast::flat_buffer& buffer,
                                                    RequestParser& parser,
                                                    const std::shared_ptr<const RelayState>& state,
                                                    WarmSet& warm,
                                                    std::optional<Upgraded>& upgraded);

// Sends one of the relay's own answers with its Date header.
boost::asio::awaitable<boost::system::error_code> send_own_response(Socket& client,
                                                                    OwnResponse response,
                                                                    bool keep_alive);

}  // namespace qor::relay
