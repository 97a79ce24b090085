#pragma once
// Where an address a page asks for belongs, one rule for every window of the application and for
// both ways a page leaves: a navigation of its window and a new window. The window shows the
// running relay's pages (and the application's own settings page) only.

#include <optional>
#include <string>
#include <string_view>

namespace qor::app {

enum class Destination {
    relay,  // the running relay's origin: shown by the application
    // The pinned server's own https origin, or the relay's host and port asked for over TLS: shown
    // by the application from the relay, at the same path, query and fragment (address_at_relay).
    at_relay,
    settings,  // the application's own settings page
    browser,   // an http or https address of any other origin: the desktop's browser
    nowhere,   // anything else: refused without a word
};

// `requested`: the address asked for; `page`: the address of the page that asks, whose origin an
// empty document (about:blank, about:srcdoc, "") shares; `relay_url`: the running relay's
// address, empty when none runs; `server_url`: the canonical address of the server whose pages
// ask, whose own origin goes nowhere when no relay runs. A blob: address has the origin of the
// address it wraps.
Destination destination_of(std::string_view requested, std::string_view page,
                           std::string_view relay_url, std::string_view server_url = {});

// For Destination::at_relay: the same address at the relay's origin, its user info dropped.
std::optional<std::string> address_at_relay(std::string_view requested, std::string_view relay_url,
                                            std::string_view server_url);

// about:blank, about:srcdoc or "": a document of no address, whose origin is its opener's.
bool is_empty_document(std::string_view uri);

// Whether `requested` is the settings path (relay::SETTINGS_PATH, byte for byte, any query or
// fragment) of the running relay at `relay_url`: the way back to the settings page when the
// window's own page goes there. Empty `relay_url`: none runs.
bool is_way_back(std::string_view requested, std::string_view relay_url);

}  // namespace qor::app
