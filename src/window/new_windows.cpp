/*
 * Sorts a page's request for a new window by where its address leads. The address asked for, the
 * page now shown and the running relay's address go to destination_of, and its answer selects a
 * window of the application, a launch of the browser or nothing.
 */
#include "src/window/new_windows.hpp"

#include <optional>
#include <string>

#include "src/engine/navigation_rules.hpp"
#include "src/window/navigation_policy.hpp"

namespace qor::app {

NewWindow requested_window(Shell& shell, GtkWindow* parent, WebKitWebView* opener,
                           WebKitNavigationAction* action) {
    const gchar* requested =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const gchar* shown = webkit_web_view_get_uri(opener);
    const std::optional<RelayPage> relay = running_relay_page(shell.state);
    // A null address or the absence of a running relay is passed on as an empty string.
    switch (destination_of(requested ? requested : "", shown ? shown : "", relay ? relay->url : "",
                           server_of_pages(shell, opener, relay))) {
        case Destination::relay:
        case Destination::at_relay:
            // The user action is taken only once the destination is known, so a request for the
            // settings page or for nowhere does not use up the click.
            if (!take_user_action(shell, action)) return NewWindow::none;
            return is_empty_document(requested ? requested : "") ? NewWindow::undecided
                                                                 : NewWindow::for_relay;
        // A login site is the window's own navigation's only.
        case Destination::login_site:
        case Destination::maybe_login_site:
        case Destination::browser:
            open_in_browser_once(shell, parent, action, requested);
            return NewWindow::none;
        case Destination::settings:
        case Destination::nowhere:
            return NewWindow::none;
    }
    return NewWindow::none;
}

void show_in_browser(GtkWindow* parent, const char* uri) {
    gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, nullptr);
}

}  // namespace qor::app
