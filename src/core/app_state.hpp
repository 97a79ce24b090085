#pragma once
// The one application object: where the settings page lives and which relay runs now.

#include <optional>
#include <string>

#include "relay/server/relay_server.hpp"
#include "relay/values/guarded.hpp"

namespace qor::app {

// Any thread; each value behind its own lock, held only to copy, take or replace it.
struct AppState {
    // The settings page's address, recorded once the main window loads it.
    relay::Guarded<std::optional<std::string>> home_url;
    // The relay the window shows; a relay taken out of here stops when its handle goes.
    relay::Guarded<std::optional<relay::RelayHandle>> running_relay;
};

// The running relay as the windows see it: its URL, and the canonical address of the server it
// serves, which names that server's web data.
struct RelayPage {
    std::string url;
    std::string server;
};
inline std::optional<RelayPage> running_relay_page(const AppState& state) {
    return state.running_relay.read([](const auto& relay) -> std::optional<RelayPage> {
        if (!relay) return std::nullopt;
        return RelayPage{relay->url(), relay->state().target.url()};
    });
}

}  // namespace qor::app
