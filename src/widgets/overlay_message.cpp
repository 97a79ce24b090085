#include "src/widgets/overlay_message.hpp"

#include "src/widgets/transient_label.hpp"

namespace qor::app {

GtkWidget* create_overlay_message() {
    // Where full screen leaves nothing else: the top of the page, clear of the zoom's level.
    return create_transient_label(
        {.font_percent = 120, .valign = GTK_ALIGN_START, .margin_top = 48, .wraps = true});
}

void show_overlay_message(GtkWidget* overlay, const std::string& text) {
    show_transient_label(overlay, text, OVERLAY_MESSAGE_MS);
}

}  // namespace qor::app
