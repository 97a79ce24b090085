#pragma once
// Another known server from a window's header bar menu, whatever page the windows show: its own
// pin is checked, never asked for again, as the settings page's "Se connecter" does. Main thread
// only.

#include <string>
#include <string_view>
#include <vector>

#include "src/core/commands.hpp"
#include "src/window/shell.hpp"

namespace qor::app {

// The known servers' addresses in the settings page's order (known_servers).
std::vector<std::string> known_server_addresses(Shell& shell);

// connect_server with the server's pin from the list, the main window meanwhile on the settings
// page saying so (switch_busy_url): no page of another server is left that could send a request
// to the relay about to start. Ready: the main window shows the server's page. A changed
// certificate or a failure: the settings page says it (switch_outcome_url). Nothing while another
// choice is being connected to, nor for a server no longer known.
void switch_server(Shell& shell, const std::string& server);

// The settings page (settings_url of home_url) with the parameter "connecting": the busy view
// for `server`.
std::string switch_busy_url(std::string_view home_url, const std::string& server);
// The settings page with what connecting to `server` found: the parameters "server" and either
// "presented" (the fingerprint the server presents now) or "error" (the text the page shows in
// its banner). Values percent-encoded.
std::string switch_outcome_url(std::string_view home_url, const std::string& server,
                               const CommandResult& outcome);

}  // namespace qor::app
