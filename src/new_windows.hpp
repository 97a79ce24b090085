#pragma once
// Where a page's request for a new window leads (navigation_rules.hpp): a window of the
// application for the relay's own pages, the desktop's browser for the web outside, nowhere for
// anything else; one window or launch per user action at most (navigation_policy.hpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/navigation_rules.hpp"

namespace qor::app {

struct AppWindow;

// The view's "create" handler: the new window's view (the window itself is shown when WebKit says
// it is ready), or null when the address goes to the browser or nowhere. Main thread.
// A window opened on an empty document, as a page does before it sends the window to a link, is
// undecided: it is not shown, and its first navigation to an address decides by the same rule
// (decide_first_navigation).
GtkWidget* create_requested_window(AppWindow& from, WebKitNavigationAction* action);

// For an undecided window's navigation to `requested` (not an empty document), which is its own
// and the user's action that opened it: the relay's origin stays and shows the window; an http
// or https address of another origin goes to the desktop's browser; the window closes, never
// shown, but for the relay's. True when the navigation may go on. Main thread.
bool decide_first_navigation(AppWindow& window, Destination destination, const char* requested);

// The default BrowserLauncher: gtk_show_uri_on_window; a failure leaves nothing to do. Main thread.
void show_in_browser(GtkWindow* parent, const char* uri);

}  // namespace qor::app
