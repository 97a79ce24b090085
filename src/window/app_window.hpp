#pragma once
// A window of the application around one webview: the header bar, the certificate bar and the
// login site's above the view, the way back in the view's context menu, downloads, where its pages
// may go and the new windows they ask for. The main window is one; the others are opened by the
// bastion's pages. Main thread only.

#include <chrono>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/widgets/header_bar.hpp"
#include "src/window/login_sites.hpp"
#include "src/window/shell.hpp"
#include "src/window/window_keyboard.hpp"

namespace qor::app {

// Lives as long as its GTK window: freed when the window is destroyed.
struct AppWindow {
    Shell& shell;
    GtkWidget* window;
    WebKitWebView* view = nullptr;      // the one it shows now
    GtkWidget* cert_bar = nullptr;      // hidden but after a certificate verdict (cert_bar.hpp)
    GtkWidget* column = nullptr;        // the bar above the view
    GtkWidget* header = nullptr;        // the header bar (header_bar.hpp)
    GtkWidget* zoom_overlay = nullptr;  // over the bar and the view (zoom_overlay.hpp)
    // Ctrl+wheel deltas that have not made a zoom step yet (window_keys.hpp).
    double smooth_scroll = 0;
    // Opened by a page on an empty document: not shown until its first navigation to an address
    // says where it belongs (new_windows.hpp).
    bool undecided = false;
    // WebKit said it may be shown; an undecided window waits for its decision as well.
    bool ready_to_show = false;
    // In place of the view once its page's process has ended (crash_notice.hpp); the page it
    // showed then, and when the user last had it loaded again.
    GtkWidget* crash_notice = nullptr;
    std::string crashed_uri{};
    std::chrono::steady_clock::time_point reloaded_at{};
    // A short message over the page (overlay_message.hpp), and the keyboard for the page
    // (window_keyboard.hpp).
    GtkWidget* message = nullptr;
    WindowKeyboard keyboard{};
    // Hidden but while the window asks whether a site is a login site of its server, and what the
    // page's process stopped meanwhile (login_sites.hpp).
    GtkWidget* login_site_bar = nullptr;
    SiteAsked asked{};
};

// A top-level window titled "Qor" around `content`, which it takes: the main window's default
// size, and its minimum size held by the content.
GtkWidget* create_toplevel(GtkWidget* content);

// A window around `view` (which it takes), listed in shell.windows until it is destroyed. Not
// shown yet.
AppWindow& create_app_window(Shell& shell, WebKitWebView* view);

// Shows the window and brings it to the front.
void show_app_window(AppWindow& window);

// Shows `view` (which it takes) in place of the window's view, which goes; the keyboard focus
// follows if the old view had it. For the main window, shell.view follows too. Never from a
// handler of the view that goes.
void show_view(AppWindow& window, WebKitWebView* view);

}  // namespace qor::app
