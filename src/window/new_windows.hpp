#pragma once
// Where a page's request for a new window leads (navigation_rules.hpp): a window of the
// application for the relay's own pages, the desktop's browser for the web outside, nowhere for
// anything else; one window or launch per user action at most (navigation_policy.hpp). The window
// that asks makes the new window itself. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/window/shell.hpp"

namespace qor::app {

enum class NewWindow {
    none,       // refused, or the address went to the browser
    for_relay,  // a window of the application for the relay's page
    // A window of the application opened on an empty document, as a page does before it sends the
    // window to a link: undecided, not shown until its first navigation to an address decides by
    // the same rule (navigation_policy.hpp).
    undecided,
};

// For the view's "create" handler: what a request of the page shown by `opener`, in the window
// `parent`, for a new window gets.
NewWindow requested_window(Shell& shell, GtkWindow* parent, WebKitWebView* opener,
                           WebKitNavigationAction* action);

// The default BrowserLauncher: gtk_show_uri_on_window; a failure leaves nothing to do. Main thread.
void show_in_browser(GtkWindow* parent, const char* uri);

}  // namespace qor::app
