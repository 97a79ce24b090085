#include "src/window/navigation_policy.hpp"

#include <optional>
#include <string>

#include "src/engine/navigation_rules.hpp"
#include "src/engine/page_requests.hpp"
#include "src/engine/webkit_quirks.hpp"
#include "src/window/login_sites.hpp"

namespace qor::app {

namespace {

// The window's own page going to the relay's settings path: the way back, taken by the window
// itself. The relay's answer to it, which any local process may have asked for too, moves nothing.
bool take_way_back(const NavigatingWindow& w, WebKitPolicyDecision* decision,
                   WebKitPolicyDecisionType type) {
    const gchar* requested = main_frame_response_uri(decision, type);
    const std::optional<RelayPage> relay = running_relay_page(w.shell.state);
    if (!requested || !relay || !is_way_back(requested, relay->url)) return false;
    webkit_policy_decision_ignore(decision);
    if (w.shell.way_back) w.shell.way_back();
    return true;
}

}  // namespace

bool decide_navigation(const NavigatingWindow& w, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type) {
    if (take_way_back(w, decision, type)) return true;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* requested =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool settings_view = webkit_web_view_get_context(w.view) == w.shell.contexts.settings();
    const std::optional<RelayPage> relay = running_relay_page(w.shell.state);
    // A server's view that has shown nothing yet is the relay's all the same.
    const gchar* shown = webkit_web_view_get_uri(w.view);
    std::string page = shown ? shown : "";
    if (page.empty() && !settings_view && relay) page = relay->url;

    Destination destination =
        destination_of(requested ? requested : "", page, relay ? relay->url : "",
                       server_of_pages(w.shell, w.view, relay));
    if (w.undecided && !is_empty_document(requested ? requested : "")) {
        const bool stays =
            destination == Destination::relay || destination == Destination::at_relay;
        // The user's action that opened the window was taken for it: it goes with the window.
        if (destination == Destination::browser && w.shell.open_in_browser)
            w.shell.open_in_browser(GTK_WINDOW(w.shell.window), requested);
        w.decided(stays);
        if (stays) return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // The page that leads there is the one the window shows, not one it is being redirected to.
    if (destination == Destination::browser && !settings_view)
        destination = login_site_destination(requested, shown_page(w.view).value_or(page),
                                             relay ? relay->url : "",
                                             login_sites_of(webkit_web_view_get_context(w.view)));
    switch (destination) {
        case Destination::relay:
            if (!settings_view) return false;
            webkit_policy_decision_ignore(decision);
            w.shell.show_server(relay->server, requested);
            return true;
        case Destination::at_relay:
            // A server's page goes on: its web process asks the relay instead, the request's method
            // and body kept (page_requests.hpp).
            if (!settings_view) return false;
            webkit_policy_decision_ignore(decision);
            if (auto at = address_at_relay(requested, relay->url, relay->server))
                w.shell.show_server(relay->server, *at);
            return true;
        case Destination::settings:
            if (settings_view) return false;
            break;
        case Destination::login_site:
        case Destination::maybe_login_site:
            // The window asks for its own navigation, which its page's process tells from a
            // frame's; a frame's goes to the browser on a click, as any other address.
            if (destination == Destination::maybe_login_site &&
                webkit_navigation_action_is_user_gesture(action))
                note_clicked_site(w.view, requested);
            judged_by_page_process(decision);
            return true;
        case Destination::browser:
            // The settings page has no way out but the relay: an address it goes to that is no
            // longer the running relay's is nobody's.
            if (!settings_view) open_in_browser_once(w.shell, w.window, action, requested);
            break;
        case Destination::nowhere:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return true;
}

std::string server_of_pages(Shell& shell, WebKitWebView* view,
                            const std::optional<RelayPage>& relay) {
    if (const std::string* own = shell.contexts.server_of(webkit_web_view_get_context(view)))
        return *own;
    return relay ? relay->server : "";
}

void note_user_action(Shell& shell) {
    shell.user_action = true;
}

bool take_user_action(Shell& shell, WebKitNavigationAction* action) {
    if (!webkit_navigation_action_is_user_gesture(action) || !shell.user_action) return false;
    shell.user_action = false;
    return true;
}

void open_in_browser_once(Shell& shell, GtkWindow* parent, WebKitNavigationAction* action,
                          const char* uri) {
    if (shell.open_in_browser && take_user_action(shell, action))
        shell.open_in_browser(parent, uri);
}

}  // namespace qor::app
