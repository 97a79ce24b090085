#pragma once
// The zoom of the windows' pages: the level kept for the server whose pages a window shows (or
// for the settings page), the same in every window that shows them. Main thread only.

#include <webkit2/webkit2.h>

#include "src/window/shell.hpp"

namespace qor::app {

struct AppWindow;

// Gives `view` the level kept for the pages of its web context.
void apply_kept_zoom(Shell& shell, WebKitWebView* view);

// One step in (1) or out (-1), or back to 100 % (0), for the window's page and every other
// window of the same server's, kept for them; the window's overlay says the new level.
void change_zoom(AppWindow& w, int direction);

}  // namespace qor::app
