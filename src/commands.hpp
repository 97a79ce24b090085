#pragma once
// The four commands of the settings page, callable without a window.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "relay/expected.hpp"
#include "relay/runtime.hpp"
#include "relay/upstream.hpp"
#include "src/app_state.hpp"

namespace qor::app {

using namespace qor::relay;

// Compact JSON result, or the rejection text shown in the page's banner.
using CommandResult = Expected<std::string, std::string>;
using CommandDone = std::function<void(CommandResult)>;

struct CommandEnv {
    AppState& state;
    Runtime& runtime;
    // The application's configuration directory (not yet created), or an error text.
    std::function<Expected<std::filesystem::path, std::string>()> config_dir;
    // Brings the window back to the settings page; callable from any thread.
    std::function<void()> open_settings;
    ConnectTimeouts timeouts{};
    // Makes the callback that the relay about to start calls, from a runtime thread, when it answers
    // a page's request (not the window's own navigation) with the changed certificate's page; the
    // callbacks made for earlier relays are silent from then on. Any thread; may be empty.
    std::function<std::function<void()>()> cert_verdicts;
};

// name: saved_server, probe_server, connect_server or forget_server; args_json: the page's JSON
// object of arguments. saved_server and forget_server call `done` before returning;
// probe_server and connect_server call it later, from a runtime thread.
void invoke_command(CommandEnv& env, std::string_view name, std::string_view args_json,
                    CommandDone done);

}  // namespace qor::app
