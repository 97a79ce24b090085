/*
 * Answers a page's request for a new window by classifying the address against the opener's. Only
 * a relay destination yields a view; null makes WebKit open nothing, which is also the answer
 * after a browser launch. Either opening uses up the user action, so one click cannot give two.
 */
#include "src/new_windows.hpp"

#include <optional>
#include <string>

#include "src/app_window.hpp"
#include "src/navigation_policy.hpp"
#include "src/navigation_rules.hpp"

namespace qor::app {

GtkWidget* create_requested_window(AppWindow& from, WebKitNavigationAction* action) {
    const gchar* requested =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const gchar* opener = webkit_web_view_get_uri(from.view);
    const std::optional<RelayPage> relay = running_relay_page(from.shell.state);
    // A request without an address counts as an empty document: from a relay page it still gets a
    // window.
    switch (
        destination_of(requested ? requested : "", opener ? opener : "", relay ? relay->url : "")) {
        case Destination::relay: {
            if (!take_user_action(from.shell, action)) return nullptr;
            // The same web process and session as the opener, so the same cookies; and no command
            // bridge, which only the settings page has.
            g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
            // Both properties can be set only at construction, hence g_object_new. WebKit requires
            // the view returned for a request to be related to the opener.
            auto* view =
                WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", from.view,
                                             "user-content-manager", manager, nullptr));
            return GTK_WIDGET(create_app_window(from.shell, view).view);
        }
        case Destination::browser:
            // The address is not null here, since a null one is classified as relay or nowhere.
            open_in_browser_once(from, action, requested);
            return nullptr;
        case Destination::settings:
        case Destination::nowhere:
            return nullptr;
    }
    return nullptr;
}

void show_in_browser(GtkWindow* parent, const char* uri) {
    gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, nullptr);
}

}  // namespace qor::app
