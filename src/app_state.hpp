#pragma once
// The one application object: where the settings page lives and which relay runs now.
// Each field has its own mutex, held only to copy, take or replace the value.

#include <mutex>
#include <optional>
#include <string>

#include "relay/relay_server.hpp"

namespace qor::app {

using namespace qor::relay;

struct AppState {
    std::mutex home_url_mutex;
    std::optional<std::string> home_url;

    std::mutex running_relay_mutex;
    std::optional<RelayHandle> running_relay;
};

}  // namespace qor::app
