#pragma once
// The main window, "main", and what only it does: the way back to the settings page, the wake-up
// of the relay (the windows themselves: app_window.hpp; what they share: shell.hpp).

#include <string>

#include <gtk/gtk.h>

#include "relay/values/expected.hpp"
#include "src/window/shell.hpp"

namespace qor::app {

// Creates the window "main" on the embedded index.html and records home_url; when the engine's
// sandbox cannot start, the window says so and shows no page. Main thread.
relay::Expected<void, std::string> setup_main_window(Shell& shell);

// Brings the main window back to the settings page with the query "settings=1". Any thread.
void open_settings(Shell& shell);

// After a sleep or a change of network: the running relay lets go of its connections made ahead,
// and every open connection to the server is asked whether the server is still there. Any thread.
void wake_relay(Shell& shell);

// The way back from a window's bar or menu: open_settings, with the main window brought to the
// front, since the way may be taken from another window. Main thread.
void go_back_to_settings(Shell& shell);

// The default window icon, icons/32x32.png from the program's resource: the product mark, 32x32
// RGBA. Main thread.
GdkPixbuf* create_window_icon();

}  // namespace qor::app
