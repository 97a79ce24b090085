#pragma once
// What a page may do to its window and beyond it, for every window of the application: the rule
// of navigation_rules.hpp applied to the view's navigations, and the user actions that a new
// window or a browser launch takes. Main thread only.

#include <webkit2/webkit2.h>

namespace qor::app {

struct AppWindow;
class Shell;

// The view's "decide-policy" for navigations, its frames' included: the relay's pages load; the
// settings page loads in the settings view only; the settings view going to the relay makes the
// main window take a view of the relay's server (window_views.hpp); from a server's page, an http
// or https address of another origin goes to the desktop's browser, the window staying where it
// was; anything else goes nowhere. True when it decided.
bool decide_navigation(AppWindow& window, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type);

// A click or a key press in one of the application's views: the user acted.
void note_user_action(Shell& shell);

// At most one new window or browser launch for each user action, and only for a request the
// engine says a user gesture made: true once for each, false for the rest (refused quietly).
bool take_user_action(Shell& shell, WebKitNavigationAction* action);

// Shows `uri` in the desktop's browser if the user's action allows it (take_user_action).
void open_in_browser_once(AppWindow& from, WebKitNavigationAction* action, const char* uri);

}  // namespace qor::app
