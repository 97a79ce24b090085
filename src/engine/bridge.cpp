#include "src/engine/bridge.hpp"

#include <memory>
#include <utility>

#include <boost/json.hpp>

#include "src/desktop/main_loop.hpp"
#include "src/desktop/owned_handlers.hpp"
#include "src/engine/app_scheme.hpp"

namespace qor::app {

using namespace qor::relay;

namespace {

namespace json = boost::json;

// Our own rejections: a call from another page, a message that is not a call, a value the page
// could not be given.
constexpr std::string_view CALL_REFUSED = "appel refusé";
constexpr std::string_view CALL_INVALID = "appel de commande invalide";
constexpr std::string_view REPLY_INVALID = "réponse de commande invalide";

// Runs in the isolated world only: the one place that can reach the message handler.
constexpr const char* ISOLATED_SCRIPT = R"JS((() => {
"use strict";
const handler = window.webkit.messageHandlers.qor;
const answer = (id, reply) => document.dispatchEvent(
  new CustomEvent("qor-bridge-reply", {detail: JSON.stringify({id: id, reply: reply})}));
document.addEventListener("qor-bridge-call", (event) => {
  if (typeof event.detail !== "string") return;
  let id;
  try { id = JSON.parse(event.detail).id; } catch (e) { return; }
  handler.postMessage(event.detail).then(
    (reply) => answer(id, String(reply)),
    () => answer(id, JSON.stringify({ok: false, error: "commande indisponible"})));
});
})();)JS";

// Runs in the page's own world: the global object the settings page calls.
constexpr const char* PAGE_SCRIPT = R"JS((() => {
"use strict";
const pending = new Map();
let next = 0;
document.addEventListener("qor-bridge-reply", (event) => {
  let message, result;
  try { message = JSON.parse(event.detail); result = JSON.parse(message.reply); }
  catch (e) { return; }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if (result.ok) call.resolve(result.value); else call.reject(result.error);
});
const invoke = (name, args) => new Promise((resolve, reject) => {
  const id = ++next;
  pending.set(id, {resolve: resolve, reject: reject});
  document.dispatchEvent(new CustomEvent("qor-bridge-call", {detail: JSON.stringify(
    {id: id, name: String(name), args: args === undefined ? {} : args})}));
});
Object.defineProperty(window, "__QOR__", {value: Object.freeze({invoke: invoke})});
})();)JS";

struct Bridge {
    CommandInvoker invoker;
    WebKitWebView* view = nullptr;  // weak

    ~Bridge() {
        if (view) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
};

// The page's reply and its script context, referenced until the reply is sent or given up.
// Released on the main thread: by the idle source that sends it, or, for a command that never
// answers (its runtime stopped first), with the command's callback when the runtime goes.
struct ReplyTarget {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~ReplyTarget() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;
};

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    JSCContext* context = jsc_value_get_context(value);
    // Belt and braces: the handler exists only in our isolated world, but the sender must
    // also be one of our pages right now.
    const char* uri = bridge->view ? webkit_web_view_get_uri(bridge->view) : nullptr;
    if (!uri || !is_app_uri(uri)) {
        send_reply(reply, context, bridge_reply(unexpected(std::string(CALL_REFUSED))));
        return TRUE;
    }
    std::string message;
    if (jsc_value_is_string(value)) {
        g_autofree char* text = jsc_value_to_string(value);
        message = text;
    }
    auto call = parse_bridge_call(message);
    if (!call) {
        send_reply(reply, context, bridge_reply(unexpected(call.error())));
        return TRUE;
    }
    // Commands may answer from a runtime thread: the reply is sent on the main thread. The
    // callback hands its target over when it runs, so that only the main thread releases it.
    auto done = [target = std::make_shared<std::shared_ptr<ReplyTarget>>(
                     std::make_shared<ReplyTarget>(reply, context))](CommandResult result) {
        post_to_main_loop([target = std::move(*target), text = bridge_reply(result)] {
            send_reply(target->reply, target->context, text);
        });
    };
    bridge->invoker(call->name, call->args_json, std::move(done));
    return TRUE;
}

}  // namespace

Expected<BridgeCall, std::string> parse_bridge_call(std::string_view message) {
    boost::system::error_code ec;
    json::value parsed = json::parse(message, ec);
    if (ec || !parsed.is_object()) return unexpected(std::string(CALL_INVALID));
    const json::object& call = parsed.get_object();
    const json::value* name = call.if_contains("name");
    if (!name || !name->is_string()) return unexpected(std::string(CALL_INVALID));
    std::string_view command(name->get_string());
    const json::value* args = call.if_contains("args");
    if (auto checked = check_command(command, args); !checked)
        return unexpected(std::move(checked).error());
    return BridgeCall{std::string(command), json::serialize(*args)};
}

std::string bridge_reply(const CommandResult& result) {
    json::object reply;
    if (!result) {
        reply["ok"] = false;
        reply["error"] = result.error();
        return json::serialize(reply);
    }
    reply["ok"] = true;
    reply["value"] = *result;
    std::string text = json::serialize(reply);
    // JSON text is UTF-8: a value that is not (bytes passed on unchecked) is refused, not altered.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        json::object refused;
        refused["ok"] = false;
        refused["error"] = REPLY_INVALID;
        return json::serialize(refused);
    }
    return text;
}

WebKitUserContentManager* create_bridge_content_manager(CommandInvoker invoker) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The bridge lives as long as its message handler, which the manager keeps until it goes;
    // bind_bridge_view finds it through the manager's data (not owned there).
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, BRIDGE_HANDLER,
                                                                           BRIDGE_WORLD);
    Bridge* bridge =
        connect_owning(manager, "script-message-with-reply-received::qor", G_CALLBACK(on_message),
                       std::make_unique<Bridge>(Bridge{std::move(invoker)}));
    g_object_set_data(G_OBJECT(manager), "qor-bridge", bridge);

    const std::string allowed = std::string(APP_ORIGIN_PREFIX) + "*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    g_autoptr(WebKitUserScript) isolated = webkit_user_script_new_for_world(
        ISOLATED_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, allow_list, nullptr);
    g_autoptr(WebKitUserScript) page =
        webkit_user_script_new(PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, isolated);
    webkit_user_content_manager_add_script(manager, page);
    return manager;
}

void bind_bridge_view(WebKitUserContentManager* manager, WebKitWebView* view) {
    auto* bridge = static_cast<Bridge*>(g_object_get_data(G_OBJECT(manager), "qor-bridge"));
    if (!bridge) return;
    if (bridge->view) {
        g_object_remove_weak_pointer(G_OBJECT(bridge->view),
                                     reinterpret_cast<gpointer*>(&bridge->view));
    }
    bridge->view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&bridge->view));
}

}  // namespace qor::app
