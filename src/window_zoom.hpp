#pragma once
// The zoom of the windows' pages: the level kept for the server whose pages a window shows (or
// for the settings page), the same in every window that shows them (a change: app_window.cpp).
// Main thread only.

#include <webkit2/webkit2.h>

#include "src/shell.hpp"

namespace qor::app {

// Gives `view` the level kept for the pages of its web context.
void apply_kept_zoom(Shell& shell, WebKitWebView* view);

}  // namespace qor::app
