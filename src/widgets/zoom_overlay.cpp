#include "src/widgets/zoom_overlay.hpp"

#include "src/widgets/transient_label.hpp"

namespace qor::app {

GtkWidget* create_zoom_overlay() {
    // In the middle of the page, at a size that reads at a glance.
    return create_transient_label({.font_percent = 150});
}

void show_zoom_overlay(GtkWidget* overlay, const std::string& text) {
    show_transient_label(overlay, text, ZOOM_OVERLAY_MS);
}

}  // namespace qor::app
