#include "src/window/window_keyboard.hpp"

#include <string>
#include <utility>

#include "src/desktop/fullscreen.hpp"
#include "src/engine/navigation_rules.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/widgets/overlay_message.hpp"
#include "src/window/app_window.hpp"

namespace qor::app {

namespace {

// A page of the relay, shown: under the crash notice the view is hidden, and its page gone.
bool offers_keyboard(const AppWindow& w) {
    return w.view && gtk_widget_get_visible(GTK_WIDGET(w.view)) &&
           shows_relay_page(w.shell.state, w.view);
}

// The header bar and its menu say it again.
void say(AppWindow& w) {
    show_keyboard_captured(w.header, w.keyboard.captured);
    refresh_header_menu(w.header);
}

void stop_escape_hold(WindowKeyboard& k) {
    if (k.escape_hold) g_source_remove(k.escape_hold);
    k.escape_hold = 0;
    k.escape_down = false;
}

gboolean escape_held(gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->keyboard.escape_hold = 0;
    if (is_fullscreen(w->window)) gtk_window_unfullscreen(GTK_WINDOW(w->window));
    return G_SOURCE_REMOVE;
}

// Escape alone, in full screen: each press is the page's as ever; held, it leaves full screen.
void note_escape(AppWindow& w, const GdkEventKey* event) {
    WindowKeyboard& k = w.keyboard;
    if (event->keyval != GDK_KEY_Escape) return;
    if (event->type == GDK_KEY_RELEASE) return stop_escape_hold(k);
    // Its repeats while held.
    if (k.escape_down) return;
    k.escape_down = true;
    if (is_fullscreen(w.window) && !(event->state & gtk_accelerator_get_default_mod_mask()))
        k.escape_hold = g_timeout_add(ESCAPE_HOLD_MS, escape_held, &w);
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    note_escape(*w, event);
    // The key's release still goes to the page, which saw it pressed.
    if (w->keyboard.captured && w->keyboard.chord.key(event)) set_keyboard_captured(*w, false);
    return FALSE;
}

// The window is no longer the active one: the user went elsewhere, whose keys are theirs; unless
// a menu of ours has the keyboard for a moment.
void on_active(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return;
    stop_escape_hold(w->keyboard);
    if (!keyboard_focus_in(w->window)) set_keyboard_captured(*w, false);
}

void on_focus_lost(gpointer data) {
    set_keyboard_captured(*static_cast<AppWindow*>(data), false);
}

// Another program took the keyboard, or the window can no longer have it (hidden, minimized).
// A menu of ours that takes it gives it back when it closes (on_menu_dismissed).
gboolean on_grab_broken(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    if (event->grab_broken.keyboard && !event->grab_broken.grab_window)
        set_keyboard_captured(*w, false);
    return FALSE;
}

gboolean grab_again(gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    w->keyboard.regrab = 0;
    // The menu closed as the user went to another window.
    if (w->keyboard.captured &&
        (!keyboard_focus_in(w->window) || !grab_keyboard(w->window, on_focus_lost, w)))
        set_keyboard_captured(*w, false);
    return G_SOURCE_REMOVE;
}

// The view's context menu grabbed the keyboard while it was open, and let it go as it closed.
void on_menu_dismissed(WebKitWebView*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    // Once the menu has let go.
    if (w->keyboard.captured && !w->keyboard.regrab) w->keyboard.regrab = g_idle_add(grab_again, w);
}

gboolean on_button(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<AppWindow*>(data)->keyboard.chord.button();
    return FALSE;
}

// A clipboard read for a window's page, which may be gone when the text comes.
struct ClipboardRead {
    AppWindow* window;
    std::weak_ptr<int> page;
};

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<ClipboardRead> read(static_cast<ClipboardRead*>(data));
    if (read->page.expired()) return;
    AppWindow& w = *read->window;
    // Asked twice, typed once.
    if (w.keyboard.typing || !offers_keyboard(w)) return;
    auto steps =
        text_steps(text ? text : "", gdk_keymap_get_for_display(gtk_widget_get_display(w.window)));
    if (!steps) return show_overlay_message(w.message, steps.error());
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    AppWindow* window = &w;
    w.keyboard.typing = std::make_unique<KeyTyping>(w.view, std::move(*steps), [window] {
        window->keyboard.typing.reset();
        say(*window);
    });
    say(w);
}

void on_capture_item(GSimpleAction*, GVariant*, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    set_keyboard_captured(*w, !w->keyboard.captured);
}

void on_ctrl_alt_del_item(GSimpleAction*, GVariant*, gpointer data) {
    send_ctrl_alt_del(*static_cast<AppWindow*>(data));
}

void on_type_clipboard_item(GSimpleAction*, GVariant*, gpointer data) {
    type_clipboard(*static_cast<AppWindow*>(data));
}

void append_action(WebKitContextMenu* menu, GSimpleAction* action, const char* label, GCallback run,
                   AppWindow& w) {
    g_signal_connect(action, "activate", run, &w);
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), label, nullptr));
}

}  // namespace

WindowKeyboard::~WindowKeyboard() {
    if (escape_hold) g_source_remove(escape_hold);
    if (regrab) g_source_remove(regrab);
}

void watch_window_keyboard(AppWindow& w) {
    g_signal_connect(w.window, "key-release-event", G_CALLBACK(on_key_release), &w);
    g_signal_connect(w.window, "notify::is-active", G_CALLBACK(on_active), &w);
    g_signal_connect(w.window, "grab-broken-event", G_CALLBACK(on_grab_broken), &w);
}

void watch_view_keyboard(AppWindow& w, WebKitWebView* view) {
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), &w);
    g_signal_connect(view, "context-menu-dismissed", G_CALLBACK(on_menu_dismissed), &w);
}

bool keyboard_takes_key(AppWindow& w, GdkEventKey* event) {
    note_escape(w, event);
    if (!w.keyboard.captured) return false;
    w.keyboard.chord.key(event);
    return true;
}

bool keyboard_captured(const AppWindow& w) {
    return w.keyboard.captured;
}

void set_keyboard_captured(AppWindow& w, bool captured) {
    WindowKeyboard& k = w.keyboard;
    if (captured == k.captured) return;
    if (!captured) {
        ungrab_keyboard(w.window);
        k.captured = false;
        return say(w);
    }
    if (!offers_keyboard(w)) return;
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    if (!grab_keyboard(w.window, on_focus_lost, &w)) {
        show_overlay_message(w.message, CAPTURE_FAILED);
        return say(w);
    }
    k.captured = true;
    k.chord = {};
    // The header bar that says it is hidden.
    if (is_fullscreen(w.window)) show_overlay_message(w.message, RELEASE_KEY_LABEL);
    say(w);
}

void keyboard_page_left(AppWindow& w) {
    WindowKeyboard& k = w.keyboard;
    k.page = std::make_shared<int>(0);
    const bool typing = k.typing != nullptr;
    k.typing.reset();
    if (k.captured)
        set_keyboard_captured(w, false);
    else if (typing)
        say(w);
}

void send_ctrl_alt_del(AppWindow& w) {
    if (!offers_keyboard(w)) return;
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(w.window));
    for (const KeyStep& step : ctrl_alt_del_steps(keymap))
        for (const SyntheticKey& key : step) send_key(w.view, key);
}

bool typing_clipboard(const AppWindow& w) {
    return w.keyboard.typing != nullptr;
}

void type_clipboard(AppWindow& w) {
    if (w.keyboard.typing) {
        w.keyboard.typing.reset();
        return say(w);
    }
    if (!offers_keyboard(w)) return;
    gtk_clipboard_request_text(gtk_widget_get_clipboard(w.window, GDK_SELECTION_CLIPBOARD),
                               on_clipboard_text, new ClipboardRead{&w, w.keyboard.page});
}

void fullscreen_began(AppWindow& w) {
    if (!w.keyboard.captured) return show_overlay_message(w.message, FULLSCREEN_WAY_OUT);
    show_overlay_message(w.message,
                         std::string(CAPTURED_FULLSCREEN_WAY_OUT) + "\n" + RELEASE_KEY_LABEL);
}

void append_keyboard_items(AppWindow& w, WebKitContextMenu* menu) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    g_autoptr(GSimpleAction) capture = g_simple_action_new_stateful(
        "capture-keyboard", nullptr, g_variant_new_boolean(w.keyboard.captured));
    append_action(menu, capture, CAPTURE_KEYBOARD_LABEL, G_CALLBACK(on_capture_item), w);
    g_autoptr(GSimpleAction) ctrl_alt_del = g_simple_action_new("send-ctrl-alt-del", nullptr);
    append_action(menu, ctrl_alt_del, SEND_CTRL_ALT_DEL_LABEL, G_CALLBACK(on_ctrl_alt_del_item), w);
    g_autoptr(GSimpleAction) type = g_simple_action_new("type-clipboard", nullptr);
    append_action(menu, type, w.keyboard.typing ? STOP_TYPING_LABEL : TYPE_CLIPBOARD_LABEL,
                  G_CALLBACK(on_type_clipboard_item), w);
}

}  // namespace qor::app
