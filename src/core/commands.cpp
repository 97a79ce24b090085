#include "src/core/commands.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "relay/server/relay_server.hpp"
#include "relay/tls/asio_wording.hpp"
#include "relay/tls/fingerprint.hpp"
#include "relay/tls/probe.hpp"
#include "relay/values/server_address.hpp"
#include "src/core/known_servers.hpp"
#include "src/core/relay_ports.hpp"

namespace qor::app {

using namespace qor::relay;

namespace asio = boost::asio;
namespace json = boost::json;

// A command of the page: its name, the string arguments it takes (each at its place in
// CommandArgs) and how it runs them.
struct CommandSpec {
    std::string_view name;
    std::array<std::string_view, std::tuple_size_v<CommandArgs>> arguments;  // empty entries unused
    void (*run)(CommandEnv& env, CommandArgs arguments, CommandDone done);
};

namespace {

void run_saved(CommandEnv& env, CommandArgs, CommandDone done) {
    done(saved_server(env));
}
void run_probe(CommandEnv& env, CommandArgs a, CommandDone done) {
    probe_server(env, std::move(a[0]), std::move(done));
}
void run_connect(CommandEnv& env, CommandArgs a, CommandDone done) {
    connect_server(env, std::move(a[0]), std::move(a[1]), std::move(done));
}
void run_forget(CommandEnv& env, CommandArgs, CommandDone done) {
    done(forget_server(env));
}
void run_known(CommandEnv& env, CommandArgs, CommandDone done) {
    done(known_servers(env));
}
void run_forget_known(CommandEnv& env, CommandArgs a, CommandDone done) {
    done(forget_known_server(env, a[0]));
}
void run_forget_login_site(CommandEnv& env, CommandArgs a, CommandDone done) {
    done(forget_login_site(env, a[0], a[1]));
}

// The one description of the commands and their arguments, read by the checks (the bridge's
// included) and by the dispatch.
constexpr CommandSpec COMMANDS[] = {
    {"saved_server", {}, run_saved},
    {"probe_server", {"address"}, run_probe},
    {"connect_server", {"address", "fingerprint"}, run_connect},
    {"forget_server", {}, run_forget},
    {"known_servers", {}, run_known},
    {"forget_known_server", {"address"}, run_forget_known},
    {"forget_login_site", {"address", "site"}, run_forget_login_site},
};

constexpr std::string_view INTERNAL_ERROR = "erreur interne : ";

// Resumes once the windows have let go of every server but `server` (CommandEnv), on the task's
// loop.
asio::awaitable<void> leave_other_servers(const CommandEnv& env, const std::string& server) {
    if (!env.leave_other_servers) co_return;
    auto initiate = [&env, &server](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        env.leave_other_servers(server, [resume, loop = env.runtime.executor()] {
            asio::post(loop, std::move(*resume));
        });
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        std::move(initiate), asio::use_awaitable);
    co_await std::move(waiting);
}

// Resumes once the server's web data holds the relay's secret (CommandEnv), on the task's loop.
asio::awaitable<void> admit_windows(const CommandEnv& env, const std::string& server,
                                    const std::string& secret) {
    if (!env.admit_windows) co_return;
    auto initiate = [&env, &server, &secret](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        env.admit_windows(server, secret, [resume, loop = env.runtime.executor()] {
            asio::post(loop, std::move(*resume));
        });
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        std::move(initiate), asio::use_awaitable);
    co_await std::move(waiting);
}

// The running relay's port when it serves `server`, else 0.
std::uint16_t running_port_for(const AppState& state, const std::string& server) {
    return state.running_relay.read([&server](const auto& relay) {
        return relay && relay->state().target.url() == server ? relay->port() : std::uint16_t{0};
    });
}

json::value saved_json(const Saved& s) {
    return json::object{{"address", s.address}, {"fingerprint", s.fingerprint}, {"port", s.port}};
}

json::value date_json(const std::string& date) {
    return date.empty() ? json::value(nullptr) : json::value(date);
}

json::value known_json(const KnownServer& s) {
    json::array history;
    for (const PinChange& change : s.pin_history)
        history.push_back(json::object{{"old", change.old_fingerprint},
                                       {"new", change.new_fingerprint},
                                       {"date", date_json(change.date)}});
    json::array sites;
    for (const std::string& site : s.login_origins) sites.push_back(json::value(site));
    return json::object{{"address", s.address},
                        {"fingerprint", s.fingerprint},
                        {"first_trusted", date_json(s.first_trusted)},
                        {"last_used", date_json(s.last_used)},
                        {"port", s.port},
                        {"pin_history", std::move(history)},
                        {"login_origins", std::move(sites)}};
}

// The port the new relay asks for: the running relay's when it serves this server, the one this
// server had last, then the two derived from its address that no other known server has; the
// first of them that is free now, else any. Called once the old relay is gone.
std::uint16_t preferred_port(const std::vector<KnownServer>& known, const std::string& server,
                             std::uint16_t running) {
    std::vector<std::uint16_t> own{running}, others;
    for (const KnownServer& k : known) (k.address == server ? own : others).push_back(k.port);
    const auto candidates =
        relay_port_candidates(own, derived_ports(server, ephemeral_ports()), others);
    return first_free_port(candidates, loopback_port_free);
}

// Whatever the windows and the list keep of each server goes, its relay already stopped.
void forget_all_of(CommandEnv& env, const std::vector<std::string>& servers,
                   std::optional<std::string>& first_error) {
    for (const std::string& server : servers) {
        if (env.forget_web_data) env.forget_web_data(server);
        if (auto forgotten = forget_known(env.config_dir, server); !forgotten && !first_error)
            first_error = std::move(forgotten).error();
    }
}

json::value probed_json(std::string_view address, std::string_view fingerprint) {
    return json::object{{"address", address}, {"fingerprint", fingerprint}};
}

asio::awaitable<CommandResult> probe_task(CommandEnv env, std::string address) {
    auto target = ServerAddress::parse(address);
    if (!target) co_return unexpected(std::move(target).error());
    auto presented = co_await probe_fingerprint(*target, env.timeouts);
    if (!presented) co_return unexpected(presented.error().display());
    co_return probed_json(target->url(), *presented);
}

asio::awaitable<CommandResult> connect_task(CommandEnv env, std::string address,
                                            std::string fingerprint) {
    auto target = ServerAddress::parse(address);
    if (!target) co_return unexpected(std::move(target).error());

    // A fresh look at the server on every call, the automatic reconnection included.
    auto presented = co_await probe_fingerprint(*target, env.timeouts);
    if (!presented) co_return error_json(presented.error().display());
    if (normalize_fingerprint(*presented) != normalize_fingerprint(fingerprint))
        co_return cert_changed_json(*presented);

    // Keep the relay's origin for this very address: the running relay's port when it serves it,
    // else the port the address had. Another server gets an origin of its own.
    const std::string canonical = target->url();
    const std::vector<KnownServer> known = load_known(env.config_dir);
    const std::uint16_t running = running_port_for(env.state, canonical);

    // The old relay falls silent and goes first, even if what follows fails. Another server's
    // windows go before: the new relay may listen where they send their requests.
    RelayCallbacks callbacks =
        env.new_relay_callbacks ? env.new_relay_callbacks() : RelayCallbacks{};
    co_await leave_other_servers(env, canonical);
    env.state.running_relay.set(std::nullopt);
    const std::uint16_t preferred = preferred_port(known, canonical, running);

    RelayTuning tuning;
    tuning.timeouts = env.timeouts;
    auto started = start_relay(env.runtime.executors(), *target, fingerprint, preferred,
                               std::move(callbacks), tuning);
    if (!started) co_return unexpected(std::move(started).error());
    RelayHandle relay = std::move(started).value();
    std::string url = relay.url();
    // The server's pages, the windows still open among them, pass from now on with this relay's
    // secret alone.
    const std::string secret = relay.state().secret;
    co_await admit_windows(env, canonical, secret);

    // On failure the relay just started is dropped here, so nothing runs unreferenced. The list
    // first: its record compares the pin with the one server.json still has.
    const std::string now = utc_time_text(std::chrono::system_clock::now());
    if (auto noted = note_connection(env.config_dir, canonical, fingerprint, relay.port(), now);
        !noted)
        co_return unexpected(std::move(noted).error());
    if (auto written = write_saved(env.config_dir, Saved{canonical, fingerprint, relay.port()});
        !written)
        co_return unexpected(std::move(written).error());

    // A concurrent call may have stored its relay meanwhile: the last store wins, the other stops.
    env.state.running_relay.set(std::move(relay));
    co_return ready_json(url);
}

asio::awaitable<void> finish(asio::awaitable<CommandResult> task, CommandDone done) {
    std::optional<CommandResult> result;
    try {
        result.emplace(co_await std::move(task));
    } catch (const std::exception& e) {
        result.emplace(unexpected(std::string(INTERNAL_ERROR) + e.what()));
    }
    done(std::move(*result));
}

// Every command runs on the runtime's first loop, one thread: the steps of two commands may
// interleave at their awaits, never run at once. A task holds a copy of the environment: the
// state and the runtime it refers to live as long as the application.
void spawn(CommandEnv& env, asio::awaitable<CommandResult> task, CommandDone done) {
    asio::co_spawn(env.runtime.executor(), finish(std::move(task), std::move(done)), spawned_end);
}

}  // namespace

json::value ready_json(std::string_view url) {
    return json::object{{"status", "ready"}, {"url", url}};
}

json::value cert_changed_json(std::string_view fingerprint) {
    return json::object{{"status", "cert_changed"}, {"fingerprint", fingerprint}};
}

json::value error_json(std::string_view message) {
    return json::object{{"status", "error"}, {"message", message}};
}

CommandResult saved_server(CommandEnv& env) {
    auto saved = load_saved(env.config_dir);
    return saved ? saved_json(*saved) : json::value(nullptr);
}

void probe_server(CommandEnv& env, std::string address, CommandDone done) {
    spawn(env, probe_task(env, std::move(address)), std::move(done));
}

void connect_server(CommandEnv& env, std::string address, std::string fingerprint,
                    CommandDone done) {
    spawn(env, connect_task(env, std::move(address), std::move(fingerprint)), std::move(done));
}

CommandResult forget_server(CommandEnv& env) {
    std::vector<std::string> servers;
    if (auto relay = env.state.running_relay.exchange(std::nullopt))
        servers.push_back(relay->state().target.url());
    // Whether or not the file can be removed, nothing the windows and the list keep of the server
    // stays.
    if (auto saved = load_saved(env.config_dir);
        saved && std::find(servers.begin(), servers.end(), saved->address) == servers.end())
        servers.push_back(saved->address);
    std::optional<std::string> first_error;
    forget_all_of(env, servers, first_error);
    if (auto removed = remove_saved(env.config_dir); !removed)
        return unexpected(std::move(removed).error());
    if (first_error) return unexpected(std::move(*first_error));
    return json::value(nullptr);
}

CommandResult known_servers(CommandEnv& env) {
    std::vector<KnownServer> known = load_known(env.config_dir);
    const std::optional<Saved> saved = load_saved(env.config_dir);
    order_known(known, saved ? &saved->address : nullptr);
    json::array list;
    for (const KnownServer& server : known) list.push_back(known_json(server));
    return json::value(std::move(list));
}

CommandResult forget_known_server(CommandEnv& env, const std::string& address) {
    // Its relay, if it runs, goes first; another server's keeps running.
    env.state.running_relay.take_if([&address](const auto& running) {
        return running && running->state().target.url() == address;
    });
    std::optional<std::string> first_error;
    forget_all_of(env, {address}, first_error);
    // The server reconnected to at start: server.json goes as forget_server removes it.
    if (auto saved = load_saved(env.config_dir); saved && saved->address == address) {
        if (auto removed = remove_saved(env.config_dir); !removed)
            return unexpected(std::move(removed).error());
    }
    if (first_error) return unexpected(std::move(*first_error));
    return json::value(nullptr);
}

CommandResult forget_login_site(CommandEnv& env, const std::string& address,
                                const std::string& site) {
    if (auto forgotten = remove_login_site(env.config_dir, address, site); !forgotten)
        return unexpected(std::move(forgotten).error());
    if (env.login_sites_changed) env.login_sites_changed(address);
    return json::value(nullptr);
}

Expected<CommandCall, std::string> check_command(std::string_view name, const json::value* args) {
    const auto* command = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                       [name](const CommandSpec& c) { return c.name == name; });
    if (command == std::end(COMMANDS))
        return unexpected(std::string(UNKNOWN_COMMAND) + std::string(name));
    if (args == nullptr || !args->is_object()) return unexpected(std::string(ARGS_NOT_OBJECT));
    CommandCall call{command, {}};
    for (std::size_t i = 0; i < command->arguments.size(); ++i) {
        const std::string_view arg = command->arguments[i];
        if (arg.empty()) continue;
        const json::value* value = args->get_object().if_contains(arg);
        if (value == nullptr || !value->is_string())
            return unexpected(std::string(ARG_INVALID) + std::string(arg));
        call.arguments[i] = std::string(value->get_string());
    }
    return call;
}

void run_command(CommandEnv& env, CommandCall call, CommandDone done) {
    call.command->run(env, std::move(call.arguments), std::move(done));
}

void invoke_command(CommandEnv& env, std::string_view name, std::string_view args_json,
                    CommandDone done) {
    json::error_code ec;
    const json::value args = json::parse(args_json, ec);
    auto call = check_command(name, ec ? nullptr : &args);
    if (!call) return done(unexpected(std::move(call).error()));
    run_command(env, std::move(*call), std::move(done));
}

}  // namespace qor::app
