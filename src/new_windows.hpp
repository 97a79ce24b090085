#pragma once
// Where a page's request for a new window leads: a window of the application for the relay's
// own pages, the desktop's browser for the web outside, nowhere for anything else.

#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qor::app {

struct AppWindow;

enum class NewWindowTarget {
    app,      // another window of the application, in the same web session
    browser,  // the desktop's default browser
    nowhere,  // refused without a word
};

// `requested`: the address the page asks a window for; `opener`: the address of the page that
// asks; `relay_url`: the running relay's address, empty when none runs. The relay's origin (and
// an empty window, about:blank, asked for by one of its pages, which then shares its origin)
// stays in the application; another http or https address goes to the browser; anything else,
// another scheme included, goes nowhere.
NewWindowTarget new_window_target(std::string_view requested, std::string_view opener,
                                  std::string_view relay_url);

// True when both addresses parse and have the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// The view's "create" handler: the new window's view (the window itself is shown when WebKit says
// it is ready), or null when the address goes to the browser or nowhere. Main thread.
GtkWidget* create_requested_window(AppWindow& from, WebKitNavigationAction* action);

// The default BrowserLauncher: gtk_show_uri_on_window; a failure leaves nothing to do. Main thread.
void show_in_browser(GtkWindow* parent, const char* uri);

}  // namespace qor::app
