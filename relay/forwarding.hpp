#pragma once
// One request of the webview: checked, answered locally, or forwarded to the pinned server over
// its own TLS connection, with the response streamed back rewritten.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/error_pages.hpp"
#include "relay/relay_server.hpp"

namespace qor::relay {

inline constexpr std::string_view SETTINGS_PATH = "/__qor_app/settings";

// Limits of a request head read from the webview.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 417792;
inline constexpr std::size_t REQUEST_FIELD_LIMIT = 100;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using UpstreamRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// The request head sent to the server (method, origin-form target, header rules, Host last), or
// nothing when it cannot be built. `upstream_authority` is target.authority(); an Origin of the
// relay's own pages ("http://" + local_authority) becomes the server's, any other passes as is.
std::optional<UpstreamRequest> build_upstream_request(
    const boost::beast::http::request_header<>& request, std::string_view upstream_authority,
    std::string_view local_authority);

// True when the request comes from the relay's own pages or from no page at all: every Origin is
// the relay's, and Sec-Fetch-Site, when sent, is "same-origin" or "none".
bool from_own_pages(const boost::beast::http::request_header<>& request, std::string_view local_authority);

// True for the window's own navigation to a page, as the engine marks it (Sec-Fetch-Mode
// "navigate" and Sec-Fetch-Dest "document"); false for a frame, a script's request, a subresource,
// a WebSocket, and a request that does not say.
bool top_level_navigation(const boost::beast::http::request_header<>& request);

// A body framing that a server must refuse (answer 400, then close): Transfer-Encoding in an
// HTTP/1.0 request, or whose last coding is not chunked, or with chunked more than once.
bool framing_refused(const boost::beast::http::request_header<>& request);

// The answer to a request that cannot be read as HTTP/1.1 (400, 431): no body of the relay's own.
OwnResponse protocol_error(boost::beast::http::status status);

// A malformed message, as opposed to a connection that failed or ended.
bool is_parse_error(const boost::system::error_code& ec);

// The path and query to send upstream: origin form, "/" when the target has no path.
std::string upstream_target(std::string_view request_target);

// HSTS removed, Set-Cookie rewritten, the first Content-Security-Policy extended to allow
// WebSockets to the relay and made the only one; everything else untouched.
void rewrite_response(boost::beast::http::response_header<>& response,
                      std::string_view local_authority);

enum class AfterRequest {
    keep_alive,  // read the next request on this connection
    close,       // the connection must end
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
boost::asio::awaitable<AfterRequest> handle_request(boost::asio::ip::tcp::socket& client,
                                                    boost::beast::flat_buffer& buffer,
                                                    RequestParser& parser,
                                                    const std::shared_ptr<const RelayState>& state,
                                                    std::optional<Upgraded>& upgraded);

// Sends one of the relay's own answers with its Date header.
boost::asio::awaitable<boost::system::error_code> send_own_response(
    boost::asio::ip::tcp::socket& client,
    boost::beast::http::response<boost::beast::http::string_body> response, bool keep_alive);

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(std::time_t when = std::time(nullptr));

}  // namespace qor::relay
