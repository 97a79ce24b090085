#pragma once
// The relay's HTTP rules, as pure functions of request and response heads: which requests the
// relay answers itself or refuses, the request the server sees, and the response the webview
// gets. No I/O here.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "relay/http/own_response.hpp"
#include "relay/values/server_address.hpp"

namespace qor::relay {

inline constexpr std::string_view SETTINGS_PATH = "/__qor_app/settings";

// Limits of a request head read from the webview.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 417792;
inline constexpr std::size_t REQUEST_FIELD_LIMIT = 100;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using UpstreamRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// "http://" and the relay's authority: the origin of the relay's own pages.
std::string own_origin(std::string_view local_authority);

// The path of a request target without its query; "/" when empty.
std::string request_path(std::string_view request_target);

// An HTTP/1.1 request that asks for 100 Continue.
bool wants_continue(const boost::beast::http::request_header<>& request);

// The request head sent to the server (method, origin-form target, header rules, Host last), or
// nothing when it cannot be built. `upstream_authority` is target.authority(); an Origin of the
// relay's own pages becomes the server's, any other passes as is. Equal Content-Length fields
// (which the parser accepted) leave as one. The relay's own cookie stays here: a Cookie field
// that held it alone is dropped.
std::optional<UpstreamRequest> build_upstream_request(
    const boost::beast::http::request_header<>& request, std::string_view upstream_authority,
    std::string_view local_authority);

// True when the request comes from the relay's own pages or from no page at all: every Origin is
// the relay's, and Sec-Fetch-Site, when sent, is "same-origin" or "none".
bool from_own_pages(const boost::beast::http::request_header<>& request,
                    std::string_view local_authority);

// True when a Cookie field carries the relay's secret (RELAY_SECRET_COOKIE), which only the
// application's own windows hold, or when `secret` is empty (a relay that asks none).
bool from_own_windows(const boost::beast::http::request_header<>& request, std::string_view secret);

// RFC 9110's idempotent methods (GET, HEAD, OPTIONS, TRACE, PUT, DELETE): sent twice, they do
// what they do once.
bool idempotent(boost::beast::http::verb method);

// True for the window's own navigation to a page, as the engine marks it (Sec-Fetch-Mode
// "navigate" and Sec-Fetch-Dest "document"); false for a frame, a script's request, a subresource,
// a WebSocket, and a request that does not say.
bool top_level_navigation(const boost::beast::http::request_header<>& request);

// A head a server must refuse with 400 before anything goes upstream: a version other than 1.0 or
// 1.1, more than one Host, or a body framing two parsers could read differently (Transfer-Encoding
// in HTTP/1.0, a coding other than a single final chunked).
bool framing_refused(const boost::beast::http::request_header<>& request);
bool head_refused(const boost::beast::http::request_header<>& request);

// The answer to a request that cannot be read as HTTP/1.1 (400, 431): no body of the relay's own.
OwnResponse protocol_error(boost::beast::http::status status);

// A malformed message, or a chunk line or trailer section beyond its bound, as opposed to a
// connection that failed or ended.
bool is_parse_error(const boost::system::error_code& ec);

// The path and query to send upstream: origin form, "/" when the target has no path.
std::string upstream_target(std::string_view request_target);

// HSTS removed, Set-Cookie rewritten, the first Content-Security-Policy extended to allow
// WebSockets to the relay, rid of the directives that turn the relay's requests into TLS and made
// the only one; a Location, Content-Location or Refresh that names the server's own origin
// (`target`'s) made to name the relay's; everything else untouched.
void rewrite_response(boost::beast::http::response_header<>& response, const ServerAddress& target,
                      std::string_view local_authority);

// Where the URL of a Refresh value ("5; url=…", as HTML reads it) lies in it, as the offset and
// size of its text; nothing when the value has none.
std::optional<std::pair<std::size_t, std::size_t>> refresh_url(std::string_view value);

// The policy without its upgrade-insecure-requests and block-all-mixed-content directives: the
// relay's origin is plain HTTP, and the engine would ask its port for TLS. Unchanged when it has
// neither; "" when nothing else is left.
std::string without_tls_upgrades(std::string_view policy);

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(std::time_t when = std::time(nullptr));

}  // namespace qor::relay
