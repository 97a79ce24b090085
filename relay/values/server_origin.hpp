#pragma once
// Absolute URLs that name an origin the relay serves under another name: the pinned server's own
// (https, its host and port), which its pages and answers write out, and the relay's own host and
// port asked for over TLS. Each is the same URL at the relay's origin. No I/O; also built into the
// web process extension (web_extension/).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/values/server_address.hpp"

namespace qor::relay {

// An absolute https URL split after its authority: the origin's host as the URL parser reads it
// (letter case, IPv4 forms, an IPv6 host without brackets) and its port (443 when none is
// written), and what follows (path, query and fragment, byte for byte). User info does not count.
struct HttpsOrigin {
    ServerAddress origin;
    std::string_view rest;
};
// Nothing for any other reference: relative, another scheme, or an authority the URL parser
// refuses.
std::optional<HttpsOrigin> https_origin_of(std::string_view url);

// What follows the authority of `url` (its path, query and fragment, byte for byte) when `url` is
// an absolute https URL of `origin`'s origin, compared as URL origins compare: the scheme in any
// letter case, the host as the URL parser reads it (letter case, IPv4 forms, an IPv6 host in
// brackets), the port written or, for 443, left out; user info does not count. Nothing for any
// other reference: relative, another scheme, host or port, or an authority the URL parser refuses.
std::optional<std::string_view> after_origin(std::string_view url, const ServerAddress& origin);

// "http://" + local_authority followed by after_origin(url, origin), or nothing.
std::optional<std::string> at_relay(std::string_view url, const ServerAddress& origin,
                                    std::string_view local_authority);

// The relay listens on this host only.
inline constexpr std::string_view RELAY_HOST = "127.0.0.1";

// "127.0.0.1:PORT", the relay's authority.
std::string relay_authority(std::uint16_t relay_port);

// Where a page's request for `url` goes instead, for a server's pages served by the relay at
// `relay_port` (0: no relay serves them): the same URL at the relay when it names the server's
// origin or the relay's host and port over TLS. Nothing when it names neither, and when it names
// the server's origin with no relay to go to (`refused` is then set).
std::optional<std::string> page_request_at_relay(std::string_view url, const ServerAddress& server,
                                                 std::uint16_t relay_port, bool& refused);

}  // namespace qor::relay
