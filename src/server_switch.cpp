/*
 * Moves the window to another known server. switch_server shows the settings page as busy and
 * starts the connection; the answer is posted to the main loop, where show_switched either opens
 * the server's page or returns to the settings page with the outcome in the URL's query.
 * shell.switching_server is set by the first and cleared by the second, so that one switch runs at
 * a time.
 */
#include "src/server_switch.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <glib.h>

#include "src/app_scheme.hpp"
#include "src/command_ops.hpp"
#include "src/known_servers.hpp"
#include "src/window_views.hpp"

namespace qor::app {

namespace json = boost::json;

namespace {

// A connection's answer on its way to the main thread.
struct Switched {
    Shell* shell;
    std::string server;
    CommandResult outcome;
};

// Escaping keeps an '&' or '#' in an address or an error text from starting another parameter or
// the fragment: "a&b" becomes "a%26b".
std::string encoded(std::string_view text) {
    g_autofree gchar* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
    return escaped;
}

// The member `name` of a "ready", "cert_changed" or "error" outcome.
std::optional<std::string> member(const CommandResult& outcome, std::string_view name) {
    // A failed outcome, one that is not an object, and a member that is absent or not a string all
    // give nullopt, so callers test only the result.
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
    // Text placed after the '#' would belong to the fragment: "?a=1#top" with "&b=2" must become
    // "?a=1&b=2#top". Without a fragment the query goes at the end.
    const auto fragment = url.find('#');
    url.insert(fragment == std::string::npos ? url.size() : fragment, query);
    return url;
}

gboolean show_switched(gpointer data) {
    auto* switched = static_cast<Switched*>(data);
    Shell& shell = *switched->shell;
    // Cleared whatever the outcome, or a failed switch would block every later one.
    shell.switching_server = false;
    if (member(switched->outcome, "status") == "ready") {
        show_server_page(shell, switched->server, *member(switched->outcome, "url"));
    } else {
        show_settings_page(shell,
                           switch_outcome_url(home_of(shell), switched->server, switched->outcome));
    }
    if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
    return G_SOURCE_REMOVE;
}

void free_switched(gpointer data) {
    delete static_cast<Switched*>(data);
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
    const std::vector<KnownServer> known = load_known(shell.env.config_dir);
    const auto it = std::find_if(known.begin(), known.end(),
                                 [&](const KnownServer& k) { return k.address == server; });
    // One at a time; a server forgotten since the menu was made is no choice.
    if (shell.switching_server || it == known.end()) return;
    shell.switching_server = true;
    show_settings_page(shell, switch_busy_url(home_of(shell), server));
    connect_server(
        shell.env, server, it->fingerprint, [shell = &shell, server](CommandResult outcome) {
            // GTK belongs to the main thread, so the callback only queues the answer. The idle
            // source owns the Switched and frees it through free_switched once show_switched has
            // returned.
            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, show_switched,
                            new Switched{shell, server, std::move(outcome)}, free_switched);
        });
}

std::string switch_busy_url(std::string_view home_url, const std::string& server) {
    return with_query(home_url, "&connecting=" + encoded(server));
}

std::string switch_outcome_url(std::string_view home_url, const std::string& server,
                               const CommandResult& outcome) {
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
