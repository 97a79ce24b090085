#pragma once
// The short overlay that says the zoom level over the page while it changes. Main thread only.

#include <string>

#include <gtk/gtk.h>

namespace qor::app {

// How long the level stays shown after its last change.
inline constexpr guint ZOOM_OVERLAY_MS = 1500;

// The overlay, hidden: a label for a GtkOverlay, which clicks pass through.
GtkWidget* create_zoom_overlay();

// Shows `text` on the overlay until ZOOM_OVERLAY_MS after the last call.
void show_zoom_overlay(GtkWidget* overlay, const std::string& text);

}  // namespace qor::app
