/*
 * The zoom level is kept per server, and the server is found from a view's web context. A change
 * starts from the window's present level, is stored, then goes to the views that share the
 * context. Main thread only.
 */
#include "src/window/window_zoom.hpp"

#include "src/desktop/zoom.hpp"
#include "src/widgets/header_bar.hpp"
#include "src/widgets/zoom_overlay.hpp"
#include "src/window/app_window.hpp"

namespace qor::app {

void apply_kept_zoom(Shell& shell, WebKitWebView* view) {
    webkit_web_view_set_zoom_level(
        view, shell.zoom.level(shell.contexts.server_of(webkit_web_view_get_context(view))));
}

void change_zoom(AppWindow& w, int direction) {
    const double level = zoom_step(webkit_web_view_get_zoom_level(w.view), direction);
    WebKitWebContext* context = webkit_web_view_get_context(w.view);
    w.shell.zoom.set(w.shell.contexts.server_of(context), level);
    // w's own view has no call of its own: it gets the level through this list.
    for (AppWindow* other : w.shell.windows) {
        if (webkit_web_view_get_context(other->view) != context) continue;
        webkit_web_view_set_zoom_level(other->view, level);
        refresh_header_menu(other->header);
    }
    show_zoom_overlay(w.zoom_overlay, zoom_label(level));
}

}  // namespace qor::app
