#include "src/new_windows.hpp"

#include <optional>
#include <string>

#include "src/app_window.hpp"
#include "src/navigation_policy.hpp"

namespace qor::app {

namespace {

gboolean close_now(gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(window));
    return G_SOURCE_REMOVE;
}

// From the main loop: the window's view decides from its own handler, which it may not outlive.
void close_soon(AppWindow& w) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, close_now, g_object_ref(w.window), g_object_unref);
}

}  // namespace

GtkWidget* create_requested_window(AppWindow& from, WebKitNavigationAction* action) {
    const gchar* requested =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const gchar* opener = webkit_web_view_get_uri(from.view);
    const std::optional<RelayPage> relay = running_relay_page(from.shell.state);
    switch (
        destination_of(requested ? requested : "", opener ? opener : "", relay ? relay->url : "")) {
        case Destination::relay: {
            if (!take_user_action(from.shell, action)) return nullptr;
            // The same web process and session as the opener, so the same cookies; and no command
            // bridge, which only the settings page has.
            g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
            auto* view =
                WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", from.view,
                                             "user-content-manager", manager, nullptr));
            AppWindow& window = create_app_window(from.shell, view);
            window.undecided = is_empty_document(requested ? requested : "");
            return GTK_WIDGET(window.view);
        }
        case Destination::browser:
            open_in_browser_once(from, action, requested);
            return nullptr;
        case Destination::settings:
        case Destination::nowhere:
            return nullptr;
    }
    return nullptr;
}

bool decide_first_navigation(AppWindow& w, Destination destination, const char* requested) {
    w.undecided = false;
    if (destination == Destination::relay) {
        if (w.ready_to_show) show_app_window(w);
        return true;
    }
    // The user's action that opened the window was taken for it: it goes with the window.
    if (destination == Destination::browser && w.shell.open_in_browser)
        w.shell.open_in_browser(GTK_WINDOW(w.shell.window), requested);
    close_soon(w);
    return false;
}

void show_in_browser(GtkWindow* parent, const char* uri) {
    gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, nullptr);
}

}  // namespace qor::app
