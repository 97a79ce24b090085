#include "src/permissions.hpp"

#include <memory>
#include <optional>
#include <string>

#include "src/desktop_notifications.hpp"
#include "src/navigation_rules.hpp"

namespace qor::app {

namespace {

bool shows_relay_page(const AppState& state, WebKitWebView* view) {
    const std::optional<RelayPage> relay = running_relay_page(state);
    const gchar* uri = webkit_web_view_get_uri(view);
    return relay && uri && destination_of(uri, {}, relay->url) == Destination::relay;
}

std::string desktop_id_of(WebKitNotification* notification) {
    return "page-" + std::to_string(webkit_notification_get_id(notification));
}

void on_closed(WebKitNotification* notification, gpointer) {
    withdraw_desktop_notification(desktop_id_of(notification));
}

}  // namespace

bool decide_permission(const AppState& state, WebKitWebView* view,
                       WebKitPermissionRequest* request) {
    const bool asked_for_what_consoles_use = WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ||
                                             WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request);
    if (asked_for_what_consoles_use && shows_relay_page(state, view))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return true;
}

bool show_page_notification(WebKitWebView* view, WebKitNotification* notification) {
    if (!g_application_get_default()) return false;
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!gtk_widget_is_toplevel(window)) return false;
    const gchar* title = webkit_notification_get_title(notification);
    const gchar* body = webkit_notification_get_body(notification);
    // The page hears of the click as from the engine's own notifications, if it is still there.
    auto page = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(page.get(), notification);
    notify_desktop(window, desktop_id_of(notification), title ? title : "", body ? body : "",
                   [page] {
                       g_autoptr(GObject) alive = G_OBJECT(g_weak_ref_get(page.get()));
                       if (alive) webkit_notification_clicked(WEBKIT_NOTIFICATION(alive));
                   });
    g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
    return true;
}

}  // namespace qor::app
