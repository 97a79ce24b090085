/*
 * Answers a page's permission request on the spot, by its kind and by what the view shows, and
 * keeps nothing between calls.
 */
#include "src/engine/permissions.hpp"

#include "src/engine/navigation_rules.hpp"

namespace qor::app {

bool decide_permission(const AppState& state, WebKitWebView* view,
                       WebKitPermissionRequest* request) {
    const bool asked_for_what_consoles_use = WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ||
                                             WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request);
    if (asked_for_what_consoles_use && shows_relay_page(state, view))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // Ends the signal's emission, so the engine's default handler does not answer again.
    return true;
}

}  // namespace qor::app
