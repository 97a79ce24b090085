#pragma once
// A server's login through its identity provider, in the window, with the user's consent. The
// window's own navigation from a page of the relay (or of a login site) to an https origin that is
// neither the relay's nor the server's, and not yet one of the server's login sites, is stopped by
// the page's process before it connects, which tells the window (page_requests.hpp); the window's
// bar asks (login_site_bar.hpp). "Ouvrir ici" makes the origin a login site of the server for good
// (its record in servers.json) and the window goes there; "Ouvrir dans le navigateur" hands the
// address to the desktop's browser, as before, and remembers nothing. A login site's pages load in
// the server's web context, straight from the engine with its own TLS checks; while the window
// shows one, its header bar says so. Main thread only.

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "src/window/shell.hpp"

namespace qor::app {

struct AppWindow;

// What the page's process stopped and the window asks about; an empty address: nothing.
struct SiteAsked {
    std::string uri;
    std::string method;
    bool redirected = false;  // the address of a redirect: a POST's body cannot be sent again
};

// The view's "user-message-received", from its page's process: the window's own navigation to a
// site that may be a login site (the bar asks), or a frame's navigation refused after a click (the
// desktop's browser gets it, as for any other address). True when it was one of these.
bool take_page_message(AppWindow& window, WebKitUserMessage* message);

// The view's load has committed: its page is the one it shows from now on (shown_page).
void note_page_shown(WebKitWebView* view);
// The address of the page the view shows, while it may be loading another; nothing before its
// first page.
std::optional<std::string> shown_page(WebKitWebView* view);

// A click's navigation to `uri`, which the page's process refuses if a frame makes it: the browser
// then gets it, for that click.
void note_clicked_site(WebKitWebView* view, const char* uri);

// "Ouvrir ici": the site becomes a login site of the window's server and the window goes to the
// address asked for; a POST's form is sent again by the page.
void open_site_here(AppWindow& window);
// "Ouvrir dans le navigateur".
void open_site_in_browser(AppWindow& window);

// The header bar says whose page the window shows: the server's (its address), or a login site's.
void show_page_in_header(AppWindow& window);

// The server's login sites changed in its record: its web context and its windows follow.
void login_sites_changed(Shell& shell, const std::string& server);

}  // namespace qor::app
