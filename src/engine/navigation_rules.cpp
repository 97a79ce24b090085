/*
 * Decides by origin where a requested address is to be shown. destination_of is the general rule,
 * and its tests run from the most specific to the general; login_site_destination refines its
 * browser answer for a window's own navigation. The other functions rewrite an address for the
 * relay or answer narrower questions with the same origin comparison. Nothing is remembered
 * between calls.
 */
#include "src/engine/navigation_rules.hpp"

#include <optional>
#include <string>

#include <glib.h>

#include "relay/http/http_rules.hpp"
#include "relay/values/server_address.hpp"
#include "relay/values/server_origin.hpp"
#include "src/engine/app_scheme.hpp"

namespace qor::app {

namespace {

// Compared field by field, so origin_of must normalise all three first: an http address with port
// 80 written out equals one without a port.
struct Origin {
    std::string scheme;
    std::string host;
    int port;  // -1 for the scheme's default
    bool operator==(const Origin&) const = default;
};

std::string lower(const char* text) {
    g_autofree gchar* down = g_ascii_strdown(text, -1);
    return down;
}

std::optional<Origin> origin_of(std::string_view uri) {
    g_autoptr(GUri) parsed =
        g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
    if (!parsed) return std::nullopt;
    // The path of a blob: address is the address it wraps, so the recursion returns the inner
    // origin.
    if (lower(g_uri_get_scheme(parsed)) == "blob") return origin_of(g_uri_get_path(parsed));
    // Addresses such as data: or about: have no host and so no origin here.
    if (!g_uri_get_host(parsed)) return std::nullopt;
    return Origin{lower(g_uri_get_scheme(parsed)), lower(g_uri_get_host(parsed)),
                  g_uri_get_port(parsed)};
}

bool is_blob(std::string_view uri) {
    return uri.size() >= 5 && g_ascii_strncasecmp(uri.data(), "blob:", 5) == 0;
}

}  // namespace

std::optional<std::string> address_at_relay(std::string_view requested, std::string_view relay_url,
                                            std::string_view server_url) {
    g_autoptr(GUri) relay = g_uri_parse(std::string(relay_url).c_str(), G_URI_FLAGS_NONE, nullptr);
    // The relay's port must be written in its address: parsed without normalisation, a missing one
    // is -1.
    if (!relay || g_uri_get_port(relay) <= 0) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(g_uri_get_port(relay));
    if (const auto server = relay::ServerAddress::parse(server_url)) {
        // Required by the call but not read here; only the returned address matters.
        bool refused = false;
        return relay::page_request_at_relay(requested, server.value(), port, refused);
    }
    return relay::at_relay(requested, {std::string(relay::RELAY_HOST), port},
                           relay::relay_authority(port));
}

Destination destination_of(std::string_view requested, std::string_view page,
                           std::string_view relay_url, std::string_view server_url) {
    // An empty document is judged by the page that asks. The inner call gets a page that is not
    // itself empty, so it goes one level deep; without a relay page behind it the answer is
    // nowhere.
    if (is_empty_document(requested))
        return !is_empty_document(page) && destination_of(page, {}, relay_url) == Destination::relay
                   ? Destination::relay
                   : Destination::nowhere;
    if (is_app_uri(requested)) return Destination::settings;
    // The server's own origin never leaves the application, not even when no relay runs.
    if (const auto server = relay::ServerAddress::parse(server_url);
        server && relay::after_origin(requested, server.value()))
        return relay_url.empty() ? Destination::nowhere : Destination::at_relay;
    if (!relay_url.empty() && address_at_relay(requested, relay_url, server_url))
        return Destination::at_relay;
    const auto target = origin_of(requested);
    if (!target) return Destination::nowhere;
    if (!relay_url.empty() && target == origin_of(relay_url)) return Destination::relay;
    // A blob: address has the http origin it wraps and would pass the scheme test, but another
    // program cannot open it. One of the relay's origin has already been answered above.
    if (!is_blob(requested) && (target->scheme == "http" || target->scheme == "https"))
        return Destination::browser;
    return Destination::nowhere;
}

Destination login_site_destination(std::string_view requested, std::string_view page,
                                   std::string_view relay_url,
                                   const std::vector<relay::LoginSite>& login_sites) {
    const auto target = origin_of(requested);
    // A blob: address is tested apart because its origin may well be https.
    if (is_blob(requested) || !target || target->scheme != "https") return Destination::browser;
    // Only the relay's pages and the login sites' lead to a login site; a page of another origin
    // (the settings page, an empty window's) is none of the server's.
    const bool from_server = (!relay_url.empty() && origin_of(page) == origin_of(relay_url)) ||
                             relay::of_login_site(page, login_sites);
    if (!from_server) return Destination::browser;
    return relay::of_login_site(requested, login_sites) ? Destination::login_site
                                                        : Destination::maybe_login_site;
}

std::optional<std::string> login_site_of(std::string_view uri,
                                         const std::vector<relay::LoginSite>& login_sites) {
    const auto origin = relay::https_origin_of(uri);
    if (!origin || !relay::of_login_site(uri, login_sites)) return std::nullopt;
    // The text is built from the address's own origin, not from the entry of login_sites it
    // matched.
    return relay::login_site_text(origin->origin);
}

bool is_relay_page(std::string_view uri, std::string_view relay_url) {
    // Empty documents are excluded first, since with no page given destination_of could not tell
    // whose they are.
    return !relay_url.empty() && !is_empty_document(uri) &&
           destination_of(uri, {}, relay_url) == Destination::relay;
}

bool shows_relay_page(const AppState& state, WebKitWebView* view) {
    const std::optional<RelayPage> relay = running_relay_page(state);
    const gchar* uri = webkit_web_view_get_uri(view);
    // The view has no address before its first load, and then shows no relay page.
    return relay && uri && is_relay_page(uri, relay->url);
}

bool is_empty_document(std::string_view uri) {
    // Exact matches only: about:blank with a fragment is not counted.
    return uri.empty() || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_way_back(std::string_view requested, std::string_view relay_url) {
    // A blob: address made by a relay page shares its origin and has to be turned away before the
    // comparison.
    if (relay_url.empty() || is_blob(requested)) return false;
    const auto target = origin_of(requested);
    if (!target || target != origin_of(relay_url)) return false;
    // The path as the request will carry it: GLib would decode its escapes.
    const auto authority = requested.find("://");
    // Skipping the three characters of "://" makes the first slash found the start of the path.
    const auto path = requested.find('/', authority + 3);
    if (path == std::string_view::npos) return false;
    // Cuts the path before a query or fragment: "/a?b#c" gives "/a". With neither, the length
    // comes out huge and substr stops at the end.
    return requested.substr(path, requested.find_first_of("?#", path) - path) ==
           relay::SETTINGS_PATH;
}

}  // namespace qor::app
