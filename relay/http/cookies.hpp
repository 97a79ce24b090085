#pragma once
// Cookie names differ on each side of the relay: the server's session cookie carries the
// "__Host-" prefix, which a plain-HTTP loopback origin cannot store.

#include <optional>
#include <string>
#include <string_view>

namespace qor::relay {

inline constexpr std::string_view SESSION_COOKIE = "__Host-qor_session";
inline constexpr std::string_view LOCAL_SESSION_COOKIE = "qor_session";

// Server to webview: bare Secure attributes dropped, the session cookie renamed. Nothing when the
// result is not a valid header value.
std::optional<std::string> rewrite_set_cookie(std::string_view value);

// Webview to server: the session cookie gets its server-side name back; no piece is dropped.
std::string rewrite_request_cookie(std::string_view value);

// A piece between two ';' without the white space around it.
std::string_view trim_piece(std::string_view piece);

// A bare Secure attribute, in any case.
bool is_secure_attribute(std::string_view piece);

// No control character other than horizontal tab, no DEL.
bool valid_header_value(std::string_view value);

// Only visible ASCII and horizontal tab.
bool is_text_value(std::string_view value);

}  // namespace qor::relay
