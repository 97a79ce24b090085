#include "src/permissions.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "src/desktop_notifications.hpp"
#include "src/navigation_rules.hpp"
#include "src/page_notifications.hpp"

namespace qor::app {

namespace {

std::string desktop_id_of(WebKitNotification* notification) {
    return "page-" + std::to_string(webkit_notification_get_id(notification));
}

void on_closed(WebKitNotification* notification, gpointer) {
    withdraw_desktop_notification(desktop_id_of(notification));
}

// The count of a server's notifications held back, sent a second after the first of them and
// replaced by each later count, so that a page that asks without end sends the desktop one
// notification a second at most.
struct HeldBack {
    Shell* shell;
    std::string server;
    GtkWidget* window;  // weak: null once it is destroyed
};

gboolean send_held_back(gpointer data) {
    auto* held = static_cast<HeldBack*>(data);
    NotificationBudget& budget = held->shell->notification_budgets[held->server];
    budget.count_source = 0;
    if (held->window && budget.held_back() > 0)
        notify_desktop(held->window, "held-back " + held->server,
                       held_back_text(budget.held_back(), held->server), {});
    return G_SOURCE_REMOVE;
}

void free_held_back(gpointer data) {
    auto* held = static_cast<HeldBack*>(data);
    if (held->window)
        g_object_remove_weak_pointer(G_OBJECT(held->window),
                                     reinterpret_cast<gpointer*>(&held->window));
    delete held;
}

void count_held_back(Shell& shell, const std::string& server, GtkWidget* window) {
    NotificationBudget& budget = shell.notification_budgets[server];
    if (budget.count_source != 0) return;
    auto* held = new HeldBack{&shell, server, window};
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&held->window));
    budget.count_source =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 1, send_held_back, held, free_held_back);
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

bool show_page_notification(Shell& shell, WebKitWebView* view, WebKitNotification* notification) {
    if (!g_application_get_default()) return false;
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!gtk_widget_is_toplevel(window)) return false;
    // Only a server's pages are allowed to (decide_permission).
    const std::string* server = shell.contexts.server_of(webkit_web_view_get_context(view));
    if (!server) return true;
    if (!shell.notification_budgets[*server].take(std::chrono::steady_clock::now())) {
        count_held_back(shell, *server, window);
        return true;
    }
    const gchar* title = webkit_notification_get_title(notification);
    const gchar* body = webkit_notification_get_body(notification);
    const PageNotice notice = page_notice(*server, title ? title : "", body ? body : "");
    // The page hears of the click as from the engine's own notifications, if it is still there.
    auto page = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(page.get(), notification);
    notify_desktop(window, desktop_id_of(notification), notice.summary, notice.body, [page] {
        g_autoptr(GObject) alive = G_OBJECT(g_weak_ref_get(page.get()));
        if (alive) webkit_notification_clicked(WEBKIT_NOTIFICATION(alive));
    });
    g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
    return true;
}

}  // namespace qor::app
