#pragma once
// A window of the application around one webview: the certificate bar above the view, the way
// back in the view's context menu, downloads, and the new windows its pages ask for. The main
// window is one; the others are opened by the bastion's pages. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/main_window.hpp"

namespace qor::app {

// The context menu's item on every page but the settings page itself.
inline constexpr const char* WAY_BACK_LABEL = "Réglages du serveur";

// Lives as long as its GTK window: freed when the window is destroyed.
struct AppWindow {
    Shell& shell;
    GtkWidget* window;
    WebKitWebView* view;  // the one it shows now
    GtkWidget* cert_bar;  // hidden but after a certificate verdict (cert_bar.hpp)
    GtkWidget* column;    // the bar above the view
};

// A top-level window titled "Qor", of the main window's default and minimum sizes, empty.
GtkWidget* create_toplevel();

// A window around `view` (which it takes), listed in shell.windows until it is destroyed. Not
// shown yet.
AppWindow& create_app_window(Shell& shell, WebKitWebView* view);

// Shows `view` (which it takes) in place of the window's view, which goes; the keyboard focus
// follows if the old view had it. For the main window, shell.view follows too. Never from a
// handler of the view that goes.
void show_view(AppWindow& window, WebKitWebView* view);

}  // namespace qor::app
