#pragma once
// The only keys the application keeps for itself; every other key goes to the page, so that a
// terminal or a remote desktop gets Ctrl+W, Ctrl+Q, Alt+letters and the other function keys. While
// the keyboard is captured (keyboard_capture.hpp), these go to the page too.
// Main thread only.

#include <optional>

#include <gtk/gtk.h>

namespace qor::app {

enum class WindowKey {
    none,        // the page's
    fullscreen,  // F11
    zoom_in,     // Ctrl+plus (Ctrl+= too, as browsers take it), Ctrl+keypad plus
    zoom_out,    // Ctrl+minus, Ctrl+keypad minus
    zoom_reset,  // Ctrl+0, Ctrl+keypad 0
    // Ctrl+Alt+Shift+V: no console, remote desktop or desktop takes it (Ctrl+Shift+V and
    // Shift+Insert are the terminals' paste).
    type_clipboard,
};

// What the key pressed in `event` is to the application.
WindowKey window_key_of(const GdkEventKey* event);

// A Ctrl+wheel scroll: the zoom step it makes (1 in, -1 out, 0 while a smooth scroll's deltas,
// summed in `smooth_total`, make less than a step), or nothing for any other scroll (the page's).
std::optional<int> zoom_step_of_scroll(const GdkEventScroll* event, double& smooth_total);

}  // namespace qor::app
