#pragma once
// The sites through which a server's users log in (its identity provider's, and those it chains
// to): https origins that the user accepted for this server, kept with its record and written as
// a browser writes an origin. What a server's page may ask of another https origin than the
// server's follows from them. No I/O; also built into the web process extension (web_extension/).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/values/server_address.hpp"

namespace qor::relay {

// Where the web process extension sends the window's own navigation it stops, whose answer the
// window refuses (src/engine/webkit_quirks.hpp: stop_navigations_in).
inline constexpr std::string_view STOPPED_NAVIGATION_SCHEME = "qor-stopped";
inline constexpr std::string_view STOPPED_NAVIGATION = "qor-stopped:login-site";

// An https origin: its host (IPv6 without brackets) and port.
using LoginSite = ServerAddress;

// "https://" and the authority, port 443 left out: "https://idp.example", "https://[::1]:9443".
std::string login_site_text(const LoginSite& site);

// An https origin as written (nothing after its authority but a lone "/"), else nothing. Read as
// the URL parser reads it, so that login_site_text gives its canonical form.
std::optional<LoginSite> parse_login_site(std::string_view text);

// Whether `url` is an absolute https URL of one of `sites`.
bool of_login_site(std::string_view url, const std::vector<LoginSite>& sites);

// What a request of a server's page gets beyond the relay's own rule (page_request_at_relay, which
// comes first), from the engine's Sec-Fetch-Mode and Sec-Fetch-Dest: the window's own navigation
// is "navigate" to a "document", a frame's "navigate" to anything else.
enum class SiteRequest {
    pass,  // as it is: any request to a login site, any but a navigation, any of another scheme
    // The window's own navigation to an https origin that is no login site: stopped before it
    // connects, and the window asks whether the origin is one.
    ask,
    // A frame's navigation to such an origin: stopped, but in a login site's page, whose frames
    // are the site's own business.
    refuse_frame,
};
// `shown_in_login_site`: whether the window's page is a login site's, asked only for a frame. How
// the extension stops the window's own navigation: src/engine/webkit_quirks.hpp
// (stop_navigations_in).
SiteRequest site_request(std::string_view url, std::string_view fetch_mode,
                         std::string_view fetch_dest, const std::vector<LoginSite>& sites,
                         const std::function<bool()>& shown_in_login_site);

}  // namespace qor::relay
