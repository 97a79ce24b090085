#pragma once
// The commands one by one, for the dispatch and the tests.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "src/commands.hpp"
#include "src/saved.hpp"

namespace qor::app {

// Texts of our own for a call the bridge could not hand over as the command expects.
inline constexpr std::string_view ARGS_NOT_OBJECT =
    "arguments invalides : un objet JSON est attendu";
inline constexpr std::string_view ARG_INVALID = "argument manquant ou invalide : ";
inline constexpr std::string_view UNKNOWN_COMMAND = "commande inconnue : ";

// {"address":…,"fingerprint":…,"port":…} or null; never rejects.
CommandResult saved_server(CommandEnv& env);

// Run on env.runtime; `done` is called from a runtime thread. env.state must outlive the call;
// env itself need not (what the task needs is copied).
void probe_server(CommandEnv& env, std::string address, CommandDone done);
void connect_server(CommandEnv& env, std::string address, std::string fingerprint,
                    CommandDone done);

// Stops the running relay, has the web data of its server and of the saved one dropped
// (CommandEnv::forget_web_data) and their records taken out of the known servers' list, then
// removes server.json: null or the first error (the removal's first).
CommandResult forget_server(CommandEnv& env);

// The known servers in the settings page's order (order_known): [{"address":…,"fingerprint":…,
// "first_trusted":…,"last_used":…,"port":…,"pin_history":[{"old":…,"new":…,"date":…}],
// "login_origins":["https://…",…]}], dates null when not known; never rejects.
CommandResult known_servers(CommandEnv& env);

// One server forgotten, the others kept: its relay stopped if it runs, its web data (and zoom)
// dropped (CommandEnv::forget_web_data), its record taken out of the list, and server.json
// removed when it names this server. Null or the first error.
CommandResult forget_known_server(CommandEnv& env, const std::string& address);

// One login site of a server forgotten: the next navigation of its pages there asks again
// (CommandEnv::login_sites_changed). Null, or the text of the failure (a site that is no https
// origin, a server no longer known, the write).
CommandResult forget_login_site(CommandEnv& env, const std::string& address,
                                const std::string& site);

// The relay URL result and the others, members in this order.
boost::json::value ready_json(std::string_view url);
boost::json::value cert_changed_json(std::string_view fingerprint);
boost::json::value error_json(std::string_view message);

}  // namespace qor::app
