/*
 * Sets a view's zoom to the level kept for its web context's server.
 */
#include "src/window_zoom.hpp"

#include "src/zoom.hpp"

namespace qor::app {

void apply_kept_zoom(Shell& shell, WebKitWebView* view) {
    webkit_web_view_set_zoom_level(
        view, shell.zoom.level(shell.contexts.server_of(webkit_web_view_get_context(view))));
}

}  // namespace qor::app
