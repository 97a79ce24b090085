#pragma once
// What a window does with the keyboard for a page of the relay beyond its own keys: the whole
// keyboard captured for it, Ctrl+Alt+Del and the clipboard typed to it as key events, and, when
// full screen begins, the way out said over the page. Never for the settings page. Main thread
// only.

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/desktop/keyboard_capture.hpp"
#include "src/engine/key_typing.hpp"

namespace qor::app {

struct AppWindow;

// The menus' labels are the header bar's (header_bar.hpp).
inline constexpr const char* CAPTURE_FAILED = "Le clavier n'a pas pu être capturé";
// Said whenever full screen begins. A short Escape stays the page's (a console needs it); held,
// it leaves full screen, and F11 does unless the keyboard is captured (F11 is the page's then).
inline constexpr const char* FULLSCREEN_WAY_OUT =
    "Appuyez sur F11 ou maintenez Échap pour quitter le plein écran";
inline constexpr const char* CAPTURED_FULLSCREEN_WAY_OUT =
    "Maintenez Échap pour quitter le plein écran";

// How long Escape is held, in full screen, to leave it.
inline constexpr guint ESCAPE_HOLD_MS = 1000;

// What a window keeps of the keyboard; goes with it.
struct WindowKeyboard {
    bool captured = false;
    ReleaseChord chord;
    // The grab taken again once the view's context menu has let go of it.
    guint regrab = 0;
    // Escape held down in full screen, and the timer that ends full screen.
    bool escape_down = false;
    guint escape_hold = 0;
    // The clipboard being typed.
    std::unique_ptr<KeyTyping> typing;
    // Stands for the page shown now, replaced when it is left: a clipboard read that comes back
    // after it, or after the window, is dropped.
    std::shared_ptr<int> page = std::make_shared<int>(0);
    ~WindowKeyboard();
};

// The window's handlers for the keyboard (its focus, key releases, a broken grab), once made.
void watch_window_keyboard(AppWindow& w);
// And its view's (a click, a context menu that closed), for each view it shows.
void watch_view_keyboard(AppWindow& w, WebKitWebView* view);

// For the window's key presses, before its own keys: true when the key is the page's whatever
// it is (the keyboard is captured).
bool keyboard_takes_key(AppWindow& w, GdkEventKey* event);

// Whether the window's page has the whole keyboard.
bool keyboard_captured(const AppWindow& w);
// Captures it for a page of the relay (says so when the window system refuses), or gives it back.
void set_keyboard_captured(AppWindow& w, bool captured);

// The page is left (another load, another view, its process ended, the window closes): the
// keyboard is given back and the typing stops.
void keyboard_page_left(AppWindow& w);

// The page gets Ctrl+Alt+Del.
void send_ctrl_alt_del(AppWindow& w);

// Whether the clipboard is being typed.
bool typing_clipboard(const AppWindow& w);
// Types the clipboard's text into the page (or says why not), or stops the typing under way.
void type_clipboard(AppWindow& w);

// Full screen has begun: says the way out, and the release key when the keyboard is captured.
void fullscreen_began(AppWindow& w);

// The context menu's items for the keyboard, at its end on a page of the relay.
void append_keyboard_items(AppWindow& w, WebKitContextMenu* menu);

}  // namespace qor::app
