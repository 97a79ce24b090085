/*
 * Runs the settings page's commands by name and answers through a callback, with JSON text or a
 * rejection text. invoke_command checks the name and the arguments, then either answers at once or
 * starts a coroutine on the runtime, whose result goes through finish to the callback. What the
 * commands share is the running relay in AppState, reached under its mutex, and the saved server
 * record. Connecting probes the server first, and replaces the relay and the record only once the
 * fingerprint matches.
 */
#include "src/commands.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "relay/fingerprint.hpp"
#include "relay/probe.hpp"
#include "relay/relay_server.hpp"
#include "relay/server_address.hpp"
#include "src/command_ops.hpp"

namespace qor::app {

using namespace qor::relay;

namespace asio = boost::asio;

namespace {

constexpr std::string_view INTERNAL_ERROR = "erreur interne : ";

// What a command task needs once it has left the caller: copies, except the state, which lives
// as long as the application.
struct TaskEnv {
    AppState& state;
    asio::any_io_executor executor;
    std::vector<asio::any_io_executor> relay_loops;  // every loop of the runtime
    ConfigDirFn config_dir;
    std::function<void()> open_settings;
    ConnectTimeouts timeouts;
    // Kept as a maker, not as a ready callback: making one silences the earlier relays' callbacks,
    // so connect_task calls it only once the fingerprint has matched.
    std::function<std::function<void()>()> cert_verdicts;
};

// The initialisers are positional: their order must follow the members of TaskEnv.
TaskEnv task_env(CommandEnv& env) {
    return TaskEnv{env.state,         env.runtime.executor(), env.runtime.executors(), env.config_dir,
                   env.open_settings, env.timeouts,           env.cert_verdicts};
}

// Each of these holds the lock for one read, take or replace only.
std::uint16_t running_port(AppState& state) {
    std::lock_guard lock(state.running_relay_mutex);
    // 0 stands for no running relay, and connect_task then keeps the port it already has.
    return state.running_relay ? state.running_relay->port() : 0;
}

// Empties the slot and hands the relay to the caller, who drops it after the lock is released, so
// stopping a relay never holds up other users of the mutex.
std::optional<RelayHandle> take_relay(AppState& state) {
    std::lock_guard lock(state.running_relay_mutex);
    return std::exchange(state.running_relay, std::nullopt);
}

// Returns the relay it displaced, if any, for the caller to drop outside the lock.
std::optional<RelayHandle> store_relay(AppState& state, RelayHandle relay) {
    std::lock_guard lock(state.running_relay_mutex);
    return std::exchange(state.running_relay, std::move(relay));
}

std::string saved_json(const Saved& s) {
    return "{\"address\":" + json_quote(s.address) + ",\"fingerprint\":" + json_quote(s.fingerprint) +
           ",\"port\":" + std::to_string(s.port) + "}";
}

// The parameters are taken by value because the coroutine outlives the call that made it;
// references would dangle at its first suspension.
asio::awaitable<CommandResult> probe_task(TaskEnv env, std::string address) {
    auto target = ServerAddress::parse(address);
    if (!target) co_return unexpected(std::move(target).error());
    auto presented = co_await probe_fingerprint(*target, env.timeouts);
    // A failed probe is a rejection here, while connect_task reports the same failure as a result
    // with status "error".
    if (!presented) co_return unexpected(presented.error().display());
    co_return "{\"address\":" + json_quote(target->url()) + ",\"fingerprint\":" + json_quote(*presented) +
        "}";
}

asio::awaitable<CommandResult> connect_task(TaskEnv env, std::string address, std::string fingerprint) {
    auto target = ServerAddress::parse(address);
    if (!target) co_return unexpected(std::move(target).error());

    // A fresh look at the server on every call, the automatic reconnection included.
    auto presented = co_await probe_fingerprint(*target, env.timeouts);
    if (!presented) co_return error_json(presented.error().display());
    // Both sides are normalised, so two spellings of one fingerprint count as equal. A mismatch
    // returns before anything has changed: the running relay and the saved record stay as they
    // were.
    if (normalize_fingerprint(*presented) != normalize_fingerprint(fingerprint))
        co_return cert_changed_json(*presented);

    // Keep the relay's origin: the saved port for this very address, the running relay's above it.
    const std::string canonical = target->url();
    std::uint16_t preferred = 0;
    if (auto saved = load_saved(env.config_dir); saved && saved->address == canonical)
        preferred = saved->port;
    // Must be read before take_relay empties the slot, or it would be 0. With 40100 saved for this
    // address and a relay running on 40200, 40200 is preferred; with neither, preferred stays 0.
    if (std::uint16_t port = running_port(env.state); port != 0) preferred = port;

    // The old relay falls silent and goes first, even if what follows fails.
    std::function<void()> on_cert_changed = env.cert_verdicts ? env.cert_verdicts() : nullptr;
    take_relay(env.state).reset();

    RelayCallbacks callbacks{env.open_settings, std::move(on_cert_changed)};
    RelayTuning tuning;
    tuning.timeouts = env.timeouts;
    auto started = start_relay(env.relay_loops, *target, fingerprint, preferred, std::move(callbacks), tuning);
    if (!started) co_return unexpected(std::move(started).error());
    RelayHandle relay = std::move(started).value();
    // Copied now, because the handle is moved into the shared state before the answer is built.
    std::string url = relay.url();

    // On failure the relay just started is dropped here, so nothing runs unreferenced.
    if (auto written = write_saved(env.config_dir, Saved{canonical, fingerprint, relay.port()}); !written)
        co_return unexpected(std::move(written).error());

    // A concurrent call may have stored its relay meanwhile: the last store wins, the other stops.
    store_relay(env.state, std::move(relay)).reset();
    co_return ready_json(url);
}

// Turns an exception from the task into a rejection, so that the page still gets an answer. The
// callback is called outside the try block: an exception of its own must not lead to a second
// answer.
asio::awaitable<void> finish(asio::awaitable<CommandResult> task, CommandDone done) {
    std::optional<CommandResult> result;
    try {
        result.emplace(co_await std::move(task));
    } catch (const std::exception& e) {
        result.emplace(unexpected(std::string(INTERNAL_ERROR) + e.what()));
    }
    done(std::move(*result));
}

// Each command on a strand of its own, so that its steps never run on two threads at once.
void spawn(const TaskEnv& env, asio::awaitable<CommandResult> task, CommandDone done) {
    asio::co_spawn(asio::make_strand(env.executor), finish(std::move(task), std::move(done)),
                   asio::detached);
}

// The string argument `name` of an object, or nothing.
std::optional<std::string> string_arg(const boost::json::object& args, std::string_view name) {
    // A value of another type counts as missing: {"address":5} gives nothing, while an empty
    // string is passed on.
    const auto* v = args.if_contains(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

}  // namespace

std::string ready_json(std::string_view url) {
    return "{\"status\":\"ready\",\"url\":" + json_quote(url) + "}";
}

// A result and not a rejection: the page tells the outcomes of connect_server apart by "status".
std::string cert_changed_json(std::string_view fingerprint) {
    return "{\"status\":\"cert_changed\",\"fingerprint\":" + json_quote(fingerprint) + "}";
}

std::string error_json(std::string_view message) {
    return "{\"status\":\"error\",\"message\":" + json_quote(message) + "}";
}

CommandResult saved_server(CommandEnv& env) {
    auto saved = load_saved(env.config_dir);
    return saved ? saved_json(*saved) : std::string("null");
}

void probe_server(CommandEnv& env, std::string address, CommandDone done) {
    TaskEnv t = task_env(env);
    spawn(t, probe_task(t, std::move(address)), std::move(done));
}

void connect_server(CommandEnv& env, std::string address, std::string fingerprint, CommandDone done) {
    TaskEnv t = task_env(env);
    spawn(t, connect_task(t, std::move(address), std::move(fingerprint)), std::move(done));
}

CommandResult forget_server(CommandEnv& env) {
    // The relay goes before the record, so it is stopped even when the removal fails.
    take_relay(env.state).reset();
    if (auto removed = remove_saved(env.config_dir); !removed) return unexpected(std::move(removed).error());
    return std::string("null");
}

void invoke_command(CommandEnv& env, std::string_view name, std::string_view args_json,
                    CommandDone done) {
    const bool known = name == "saved_server" || name == "probe_server" || name == "connect_server" ||
                       name == "forget_server";
    // Checked before the arguments, so an unknown name is reported as such even when its JSON is
    // malformed.
    if (!known) return done(unexpected(std::string(UNKNOWN_COMMAND) + std::string(name)));

    boost::json::error_code ec;
    const boost::json::value parsed = boost::json::parse(args_json, ec);
    // Applies to every command, also those that take no arguments: saved_server with "[]" is
    // rejected.
    if (ec || !parsed.is_object()) return done(unexpected(std::string(ARGS_NOT_OBJECT)));
    const boost::json::object& args = parsed.get_object();

    // On failure it has already answered through `done`, so the caller must simply return. It
    // holds `done` by reference and must not be used once `done` has been moved away.
    auto require = [&](std::string_view arg) -> std::optional<std::string> {
        auto value = string_arg(args, arg);
        if (!value) done(unexpected(std::string(ARG_INVALID) + std::string(arg)));
        return value;
    };

    if (name == "saved_server") return done(saved_server(env));
    if (name == "forget_server") return done(forget_server(env));
    if (name == "probe_server") {
        auto address = require("address");
        if (address) probe_server(env, std::move(*address), std::move(done));
        return;
    }
    // Only connect_server is left here; a name added to the list of known ones needs its own
    // branch above.
    auto address = require("address");
    if (!address) return;
    auto fingerprint = require("fingerprint");
    if (!fingerprint) return;
    connect_server(env, std::move(*address), std::move(*fingerprint), std::move(done));
}

}  // namespace qor::app
