#pragma once
// A window's header bar: "Qor", the address of the server whose pages the window shows, and the
// window's menu. Unlike the view's context menu, no page can hide or cancel it, and it takes no
// key of its own (a console needs them all, F10 included). Main thread only.

#include <string>

#include <gtk/gtk.h>

namespace qor::app {

struct AppWindow;

// The menu button's name for screen readers and its tooltip.
inline constexpr const char* WINDOW_MENU_LABEL = "Menu de la fenêtre";
inline constexpr const char* ZOOM_OUT_LABEL = "Zoom arrière";
inline constexpr const char* ZOOM_IN_LABEL = "Zoom avant";

// The header bar of `window`, with its menu (whose actions it adds to the window).
GtkWidget* create_header_bar(AppWindow& window);

// Says which server's pages the window shows (none: the settings page) and enables the menu's
// items that need one.
void show_server_in_header(AppWindow& window, const std::string* server);

// The menu's items that say what the window is now (its zoom level, full screen or not) say it
// again.
void refresh_header_menu(AppWindow& window);

}  // namespace qor::app
