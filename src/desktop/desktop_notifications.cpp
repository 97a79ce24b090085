/*
 * Sends desktop notifications through the default GApplication and routes their activation back to
 * a window and a callback. A notification carries just its id, as the target of one application
 * action, while the window's number and the callback wait in a process-wide map under that id.
 * Activation takes the entry out of the map, so an id already activated or withdrawn does nothing.
 * The map and the window counter have no lock.
 */
#include "src/desktop/desktop_notifications.hpp"

#include <map>

#include <gio/gio.h>

namespace qor::app {

namespace {

constexpr const char* ACTIVATE_ACTION = "notification-activated";
constexpr const char* WINDOW_KEY = "qor-notification-window";

// The number a notification names its window by: the window system's own is not one a
// notification server can carry back once the window is gone.
guint32 window_number(GtkWidget* window) {
    static guint32 last = 0;
    auto number = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), WINDOW_KEY));
    // Missing object data reads as null, hence 0, so numbering starts at 1 and 0 means the window
    // has none yet.
    if (number == 0) {
        number = ++last;
        g_object_set_data(G_OBJECT(window), WINDOW_KEY, GUINT_TO_POINTER(number));
    }
    return number;
}

// What activating a notification still shown does, by its id.
struct Sent {
    // A number rather than a pointer: once the window is gone, present_window finds no match and
    // does nothing.
    guint32 window;
    std::function<void()> activated;
};
std::map<std::string, Sent>& sent() {
    static std::map<std::string, Sent> notifications;
    return notifications;
}

void present_window(guint32 number) {
    g_autoptr(GList) windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w->data), WINDOW_KEY)) == number) {
            gtk_window_present(GTK_WINDOW(w->data));
            return;
        }
    }
}

void on_activated(GSimpleAction*, GVariant* parameter, gpointer) {
    auto it = sent().find(g_variant_get_string(parameter, nullptr));
    if (it == sent().end()) return;
    // Moved out and erased before the callback runs, because the callback may send or withdraw
    // this same id, which would replace or destroy the function while it executes.
    Sent notification = std::move(it->second);
    sent().erase(it);
    present_window(notification.window);
    if (notification.activated) notification.activated();
}

// The application, once it can send: registered, primary, on a session bus.
GApplication* sending_application() {
    GApplication* app = g_application_get_default();
    if (!app || !g_application_get_is_registered(app) || g_application_get_is_remote(app) ||
        !g_application_get_dbus_connection(app))
        return nullptr;
    // The action is added on first use and found afterwards, so the handler is connected once.
    if (!g_action_map_lookup_action(G_ACTION_MAP(app), ACTIVATE_ACTION)) {
        g_autoptr(GSimpleAction) action =
            g_simple_action_new(ACTIVATE_ACTION, G_VARIANT_TYPE_STRING);
        g_signal_connect(action, "activate", G_CALLBACK(on_activated), nullptr);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    }
    return app;
}

}  // namespace

void notify_desktop(GtkWidget* window, const std::string& id, const std::string& title,
                    const std::string& body, std::function<void()> activated) {
    GApplication* app = sending_application();
    if (!app) return;
    g_autoptr(GNotification) notification = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(notification, body.c_str());
    // GNotification wants the "app." prefix on an application's action; the action map holds the
    // name without it.
    g_autofree gchar* action = g_strconcat("app.", ACTIVATE_ACTION, nullptr);
    g_notification_set_default_action_and_target_value(notification, action,
                                                       g_variant_new_string(id.c_str()));
    // Sending an id again overwrites its window and callback, so the earlier callback is dropped
    // without running.
    sent()[id] = Sent{window_number(window), std::move(activated)};
    g_application_send_notification(app, id.c_str(), notification);
}

void withdraw_desktop_notification(const std::string& id) {
    sent().erase(id);
    if (GApplication* app = sending_application())
        g_application_withdraw_notification(app, id.c_str());
}

void notify_unless_active(GtkWidget* window, const std::string& id, const std::string& message) {
    if (!gtk_window_is_active(GTK_WINDOW(window))) notify_desktop(window, id, message, {});
}

}  // namespace qor::app
