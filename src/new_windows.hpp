#pragma once
// Where a page's request for a new window leads (navigation_rules.hpp): a window of the
// application for the relay's own pages, the desktop's browser for the web outside, nowhere for
// anything else; one window or launch per user action at most (navigation_policy.hpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qor::app {

struct AppWindow;

// The view's "create" handler: the new window's view (the window itself is shown when WebKit says
// it is ready), or null when the address goes to the browser or nowhere. Main thread.
GtkWidget* create_requested_window(AppWindow& from, WebKitNavigationAction* action);

// The default BrowserLauncher: gtk_show_uri_on_window; a failure leaves nothing to do. Main thread.
void show_in_browser(GtkWindow* parent, const char* uri);

}  // namespace qor::app
