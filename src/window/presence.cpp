/*
 * Turns input events on a view into calls that make the running relay prepare, and keeps the flag
 * that says whether a relay page is on show. The events reach note_presence, which checks the time
 * gap first, so a burst of pointer motion costs little.
 */
#include "src/window/presence.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "src/engine/navigation_rules.hpp"
#include "src/window/app_window.hpp"

namespace qor::app {

namespace {

constexpr std::chrono::seconds PRESENCE_GAP{1};

gboolean on_presence(GtkWidget* view, GdkEvent*, gpointer shell) {
    note_presence(*static_cast<Shell*>(shell), WEBKIT_WEB_VIEW(view));
    // FALSE lets the event go on to the page, which still needs the motion, scroll or key.
    return FALSE;
}

}  // namespace

void note_presence(Shell& shell, WebKitWebView* view) {
    const auto now = std::chrono::steady_clock::now();
    if (now - shell.presence_noted < PRESENCE_GAP) return;
    // The relay's own pages only: never the settings page, nor a page the relay does not serve.
    if (!shows_relay_page(shell.state, view)) return;
    shell.state.running_relay.read([&](const auto& relay) {
        if (!relay) return;
        // Stamped only when a relay is there to be told: an attempt without one leaves the next
        // event free to try at once.
        shell.presence_noted = now;
        relay->prepare_ahead();
    });
}

void note_relay_pages(Shell& shell) {
    bool shown = false;
    for (const AppWindow* w : shell.windows)
        shown = shown || shows_relay_page(shell.state, w->view);
    // Stored once, after the loop, so that another thread never reads a passing false while the
    // windows are being gone through.
    shell.relay_pages_shown = shown;
}

void watch_presence(Shell& shell, WebKitWebView* view) {
    gtk_widget_add_events(GTK_WIDGET(view), GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK);
    for (const char* signal : {"motion-notify-event", "scroll-event", "key-press-event"})
        g_signal_connect(view, signal, G_CALLBACK(on_presence), &shell);
}

}  // namespace qor::app
