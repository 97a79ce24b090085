/*
 * Builds the main window around the settings view, or around a notice when the engine's sandbox
 * cannot start, and provides the ways back to the settings page. Setup records the view's address
 * in `home_url`, from which `open_settings` later makes its target. Destroying the window clears
 * the pointers in `shell`, so they must be tested before use.
 */
#include "src/window/main_window.hpp"

#include <optional>
#include <string>

#include "relay/tls/liveness.hpp"
#include "src/desktop/main_loop.hpp"
#include "src/desktop/window_state.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/engine/embedded_assets.hpp"
#include "src/engine/webkit_quirks.hpp"
#include "src/widgets/sandbox_notice.hpp"
#include "src/window/app_window.hpp"
#include "src/window/window_views.hpp"

namespace qor::app {

using namespace qor::relay;

namespace {

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->window = nullptr;
    shell->view = nullptr;
}

void dress_main_window(GtkWidget* window) {
    gtk_widget_set_name(window, MAIN_WINDOW_LABEL);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    remember_window_state(GTK_WINDOW(window));
    g_autoptr(GdkPixbuf) icon = create_window_icon();
    // The default icon serves windows that set none of their own. GTK keeps its own references,
    // and ours is dropped on return.
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
}

}  // namespace

GdkPixbuf* create_window_icon() {
    g_autoptr(GInputStream) png = g_resource_open_stream(app_resource(), WINDOW_ICON_RESOURCE,
                                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // The caller owns the returned reference.
    return gdk_pixbuf_new_from_stream(png, nullptr, nullptr);
}

void open_settings(Shell& shell) {
    const std::optional<std::string> home = shell.state.home_url.get();
    // Nothing to go back to until setup has recorded an address.
    if (!home) return;
    // The window is looked up and navigated on the main thread.
    post_to_main_loop([&shell, url = settings_url(*home)] { show_settings_page(shell, url); });
}

void wake_relay(Shell& shell) {
    // With no relay running there is nothing to forget, but the check below is still made.
    shell.state.running_relay.read([](const auto& relay) {
        if (relay) relay->forget_made_ahead();
    });
    check_upstreams_now(shell.env.runtime.executors());
}

void go_back_to_settings(Shell& shell) {
    // The navigation is only posted here, so presenting the window does not wait for it.
    open_settings(shell);
    if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

Expected<void, std::string> setup_main_window(Shell& shell) {
    // Set before the sandbox check, so wake-ups are watched in both cases.
    shell.wakeups = watch_wakeups([&shell] { wake_relay(shell); });
    // No page runs outside the sandbox, ours included: the window says why it shows none.
    if (auto sandbox = sandbox_can_start(); !sandbox) {
        GtkWidget* window = create_toplevel(create_sandbox_notice(sandbox.error()));
        dress_main_window(window);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
        shell.window = window;
        gtk_widget_show_all(window);
        // Counts as success though no page is shown: `shell.view` and `home_url` are not set on
        // this path.
        return {};
    }

    WebKitWebView* view = create_settings_view(shell);
    GtkWidget* window = create_app_window(shell, view).window;
    dress_main_window(window);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
    shell.window = window;
    shell.view = view;

    // Must come before the address is read below, since a view that has loaded nothing reports
    // none.
    webkit_web_view_load_uri(view, START_URL);
    gtk_widget_show_all(window);

    // The address the view reports for the page it is loading is the way back to it.
    if (const gchar* uri = webkit_web_view_get_uri(view);
        uri && g_uri_is_valid(uri, G_URI_FLAGS_NONE, nullptr)) {
        shell.state.home_url.set(std::string(uri));
    }
    return {};
}

}  // namespace qor::app
