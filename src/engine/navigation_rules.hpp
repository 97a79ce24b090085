#pragma once
// Where an address a page asks for belongs, one rule for every window of the application and for
// both ways a page leaves: a navigation of its window and a new window. The window shows the
// running relay's pages (and the application's own settings page), and the server's login sites
// the user accepted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "relay/values/login_sites.hpp"
#include "src/core/app_state.hpp"

namespace qor::app {

enum class Destination {
    relay,  // the running relay's origin: shown by the application
    // The pinned server's own https origin, or the relay's host and port asked for over TLS: shown
    // by the application from the relay, at the same path, query and fragment (address_at_relay).
    at_relay,
    settings,  // the application's own settings page
    browser,   // an http or https address of any other origin: the desktop's browser
    nowhere,   // anything else: refused without a word
    // For a window's own navigation (login_site_destination): one of the server's login sites,
    // shown by the application straight from the engine, with its own TLS checks.
    login_site,
    // Likewise: an https address of any other origin, which may be a login site: the window asks,
    // for its own navigation only (webkit_quirks.hpp: judged_by_page_process).
    maybe_login_site,
};

// `requested`: the address asked for; `page`: the address of the page that asks, whose origin an
// empty document (about:blank, about:srcdoc, "") shares; `relay_url`: the running relay's
// address, empty when none runs; `server_url`: the canonical address of the server whose pages
// ask, whose own origin goes nowhere when no relay runs. A blob: address has the origin of the
// address it wraps.
Destination destination_of(std::string_view requested, std::string_view page,
                           std::string_view relay_url, std::string_view server_url = {});

// For a server's window's own navigation whose destination_of is Destination::browser: from a
// page of the relay or of one of the server's `login_sites`, an https address of a login site
// (Destination::login_site) or of any other origin (Destination::maybe_login_site); anything else
// stays the browser's. Plain http and blob: addresses are never login sites.
Destination login_site_destination(std::string_view requested, std::string_view page,
                                   std::string_view relay_url,
                                   const std::vector<relay::LoginSite>& login_sites);

// The login site whose page `uri` is, written as an origin ("https://idp.example"), else nothing.
std::optional<std::string> login_site_of(std::string_view uri,
                                         const std::vector<relay::LoginSite>& login_sites);

// For Destination::at_relay: the same address at the relay's origin, its user info dropped.
std::optional<std::string> address_at_relay(std::string_view requested, std::string_view relay_url,
                                            std::string_view server_url);

// Whether `uri` is a page of the running relay at `relay_url` (its origin, as destination_of
// says): never the settings page, a login site, an empty document, nor anything when no relay runs.
bool is_relay_page(std::string_view uri, std::string_view relay_url);

// Whether `view` shows a page of the running relay now (is_relay_page): what the certificate's
// verdicts, the permissions, the user's presence and the keyboard are for. Main thread.
bool shows_relay_page(const AppState& state, WebKitWebView* view);

// about:blank, about:srcdoc or "": a document of no address, whose origin is its opener's.
bool is_empty_document(std::string_view uri);

// Whether `requested` is the settings path (relay::SETTINGS_PATH, byte for byte, any query or
// fragment) of the running relay at `relay_url`: the way back to the settings page when the
// window's own page goes there. Empty `relay_url`: none runs.
bool is_way_back(std::string_view requested, std::string_view relay_url);

}  // namespace qor::app
