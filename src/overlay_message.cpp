/*
 * Shows a short text in a styled label and hides it after OVERLAY_MESSAGE_MS. The label carries
 * its own timer state as object data: show_overlay_message arms the timer, hide_now clears it when
 * it fires, and on_destroy cancels it if the label goes first. They look that state up without a
 * check, so they work only on a label made by create_overlay_message.
 */
#include "src/overlay_message.hpp"

namespace qor::app {

namespace {

// The pending hide: goes with the label, and the label's end removes it.
struct Hiding {
    guint source = 0;
};

Hiding& hiding_of(GtkWidget* overlay) {
    return *static_cast<Hiding*>(g_object_get_data(G_OBJECT(overlay), "qor-message-hiding"));
}

gboolean hide_now(gpointer data) {
    auto* overlay = static_cast<GtkWidget*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten here; otherwise the next
    // message or the label's end would try to remove a source that is gone.
    hiding_of(overlay).source = 0;
    gtk_widget_hide(overlay);
    return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget* overlay, gpointer) {
    Hiding& hiding = hiding_of(overlay);
    if (hiding.source) g_source_remove(hiding.source);
    hiding.source = 0;
}

}  // namespace

GtkWidget* create_overlay_message() {
    GtkWidget* label = gtk_label_new(nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    gtk_style_context_add_class(style, "osd");
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "label { padding: 12px 24px; border-radius: 12px; font-size: 120%; }", -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    // Where full screen leaves nothing else: the top of the page, clear of the zoom's level.
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_top(label, 48);
    g_object_set_data_full(G_OBJECT(label), "qor-message-hiding", new Hiding,
                           [](gpointer p) { delete static_cast<Hiding*>(p); });
    g_signal_connect(label, "destroy", G_CALLBACK(on_destroy), nullptr);
    // The window's show_all leaves it hidden.
    gtk_widget_set_no_show_all(label, TRUE);
    return label;
}

void show_overlay_message(GtkWidget* overlay, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(overlay), text.c_str());
    gtk_widget_show(overlay);
    Hiding& hiding = hiding_of(overlay);
    // A message shown while another is up gets the full delay: left in place, the earlier timer
    // would hide the new text too soon.
    if (hiding.source) g_source_remove(hiding.source);
    hiding.source = g_timeout_add(OVERLAY_MESSAGE_MS, hide_now, overlay);
}

}  // namespace qor::app
