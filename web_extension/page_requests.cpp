// The web process extension of a server's web context: a request of its pages to the pinned
// server's own origin, or to the relay's host and port over TLS, is sent to the relay instead, its
// method, headers and body kept; with no relay to go to, a request to the server's origin is
// cancelled. The window's own navigation to another https origin that is none of the server's
// login sites is stopped before it connects, and the window told (it asks the user); a frame's is
// stopped too, but in a login site's page. The web context tells it the route when the process
// starts and again whenever the relay or the login sites change (src/engine/page_requests.hpp).
// Runs in the web process, on its main thread.

#include <cstdint>
#include <string>
#include <vector>

#include <webkit2/webkit-web-extension.h>

#include "relay/values/login_sites.hpp"
#include "relay/values/server_address.hpp"
#include "relay/values/server_origin.hpp"

namespace {

// The route now: the server the context is for, the relay's port (0: none) and the server's login
// sites. The web process's main thread only, where both the messages and the requests come.
qor::relay::ServerAddress server;
std::uint16_t relay_port = 0;
std::vector<qor::relay::LoginSite> login_sites;

// Where the extension reads the pages, out of their scripts' reach. Made at the start.
WebKitScriptWorld* world = nullptr;

// The page's main frame, which the world's window of every new document names (a weak reference,
// held by the page).
constexpr const char* MAIN_FRAME = "qor-main-frame";

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    auto* main = new GWeakRef;
    g_weak_ref_init(main, frame);
    g_object_set_data_full(G_OBJECT(page), MAIN_FRAME, main, [](gpointer p) {
        g_weak_ref_clear(static_cast<GWeakRef*>(p));
        delete static_cast<GWeakRef*>(p);
    });
}

// The JavaScript of the page's main frame in the extension's world; null when it has no document.
JSCContext* main_frame_js(WebKitWebPage* page) {
    auto* main = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), MAIN_FRAME));
    g_autoptr(GObject) frame = main ? G_OBJECT(g_weak_ref_get(main)) : nullptr;
    return frame ? webkit_frame_get_js_context_for_script_world(WEBKIT_FRAME(frame), world)
                 : nullptr;
}

// "(sqqas)": the server's host and port, the relay's port and the login sites as written.
void take_route(GVariant* route) {
    if (!route || !g_variant_is_of_type(route, G_VARIANT_TYPE("(sqqas)"))) return;
    const gchar* host = nullptr;
    guint16 port = 0;
    guint16 relay = 0;
    g_autoptr(GVariantIter) sites = nullptr;
    g_variant_get(route, "(&sqqas)", &host, &port, &relay, &sites);
    server = {host, port};
    relay_port = relay;
    login_sites.clear();
    const gchar* site = nullptr;
    while (g_variant_iter_next(sites, "&s", &site))
        if (auto parsed = qor::relay::parse_login_site(site)) login_sites.push_back(*parsed);
}

// The document the window shows, not the one it may be loading.
bool shown_in_login_site(WebKitWebPage* page) {
    g_autoptr(JSCContext) js = main_frame_js(page);
    g_autoptr(JSCValue) url = js ? jsc_context_evaluate(js, "document.URL", -1) : nullptr;
    g_autofree gchar* text = url ? jsc_value_to_string(url) : nullptr;
    return text && qor::relay::of_login_site(text, login_sites);
}

const char* field(WebKitURIRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected, gpointer) {
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (!uri || server.host.empty()) return FALSE;
    bool refused = false;
    if (const auto at = qor::relay::page_request_at_relay(uri, server, relay_port, refused)) {
        webkit_uri_request_set_uri(request, at->c_str());
        return FALSE;
    }
    if (refused) return TRUE;
    switch (qor::relay::site_request(uri, field(request, "Sec-Fetch-Mode"),
                                     field(request, "Sec-Fetch-Dest"), login_sites,
                                     [page] { return shown_in_login_site(page); })) {
        case qor::relay::SiteRequest::pass:
            return FALSE;
        case qor::relay::SiteRequest::ask:
            webkit_web_page_send_message_to_view(
                page,
                webkit_user_message_new(
                    "login-site-asked",
                    g_variant_new("(ssb)", uri, webkit_uri_request_get_http_method(request),
                                  redirected != nullptr)),
                nullptr, nullptr, nullptr);
            // A redirect's is cancelled; any other goes where the window refuses the answer, as
            // a cancelled one would leave the window on an empty document when the engine
            // started a page process for it (src/engine/webkit_quirks.hpp: stop_navigations_in).
            if (redirected) return TRUE;
            webkit_uri_request_set_uri(request,
                                       std::string(qor::relay::STOPPED_NAVIGATION).c_str());
            return FALSE;
        case qor::relay::SiteRequest::refuse_frame:
            webkit_web_page_send_message_to_view(
                page, webkit_user_message_new("frame-refused", g_variant_new_string(uri)), nullptr,
                nullptr, nullptr);
            return TRUE;
    }
    return TRUE;
}

// The form of the main frame's document that posts to `uri`, if it is the only one, is sent again:
// its fields as they are now, without the events a user's submission has.
constexpr const char* SEND_FORM_AGAIN = R"JS((uri) => {
  const forms = [...document.forms].filter((f) => f.method === "post" && f.action === uri);
  if (forms.length !== 1) return false;
  HTMLFormElement.prototype.submit.call(forms[0]);
  return true;
})JS";

void send_form_again(WebKitWebPage* page, const gchar* uri) {
    g_autoptr(JSCContext) js = main_frame_js(page);
    if (!js) return;
    g_autoptr(JSCValue) send = jsc_context_evaluate(js, SEND_FORM_AGAIN, -1);
    if (!send || !jsc_value_is_function(send)) return;
    g_autoptr(JSCValue) sent = jsc_value_function_call(send, G_TYPE_STRING, uri, G_TYPE_NONE);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "send-form-again") != 0) return FALSE;
    GVariant* uri = webkit_user_message_get_parameters(message);
    if (uri && g_variant_is_of_type(uri, G_VARIANT_TYPE_STRING))
        send_form_again(page, g_variant_get_string(uri, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "route") != 0) return FALSE;
    take_route(webkit_user_message_get_parameters(message));
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* route) {
    world = webkit_script_world_new();
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    take_route(route);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
}
