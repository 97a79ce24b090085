/*
 * Turns pointer, scroll and key events on a view into a call for the running relay to prepare
 * ahead, at most one per PRESENCE_GAP for the whole shell, and only while the view's address
 * begins with the relay's URL. Separately, note_relay_pages records whether a window shows such an
 * address.
 */
#include "src/presence.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "src/app_window.hpp"

namespace qor::app {

namespace {

constexpr std::chrono::seconds PRESENCE_GAP{1};

gboolean on_presence(GtkWidget* view, GdkEvent*, gpointer shell) {
    note_presence(*static_cast<Shell*>(shell), WEBKIT_WEB_VIEW(view));
    // FALSE lets the event go on to the view, which still has to scroll and take keys.
    return FALSE;
}

}  // namespace

void note_presence(Shell& shell, WebKitWebView* view) {
    const auto now = std::chrono::steady_clock::now();
    if (now - shell.presence_noted < PRESENCE_GAP) return;
    const gchar* uri = webkit_web_view_get_uri(view);
    if (!uri) return;
    // The relay's own origin only: never the settings page, nor a page the relay does not serve.
    shell.state.running_relay.read([&](const auto& relay) {
        if (!relay || !std::string_view(uri).starts_with(relay->url())) return;
        // Noted only once the address has matched, so that events over another page do not use up
        // the gap.
        shell.presence_noted = now;
        relay->prepare_ahead();
    });
}

void note_relay_pages(Shell& shell) {
    const std::optional<RelayPage> relay = running_relay_page(shell.state);
    bool shown = false;
    for (const AppWindow* w : shell.windows) {
        const gchar* uri = webkit_web_view_get_uri(w->view);
        shown = shown || (relay && uri && std::string_view(uri).starts_with(relay->url));
    }
    shell.relay_pages_shown = shown;
}

void watch_presence(Shell& shell, WebKitWebView* view) {
    gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK);
    for (const char* signal : {"motion-notify-event", "scroll-event", "key-press-event"})
        g_signal_connect(view, signal, G_CALLBACK(on_presence), &shell);
}

}  // namespace qor::app
