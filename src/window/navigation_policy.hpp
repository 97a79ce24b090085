#pragma once
// What a page may do to its window and beyond it, for every window of the application: the rule
// of navigation_rules.hpp applied to the view's navigations, and the user actions that a new
// window or a browser launch takes. It knows the window only by what the window gives it. Main
// thread only.

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/window/shell.hpp"

namespace qor::app {

// The window whose view navigates, as the rules need it.
struct NavigatingWindow {
    Shell& shell;
    GtkWindow* window;
    WebKitWebView* view;
    // Opened by a page on an empty document: not shown until its first navigation to an address
    // says where it belongs, which `decided` is told (true: the window stays, to be shown; false:
    // it closes, never shown).
    bool undecided;
    std::function<void(bool stays)> decided;
};

// The view's "decide-policy" for navigations, its frames' included: the relay's pages load, and
// so does an address of the pinned server's own origin (or of the relay's over TLS), which the
// page's process asks the relay for instead (page_requests.hpp); the settings page loads in the
// settings view only; the settings view going to the relay makes the main window take a view of
// the relay's server (Shell::show_server); from a page of the relay or of a login site, an https
// address of a login site loads, and one of another origin is let go on for the page's process to
// tell the window's own navigation, which the window asks about (login_sites.hpp), from a frame's,
// which is refused; from a server's page, any other http or https address of another origin goes
// to the desktop's browser, the window staying where it was; anything else goes nowhere. The
// window's own page going to the relay's settings path takes the way back (Shell::way_back),
// decided on the relay's answer, which the window ignores. An undecided window's first navigation
// to an address decides by the same rule: the relay's origin (or the server's) stays, another http
// or https origin goes to the browser (for the user's action that opened the window) and the window
// closes. True when it decided.
bool decide_navigation(const NavigatingWindow& window, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type);

// The canonical address of the server whose pages `view` shows (its web context's), else the
// running relay's server, else "": the server_url of the navigation rule.
std::string server_of_pages(Shell& shell, WebKitWebView* view,
                            const std::optional<RelayPage>& relay);

// A click or a key press in one of the application's views: the user acted.
void note_user_action(Shell& shell);

// At most one new window or browser launch for each user action, and only for a request the
// engine says a user gesture made: true once for each, false for the rest (refused quietly).
bool take_user_action(Shell& shell, WebKitNavigationAction* action);

// Shows `uri` in the desktop's browser, over `parent`, if the user's action allows it
// (take_user_action).
void open_in_browser_once(Shell& shell, GtkWindow* parent, WebKitNavigationAction* action,
                          const char* uri);

}  // namespace qor::app
