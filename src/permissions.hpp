#pragma once
// What the engine asks the application to allow a page: the clipboard (a console's copy and
// paste) and notifications (a session about to end) for the running relay's pages only; anything
// else, and anything for another page, the settings page included, is refused. Main thread only.

#include <webkit2/webkit2.h>

#include "src/app_state.hpp"
#include "src/shell.hpp"

namespace qor::app {

// The view's "permission-request": allows or denies `request` at once. Always true (decided).
bool decide_permission(const AppState& state, WebKitWebView* view,
                       WebKitPermissionRequest* request);

// The view's "show-notification": the page's notification, which the engine shows only once
// allowed, as a desktop notification of the application's that names the page's server, within
// the server's budget (page_notifications.hpp). False when there is none to send it from (the
// engine then shows it its own way).
bool show_page_notification(Shell& shell, WebKitWebView* view, WebKitNotification* notification);

}  // namespace qor::app
