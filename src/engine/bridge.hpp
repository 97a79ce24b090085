#pragma once
// The command bridge between the embedded settings page and the application's commands.
//
// The reply-capable message handler lives in an isolated script world that only our own pages
// get (a script injected into the top frame of qor://app/ pages only); the page's own script
// reaches it through window.__QOR__.invoke(name, args), which talks to the isolated world over
// DOM events. Pages from any other origin, the bastion's included, get neither the handler nor
// the global object, and the native side checks the page address and every argument again.

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "relay/values/expected.hpp"
#include "src/core/commands.hpp"

namespace qor::app {

inline constexpr const char* BRIDGE_WORLD = "qor-bridge";
inline constexpr const char* BRIDGE_HANDLER = "qor";

// Runs a validated command; `done` may be called on any thread, once.
using CommandInvoker =
    std::function<void(const std::string& name, const std::string& args_json, CommandDone done)>;

struct BridgeCall {
    std::string name;
    std::string args_json;  // compact JSON object
};

// Parses the page's message ({"name": ..., "args": {...}}) and checks the call as the commands
// do (check_command). The error is the rejection text the page receives.
relay::Expected<BridgeCall, std::string> parse_bridge_call(std::string_view message);

// The JSON text the isolated world hands back to the page for one result: {"ok":true,"value":…}
// or {"ok":false,"error":…}.
std::string bridge_reply(const CommandResult& result);

// Creates the view's content manager with the bridge installed; the invoker lives as long as
// the manager. Main thread only.
WebKitUserContentManager* create_bridge_content_manager(CommandInvoker invoker);

// Attaches the view whose address the bridge checks before running a command.
void bind_bridge_view(WebKitUserContentManager* manager, WebKitWebView* view);

}  // namespace qor::app
