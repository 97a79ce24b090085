#pragma once
// What the engine asks the application to allow a page: the clipboard (a console's copy and
// paste) and notifications (a session about to end) for the running relay's pages only; anything
// else, and anything for another page, the settings page included, is refused. Main thread only.

#include <webkit2/webkit2.h>

#include "src/core/app_state.hpp"

namespace qor::app {

// The view's "permission-request": allows or denies `request` at once. Always true (decided).
bool decide_permission(const AppState& state, WebKitWebView* view,
                       WebKitPermissionRequest* request);

}  // namespace qor::app
