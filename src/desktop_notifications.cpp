/*
 * Sends and withdraws desktop notifications through the default GApplication, and brings the right
 * window forward when one is clicked. notify_desktop puts a number on the window and sends the
 * same number as the target of an application action; on_present later looks for the open window
 * that bears it. Each send or withdrawal first goes through sending_application, which adds that
 * action when it is missing. Without a usable application, both do nothing.
 */
#include "src/desktop_notifications.hpp"

#include <gio/gio.h>

namespace qor::app {

namespace {

constexpr const char* PRESENT_ACTION = "present-window";
constexpr const char* WINDOW_KEY = "qor-notification-window";

// The number a notification names its window by: the window system's own is not one a
// notification server can carry back once the window is gone.
guint32 window_number(GtkWidget* window) {
    static guint32 last = 0;
    // Missing data reads as 0, so 0 means "no number yet" and numbering starts at 1. Kept on the
    // window itself, the number is the same for all its notifications and goes when the window
    // does.
    auto number = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), WINDOW_KEY));
    if (number == 0) {
        number = ++last;
        g_object_set_data(G_OBJECT(window), WINDOW_KEY, GUINT_TO_POINTER(number));
    }
    return number;
}

void on_present(GSimpleAction*, GVariant* parameter, gpointer) {
    const guint32 number = g_variant_get_uint32(parameter);
    // Frees the list, not the windows, which it does not own. If the window has closed since, no
    // number matches and the click does nothing.
    g_autoptr(GList) windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w->data), WINDOW_KEY)) == number) {
            gtk_window_present(GTK_WINDOW(w->data));
            return;
        }
    }
}

// The application, once it can send: registered, primary, on a session bus.
GApplication* sending_application() {
    GApplication* app = g_application_get_default();
    // A remote instance is refused because the action must live in the process that owns the
    // windows.
    if (!app || !g_application_get_is_registered(app) || g_application_get_is_remote(app) ||
        !g_application_get_dbus_connection(app))
        return nullptr;
    // The lookup keeps repeated calls from replacing the action. The map holds its own reference,
    // so the local one can go.
    if (!g_action_map_lookup_action(G_ACTION_MAP(app), PRESENT_ACTION)) {
        g_autoptr(GSimpleAction) action =
            g_simple_action_new(PRESENT_ACTION, G_VARIANT_TYPE_UINT32);
        g_signal_connect(action, "activate", G_CALLBACK(on_present), nullptr);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    }
    return app;
}

}  // namespace

void notify_desktop(GtkWidget* window, const std::string& id, const std::string& title,
                    const std::string& body) {
    GApplication* app = sending_application();
    if (!app) return;
    g_autoptr(GNotification) notification = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(notification, body.c_str());
    // GNotification accepts only application actions, named with the "app." prefix; the action map
    // holds the bare name.
    g_autofree gchar* action = g_strconcat("app.", PRESENT_ACTION, nullptr);
    g_notification_set_default_action_and_target_value(notification, action,
                                                       g_variant_new_uint32(window_number(window)));
    // A notification sent under an id already in use replaces the earlier one.
    g_application_send_notification(app, id.c_str(), notification);
}

void withdraw_desktop_notification(const std::string& id) {
    if (GApplication* app = sending_application())
        g_application_withdraw_notification(app, id.c_str());
}

void notify_unless_active(GtkWidget* window, const std::string& id, const std::string& message) {
    // The message becomes the title, and the empty body is left unset.
    if (!gtk_window_is_active(GTK_WINDOW(window))) notify_desktop(window, id, message, {});
}

}  // namespace qor::app
