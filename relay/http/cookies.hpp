#pragma once
// Cookie names differ on each side of the relay: the server's session cookie carries the
// "__Host-" prefix, which a plain-HTTP loopback origin cannot store.

#include <optional>
#include <string>
#include <string_view>

namespace qor::relay {

inline constexpr std::string_view SESSION_COOKIE = "__Host-qor_session";
inline constexpr std::string_view LOCAL_SESSION_COOKIE = "qor_session";
// The relay's own cookie, which the application gives its windows' web data: the relay's secret.
// It never leaves for the server.
inline constexpr std::string_view RELAY_SECRET_COOKIE = "__qor_app_relay";

// Server to webview: bare Secure attributes dropped, the session cookie renamed. Nothing when the
// result is not a valid header value.
std::optional<std::string> rewrite_set_cookie(std::string_view value);

// Webview to server: the session cookie gets its server-side name back; no piece is dropped.
std::string rewrite_request_cookie(std::string_view value);

// Whether a piece of the Cookie value is RELAY_SECRET_COOKIE with `secret` as its value, compared
// in a time that depends on the lengths only.
bool holds_relay_secret(std::string_view value, std::string_view secret);

// The Cookie value without its RELAY_SECRET_COOKIE pieces, the others trimmed and joined with "; "
// when there was one (unchanged otherwise); nothing when no piece but empty ones is left.
std::optional<std::string> without_relay_secret(std::string_view value);

// A piece between two ';' without the white space around it.
std::string_view trim_piece(std::string_view piece);

// A bare Secure attribute, in any case.
bool is_secure_attribute(std::string_view piece);

// No control character other than horizontal tab, no DEL.
bool valid_header_value(std::string_view value);

// Only visible ASCII and horizontal tab.
bool is_text_value(std::string_view value);

}  // namespace qor::relay
