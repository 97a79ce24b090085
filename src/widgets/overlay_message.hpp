#pragma once
// A short message over the top of the page, in the zoom overlay's style: the way out of full
// screen when it begins, and what the window could not do with the keyboard. Never a dialog: the
// page goes on under it, and clicks pass through. Main thread only.

#include <string>

#include <gtk/gtk.h>

namespace qor::app {

// How long a message stays shown after it was last set.
inline constexpr guint OVERLAY_MESSAGE_MS = 4000;

// The message's label, hidden, for a GtkOverlay over the window's content.
GtkWidget* create_overlay_message();

// Shows `text` (its lines one under the other) until OVERLAY_MESSAGE_MS after the last call.
void show_overlay_message(GtkWidget* overlay, const std::string& text);

}  // namespace qor::app
