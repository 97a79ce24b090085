#pragma once
// One request of the webview: checked, answered locally, or forwarded to the pinned server over
// its own TLS connection, with the response streamed back rewritten.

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

#include "relay/relay_server.hpp"

namespace qor {

inline constexpr std::string_view SETTINGS_PATH = "/__qor_app/settings";

// Limits of a request head read from the webview.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 417792;
inline constexpr std::size_t REQUEST_FIELD_LIMIT = 100;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using UpstreamRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// Step 4: the request head sent to the server (method, origin-form target, header rules, Host
// last), or nothing when it cannot be built. `upstream_authority` is target.authority().
std::optional<UpstreamRequest> build_upstream_request(
    const boost::beast::http::request_header<>& request, std::string_view upstream_authority);

// The path and query to send upstream: origin form, "/" when the target has no path.
std::string upstream_target(std::string_view request_target);

// HSTS removed, Set-Cookie rewritten, the first Content-Security-Policy extended to allow
// WebSockets to the relay and made the only one; everything else untouched.
void rewrite_response(boost::beast::http::response_header<>& response,
                      std::string_view local_authority);

enum class AfterRequest {
    keep_alive,  // read the next request on this connection
    close,       // the connection must end
    tunnelled,   // the socket was handed to a tunnel
};

// Answers the request whose head `parser` has just read from `client`; `buffer` holds what the
// webview sent beyond that head. Never fails: every request gets an answer unless the transfer
// itself breaks.
boost::asio::awaitable<AfterRequest> handle_request(boost::asio::ip::tcp::socket& client,
                                                    boost::beast::flat_buffer& buffer,
                                                    RequestParser& parser,
                                                    const std::shared_ptr<const RelayState>& state);

// Sends one of the relay's own answers with its Date header.
boost::asio::awaitable<boost::system::error_code> send_own_response(
    boost::asio::ip::tcp::socket& client,
    boost::beast::http::response<boost::beast::http::string_body> response, bool keep_alive);

// "Sun, 06 Nov 1994 08:49:37 GMT" for now.
std::string http_date();

}  // namespace qor
