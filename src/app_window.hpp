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
    WebKitWebView* view;
    GtkWidget* cert_bar;  // hidden but after a certificate verdict (cert_bar.hpp)
};

// A window titled "Qor", of the main window's default and minimum sizes, around `view` (which it
// takes), listed in shell.windows until it is destroyed. Not shown yet.
AppWindow& create_app_window(Shell& shell, WebKitWebView* view);

}  // namespace qor::app
