#pragma once
// A label over the page that hides itself a moment after it was last set, in the theme's
// on-screen display colours: the zoom's level, the window's short messages. Clicks pass through
// the GtkOverlay it is put in. Main thread only.

#include <string>

#include <gtk/gtk.h>

namespace qor::app {

// How a transient label looks: its font size, where it sits over the page, and whether long
// texts wrap.
struct TransientLook {
    int font_percent = 100;
    GtkAlign valign = GTK_ALIGN_CENTER;
    int margin_top = 0;
    bool wraps = false;
};

// The label, hidden, for a GtkOverlay over the window's content.
GtkWidget* create_transient_label(const TransientLook& look);

// Shows `text` (its lines one under the other) until `shown_ms` after the last call.
void show_transient_label(GtkWidget* label, const std::string& text, guint shown_ms);

}  // namespace qor::app
