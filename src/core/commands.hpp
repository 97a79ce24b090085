#pragma once
// The commands of the settings page, callable without a window.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "relay/tls/runtime.hpp"
#include "relay/tls/upstream.hpp"
#include "relay/values/expected.hpp"
#include "src/core/app_identity.hpp"
#include "src/core/app_state.hpp"
#include "src/core/saved.hpp"

namespace qor::app {

// The value the page receives, or the rejection text shown in the page's banner.
using CommandResult = relay::Expected<boost::json::value, std::string>;
using CommandDone = std::function<void(CommandResult)>;

struct CommandEnv {
    AppState& state;
    relay::Runtime& runtime;
    // The application's configuration directory (not yet created), or an error text.
    ConfigDirFn config_dir;
    relay::ConnectTimeouts timeouts{};
    // Makes the callbacks of the relay about to start, which it calls from a runtime thread: when
    // it answers a page's request (not the window's own navigation) with the changed
    // certificate's page, or meets the changed certificate itself; when its own check finds the
    // server back after it was unreachable; and to ask whether a window shows one of its pages.
    // The verdicts of earlier relays are silent from then on. Any thread; may be empty.
    std::function<relay::RelayCallbacks()> new_relay_callbacks;
    // Drops whatever the windows keep of the server at this canonical address (its pages, its web
    // data); called by forget_server and forget_known_server, on their thread (the main thread, in
    // the application). May be empty.
    std::function<void(const std::string& server)> forget_web_data;
    // Closes every window that shows pages of a server other than this canonical address, so
    // that none of them can send a request to that server's relay once it listens, perhaps at the
    // origin they use; then calls `done`. Called by connect_server from a runtime thread, before
    // it starts a relay for another server; the windows go on the main thread, and `done` may be
    // called there. May be empty.
    std::function<void(const std::string& server, std::function<void()> done)> leave_other_servers;
    // Gives the web data of the server at this canonical address the secret of the relay that
    // serves it now (relay::RelayState::secret), which its pages' requests must carry; then
    // calls `done`. Called by connect_server from a runtime thread once the relay listens, before
    // it answers; the secret is given on the main thread, and `done` may be called there. May be
    // empty.
    std::function<void(const std::string& server, const std::string& secret,
                       std::function<void()> done)>
        admit_windows;
    // The login sites of the server at this canonical address have changed in the list: its pages
    // follow. Called by forget_login_site on its thread (the main thread, in the application). May
    // be empty.
    std::function<void(const std::string& server)> login_sites_changed{};
};

// A command's string arguments, at the places its entry in the table of commands names them.
using CommandArgs = std::array<std::string, 2>;
struct CommandSpec;  // an entry of that table

// A call that names one of the commands and gives every argument it takes as a string.
struct CommandCall {
    const CommandSpec* command;  // static storage
    CommandArgs arguments;
};

// name: saved_server, probe_server, connect_server, forget_server, known_servers,
// forget_known_server or forget_login_site; args: the page's JSON object of arguments, null when
// there is none. The error is the rejection text.
relay::Expected<CommandCall, std::string> check_command(std::string_view name,
                                                        const boost::json::value* args);

// saved_server and forget_server call `done` before returning; probe_server and connect_server
// call it later, from a runtime thread.
void run_command(CommandEnv& env, CommandCall call, CommandDone done);

// check_command on the parsed args_json, then run_command, or `done` at once with the rejection.
void invoke_command(CommandEnv& env, std::string_view name, std::string_view args_json,
                    CommandDone done);

// The commands one by one, for the dispatch, the header bar's menu and the tests.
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
