// The web process extension of a server's web context: a request of its pages to the pinned
// server's own origin, or to the relay's host and port over TLS, is sent to the relay instead, its
// method, headers and body kept; with no relay to go to, a request to the server's origin is
// cancelled. The web context tells it the route when the process starts and again whenever the
// relay changes (src/page_requests.hpp). Runs in the web process, on its main thread.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>

#include "relay/values/server_address.hpp"
#include "relay/values/server_origin.hpp"

namespace {

// The route now: the server the context is for and the relay's port (0: none). The web process's
// main thread only, where both the messages and the requests come.
qor::relay::ServerAddress server;
std::uint16_t relay_port = 0;

// "(sqq)": the server's host and port, and the relay's port.
void take_route(GVariant* route) {
    if (!route || !g_variant_is_of_type(route, G_VARIANT_TYPE("(sqq)"))) return;
    const gchar* host = nullptr;
    guint16 port = 0;
    guint16 relay = 0;
    g_variant_get(route, "(&sqq)", &host, &port, &relay);
    server = {host, port};
    relay_port = relay;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (!uri || server.host.empty()) return FALSE;
    bool refused = false;
    if (const auto at = qor::relay::page_request_at_relay(uri, server, relay_port, refused))
        webkit_uri_request_set_uri(request, at->c_str());
    return refused;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "route") != 0) return FALSE;
    take_route(webkit_user_message_get_parameters(message));
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* route) {
    take_route(route);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
}
