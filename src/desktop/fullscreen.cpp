/*
 * Asks the GdkWindow for its state on each call instead of keeping a flag, so the label and the
 * toggle follow changes made elsewhere.
 */
#include "src/desktop/fullscreen.hpp"

namespace qor::app {

bool is_fullscreen(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    // There is no GdkWindow before realization.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

const char* fullscreen_label(GtkWidget* window) {
    return is_fullscreen(window) ? LEAVE_FULLSCREEN_LABEL : FULLSCREEN_LABEL;
}

void toggle_fullscreen(GtkWidget* window) {
    if (is_fullscreen(window))
        gtk_window_unfullscreen(GTK_WINDOW(window));
    else
        gtk_window_fullscreen(GTK_WINDOW(window));
}

}  // namespace qor::app
