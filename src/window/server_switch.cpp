/*
 * Moves the main window to another known server and builds the settings page addresses that report
 * on it. switch_server puts the busy page up, starts the connection and returns; the outcome comes
 * back through the main loop to show_switched, which shows either the server's page or the
 * settings page with the result. The switching_server flag is held from the choice until that
 * moment, so a second choice in between is ignored.
 */
#include "src/window/server_switch.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <glib.h>

#include "src/core/commands.hpp"
#include "src/core/known_servers.hpp"
#include "src/desktop/main_loop.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/window/window_views.hpp"

namespace qor::app {

namespace json = boost::json;

namespace {

std::string encoded(std::string_view text) {
    // With no reserved characters allowed and FALSE for UTF-8, a colon, an ampersand or an
    // accented letter is escaped too, so a value cannot end its parameter early: "a:1" becomes
    // "a%3A1".
    g_autofree gchar* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
    return escaped;
}

// The member `name` of a "ready", "cert_changed" or "error" outcome.
std::optional<std::string> member(const CommandResult& outcome, std::string_view name) {
    if (!outcome || !outcome->is_object()) return std::nullopt;
    const json::value* value = outcome->get_object().if_contains(name);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

std::string home_of(const Shell& shell) {
    return shell.state.home_url.get().value_or(START_URL);
}

// settings_url with `query` added before the fragment.
std::string with_query(std::string_view home_url, const std::string& query) {
    std::string url = settings_url(home_url);
    const auto fragment = url.find('#');
    // The query starts with an ampersand because settings_url has already written "?settings=1".
    // With "&connecting=b", a URL ending in "?settings=1#k" becomes "?settings=1&connecting=b#k";
    // put after the fragment, the parameter would be part of it.
    url.insert(fragment == std::string::npos ? url.size() : fragment, query);
    return url;
}

// What connecting to `server` found, on the main thread.
void show_switched(Shell& shell, const std::string& server, const CommandResult& outcome) {
    // Cleared before the outcome is looked at, so that a failure leaves the menu usable as much as
    // a success does.
    shell.switching_server = false;
    if (member(outcome, "status") == "ready")
        show_server_page(shell, server, *member(outcome, "url"));
    else
        show_settings_page(shell, switch_outcome_url(home_of(shell), server, outcome));
    // The main window may have been destroyed while the connection was being made.
    if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

}  // namespace

std::vector<std::string> known_server_addresses(Shell& shell) {
    std::vector<KnownServer> known = load_known(shell.env.config_dir);
    const std::optional<Saved> saved = load_saved(shell.env.config_dir);
    order_known(known, saved ? &saved->address : nullptr);
    std::vector<std::string> addresses;
    for (const KnownServer& server : known) addresses.push_back(server.address);
    return addresses;
}

void switch_server(Shell& shell, const std::string& server) {
    // Read again at each choice, since the pin passed on below has to be the one stored now.
    const std::vector<KnownServer> known = load_known(shell.env.config_dir);
    const auto it = std::find_if(known.begin(), known.end(),
                                 [&](const KnownServer& k) { return k.address == server; });
    // One at a time; a server forgotten since the menu was made is no choice.
    if (shell.switching_server || it == known.end()) return;
    shell.switching_server = true;
    show_settings_page(shell, switch_busy_url(home_of(shell), server));
    connect_server(shell.env, server, it->fingerprint,
                   [shell = &shell, server](CommandResult outcome) {
                       // The window work is left to the main loop, whichever thread the outcome
                       // arrives on. The address is captured by value, as the caller's string may
                       // be gone by then.
                       post_to_main_loop([shell, server, outcome = std::move(outcome)] {
                           show_switched(*shell, server, outcome);
                       });
                   });
}

std::string switch_busy_url(std::string_view home_url, const std::string& server) {
    return with_query(home_url, "&connecting=" + encoded(server));
}

std::string switch_outcome_url(std::string_view home_url, const std::string& server,
                               const CommandResult& outcome) {
    // A failed command gives its own error text. Otherwise a fingerprint in the outcome means
    // "presented", and without one the outcome's message is the error, empty if it has none.
    std::string query = "&server=" + encoded(server);
    if (!outcome)
        query += "&error=" + encoded(outcome.error());
    else if (auto presented = member(outcome, "fingerprint"))
        query += "&presented=" + encoded(*presented);
    else
        query += "&error=" + encoded(member(outcome, "message").value_or(""));
    return with_query(home_url, query);
}

}  // namespace qor::app
