#include "src/window/app_window.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "src/desktop/desktop_notifications.hpp"
#include "src/desktop/fullscreen.hpp"
#include "src/desktop/main_loop.hpp"
#include "src/desktop/page_notifications.hpp"
#include "src/desktop/window_keys.hpp"
#include "src/desktop/window_state.hpp"
#include "src/desktop/zoom.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/engine/page_requests.hpp"
#include "src/engine/permissions.hpp"
#include "src/engine/webkit_quirks.hpp"
#include "src/widgets/cert_bar.hpp"
#include "src/widgets/crash_notice.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/widgets/login_site_bar.hpp"
#include "src/widgets/overlay_message.hpp"
#include "src/widgets/zoom_overlay.hpp"
#include "src/window/login_sites.hpp"
#include "src/window/navigation_policy.hpp"
#include "src/window/new_windows.hpp"
#include "src/window/presence.hpp"
#include "src/window/server_switch.hpp"
#include "src/window/window_keyboard.hpp"
#include "src/window/window_zoom.hpp"

namespace qor::app {

namespace {

void hide_bar(AppWindow& w) {
    hide_cert_bar(w.cert_bar, GTK_WIDGET(w.view));
}

// From the main loop: the window's view decides from its own handler, which it may not outlive.
// The window is held until then.
void close_soon(AppWindow& w) {
    std::shared_ptr<GtkWidget> window(GTK_WIDGET(g_object_ref(w.window)), g_object_unref);
    post_to_main_loop([window] { gtk_widget_destroy(window.get()); });
}

// An undecided window's first navigation to an address has said where it belongs.
void decided(AppWindow& w, bool stays) {
    w.undecided = false;
    if (!stays)
        close_soon(w);
    else if (w.ready_to_show)
        show_app_window(w);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    const NavigatingWindow navigating{w->shell, GTK_WINDOW(w->window), w->view, w->undecided,
                                      [w](bool stays) { decided(*w, stays); }};
    return decide_navigation(navigating, decision, type) ||
           refuse_stopped_navigation(decision, type) ||
           download_what_cannot_be_shown(decision, type);
}

// A new page, the same one reloaded or the settings page: whatever the bar said is the page's
// own business now. Committed too, for a verdict of the page being left that came in meanwhile.
// The page left has the keyboard no more.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) keyboard_page_left(*w);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) hide_bar(*w);
    if (event == WEBKIT_LOAD_COMMITTED) {
        note_relay_pages(w->shell);
        note_page_shown(w->view);
        // The page that asked has gone; the header bar says whose page shows now.
        hide_login_site_bar(w->login_site_bar, GTK_WIDGET(w->view));
        w->asked = {};
        show_page_in_header(*w);
    }
}

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    return take_page_message(*static_cast<AppWindow*>(data), message);
}

void on_way_back(GSimpleAction*, GVariant*, gpointer shell) {
    static_cast<Shell*>(shell)->way_back();
}

void on_fullscreen_item(GSimpleAction*, GVariant*, gpointer window) {
    toggle_fullscreen(static_cast<GtkWidget*>(window));
}

void append_item(WebKitContextMenu* menu, const char* name, const char* label, GCallback run,
                 gpointer data) {
    g_autoptr(GSimpleAction) action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", run, data);
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), label, nullptr));
}

// Ours are at the end of the menu the engine made, which is otherwise left as it is: the way in
// or out of full screen on every page, which leads out even when the header bar is hidden, and
// the way back on every page but the settings page itself.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    append_item(menu, "fullscreen", fullscreen_label(w->window), G_CALLBACK(on_fullscreen_item),
                w->window);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && is_app_uri(uri)) return FALSE;
    append_item(menu, "way-back", WAY_BACK_LABEL, G_CALLBACK(on_way_back), &w->shell);
    append_keyboard_items(*w, menu);
    return FALSE;
}

// The new window's view (the window itself is shown when WebKit says it is ready, and an
// undecided one once it is decided too), or null.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* from = static_cast<AppWindow*>(data);
    const NewWindow kind =
        requested_window(from->shell, GTK_WINDOW(from->window), from->view, action);
    if (kind == NewWindow::none) return nullptr;
    // The same web process and session as the opener, so the same cookies; and no command
    // bridge, which only the settings page has.
    g_autoptr(WebKitUserContentManager) manager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", from->view,
                                              "user-content-manager", manager, nullptr));
    // A server's page is loaded only once its requests are kept on the relay, which its opener's
    // were before it loaded.
    if (!keep_on_relay_now(view)) {
        g_object_ref_sink(view);
        g_object_unref(view);
        return nullptr;
    }
    AppWindow& window = create_app_window(from->shell, view);
    window.undecided = kind == NewWindow::undecided;
    return GTK_WIDGET(window.view);
}

void on_ready_to_show(WebKitWebView*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->ready_to_show = true;
    if (!w->undecided) show_app_window(*w);
}

// A page may close only a window that a page opened; WebKit asks for no other.
void on_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (w->window != w->shell.window) gtk_widget_destroy(w->window);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
    return decide_permission(static_cast<AppWindow*>(data)->shell.state, view, request);
}

std::string desktop_id_of(WebKitNotification* notification) {
    return "page-" + std::to_string(webkit_notification_get_id(notification));
}

void on_notification_closed(WebKitNotification* notification, gpointer) {
    withdraw_desktop_notification(desktop_id_of(notification));
}

// The page's notification, which the engine shows only once allowed (decide_permission), as a
// desktop notification of the application's that names the page's server
// (page_notifications.hpp); the engine shows it its own way when there is none to send it from.
gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                              gpointer data) {
    Shell& shell = static_cast<AppWindow*>(data)->shell;
    if (!g_application_get_default()) return FALSE;
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!gtk_widget_is_toplevel(window)) return FALSE;
    const std::string* server = shell.contexts.server_of(webkit_web_view_get_context(view));
    if (!server) return TRUE;
    // The page hears of the click as from the engine's own notifications, if it is still there.
    auto page = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(page.get(), notification);
    const gchar* title = webkit_notification_get_title(notification);
    const gchar* body = webkit_notification_get_body(notification);
    notify_for_page(shell.notification_budgets, window, *server, desktop_id_of(notification),
                    title ? title : "", body ? body : "", [page] {
                        g_autoptr(GObject) alive = G_OBJECT(g_weak_ref_get(page.get()));
                        if (alive) webkit_notification_clicked(WEBKIT_NOTIFICATION(alive));
                    });
    g_signal_connect(notification, "closed", G_CALLBACK(on_notification_closed), nullptr);
    return TRUE;
}

// Before the window's children go: none of our handlers may run on them after this.
void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    keyboard_page_left(*w);
    auto& windows = w->shell.windows;
    windows.erase(std::remove(windows.begin(), windows.end(), w), windows.end());
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->cert_bar, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    note_relay_pages(w->shell);
    delete w;
}

// A page that ends its process again this soon after the user reloaded it is said to.
constexpr std::chrono::seconds CRASHED_AGAIN_WITHIN{30};

// The page's process ended on its own: never when the application ended it (a server's windows
// closing), which says so.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* w = static_cast<AppWindow*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    w->crashed_uri = uri ? uri : "";
    const bool again = std::chrono::steady_clock::now() - w->reloaded_at < CRASHED_AGAIN_WITHIN;
    keyboard_page_left(*w);
    hide_bar(*w);
    gtk_widget_hide(GTK_WIDGET(view));
    show_crash_notice(w->crash_notice, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, again);
}

void reload_crashed(AppWindow& w) {
    w.reloaded_at = std::chrono::steady_clock::now();
    gtk_widget_hide(w.crash_notice);
    gtk_widget_show(GTK_WIDGET(w.view));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    if (w.crashed_uri.empty())
        webkit_web_view_reload(w.view);
    else
        webkit_web_view_load_uri(w.view, w.crashed_uri.c_str());
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    note_presence(w->shell, w->view);
    return FALSE;
}

gboolean on_user_action(GtkWidget*, GdkEvent*, gpointer data) {
    note_user_action(static_cast<AppWindow*>(data)->shell);
    return FALSE;
}

// Before the focused widget, the page, gets the key: the application's few keys never reach it,
// but while the keyboard is captured.
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (keyboard_takes_key(*w, event)) return FALSE;
    switch (window_key_of(event)) {
        case WindowKey::none:
            return FALSE;
        case WindowKey::fullscreen:
            toggle_fullscreen(w->window);
            return TRUE;
        case WindowKey::zoom_in:
            change_zoom(*w, 1);
            return TRUE;
        case WindowKey::zoom_out:
            change_zoom(*w, -1);
            return TRUE;
        case WindowKey::zoom_reset:
            change_zoom(*w, 0);
            return TRUE;
        case WindowKey::type_clipboard:
            type_clipboard(*w);
            return TRUE;
    }
    return FALSE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    const std::optional<int> step = zoom_step_of_scroll(event, w->smooth_scroll);
    if (!step) return FALSE;
    if (*step != 0) change_zoom(*w, *step);
    return TRUE;
}

// The page's full-screen request and F11 end here alike: in full screen the header bar goes,
// and the menus say the way out.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
        const bool fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        gtk_widget_set_visible(w->header, !fullscreen);
        refresh_header_menu(w->header);
        if (fullscreen) fullscreen_began(*w);
    }
    return FALSE;
}

void attach_view(AppWindow& w, WebKitWebView* view) {
    w.view = view;
    gtk_box_pack_start(GTK_BOX(w.column), GTK_WIDGET(view), TRUE, TRUE, 0);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), &w);
    g_signal_connect(view, "close", G_CALLBACK(on_close), &w);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &w);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    watch_view_keyboard(w, view);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_page_message), &w);
    watch_presence(w.shell, view);
    if (w.window == w.shell.window) w.shell.view = view;
    show_page_in_header(w);
    apply_kept_zoom(w.shell, view);
    refresh_header_menu(w.header);
    // Before the engine sees the event, so that what the page does with it finds it noted, and
    // so that Ctrl+wheel zooms instead of reaching the page.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_user_action), &w);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_user_action), &w);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), &w);
}

}  // namespace

GtkWidget* create_toplevel(GtkWidget* content) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), MAIN_WINDOW_TITLE);
    gtk_window_set_default_size(GTK_WINDOW(window), MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    // On the content, not as the window's geometry hints: those would count the header bar and
    // the decorations' margins in.
    gtk_widget_set_size_request(content, MAIN_WINDOW_MIN_WIDTH, MAIN_WINDOW_MIN_HEIGHT);
    gtk_container_add(GTK_CONTAINER(window), content);
    return window;
}

AppWindow& create_app_window(Shell& shell, WebKitWebView* view) {
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), column);
    GtkWidget* window = create_toplevel(overlay);
    auto* w = new AppWindow{.shell = shell, .window = window, .column = column};
    w->zoom_overlay = create_zoom_overlay();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w->zoom_overlay);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), w->zoom_overlay, TRUE);
    w->message = create_overlay_message();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w->message);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), w->message, TRUE);
    w->header = create_header_bar(
        window,
        {.zoom = [w](int direction) { change_zoom(*w, direction); },
         .zoom_level =
             [w] { return w->view ? webkit_web_view_get_zoom_level(w->view) : ZOOM_DEFAULT; },
         .way_back = [w] { w->shell.way_back(); },
         .known_servers = [w] { return known_server_addresses(w->shell); },
         .switch_server = [w](const std::string& server) { switch_server(w->shell, server); },
         .keyboard_captured = [w] { return keyboard_captured(*w); },
         .capture_keyboard = [w] { set_keyboard_captured(*w, !keyboard_captured(*w)); },
         .send_ctrl_alt_del = [w] { send_ctrl_alt_del(*w); },
         .typing_clipboard = [w] { return typing_clipboard(*w); },
         .type_clipboard = [w] { type_clipboard(*w); }});
    gtk_window_set_titlebar(GTK_WINDOW(window), w->header);
    w->cert_bar = create_cert_bar({[w] { hide_bar(*w); }, [w] { w->shell.way_back(); },
                                   [w] { webkit_web_view_reload(w->view); }});
    gtk_box_pack_start(GTK_BOX(w->column), w->cert_bar, FALSE, FALSE, 0);
    w->login_site_bar =
        create_login_site_bar({[w] { hide_login_site_bar(w->login_site_bar, GTK_WIDGET(w->view)); },
                               [w] { open_site_here(*w); }, [w] { open_site_in_browser(*w); }});
    gtk_box_pack_start(GTK_BOX(w->column), w->login_site_bar, FALSE, FALSE, 0);
    w->crash_notice = create_crash_notice([w] { reload_crashed(*w); });
    gtk_box_pack_start(GTK_BOX(w->column), w->crash_notice, TRUE, TRUE, 0);
    attach_view(*w, view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key), w);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
    watch_window_keyboard(*w);
    shell.windows.push_back(w);
    return *w;
}

void show_app_window(AppWindow& w) {
    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
}

void show_view(AppWindow& w, WebKitWebView* view) {
    WebKitWebView* old = w.view;
    const bool had_focus = gtk_window_get_focus(GTK_WINDOW(w.window)) == GTK_WIDGET(old);
    keyboard_page_left(w);
    g_signal_handlers_disconnect_by_data(old, &w);
    attach_view(w, view);
    gtk_widget_show(GTK_WIDGET(view));
    hide_bar(w);
    hide_login_site_bar(w.login_site_bar, GTK_WIDGET(view));
    w.asked = {};
    gtk_widget_hide(w.crash_notice);
    gtk_widget_destroy(GTK_WIDGET(old));
    if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(view));
    note_relay_pages(w.shell);
}

}  // namespace qor::app
