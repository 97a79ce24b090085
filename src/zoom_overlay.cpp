/*
 * A centred label that shows a text and hides itself after ZOOM_OVERLAY_MS. The label carries a
 * Hiding with the id of its pending timeout: showing a text restarts the timeout, and its end or
 * the label's clears the id. The functions here take only a widget made by create_zoom_overlay,
 * since hiding_of dereferences that data.
 */
#include "src/zoom_overlay.hpp"

namespace qor::app {

namespace {

// The pending hide: goes with the label, and the label's end removes it.
struct Hiding {
    guint source = 0;
};

Hiding& hiding_of(GtkWidget* overlay) {
    return *static_cast<Hiding*>(g_object_get_data(G_OBJECT(overlay), "qor-zoom-hiding"));
}

gboolean hide_now(gpointer data) {
    auto* overlay = static_cast<GtkWidget*>(data);
    // This source ends on return, so its id must not be left for a later g_source_remove.
    hiding_of(overlay).source = 0;
    gtk_widget_hide(overlay);
    return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget* overlay, gpointer) {
    Hiding& hiding = hiding_of(overlay);
    // The timeout holds a bare pointer to the label and must not outlive it.
    if (hiding.source) g_source_remove(hiding.source);
    hiding.source = 0;
}

}  // namespace

GtkWidget* create_zoom_overlay() {
    GtkWidget* label = gtk_label_new(nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    // The theme's on-screen display colours, at a size that reads at a glance.
    gtk_style_context_add_class(style, "osd");
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "label { padding: 12px 24px; border-radius: 12px; font-size: 150%; }", -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
    g_object_set_data_full(G_OBJECT(label), "qor-zoom-hiding", new Hiding,
                           [](gpointer p) { delete static_cast<Hiding*>(p); });
    g_signal_connect(label, "destroy", G_CALLBACK(on_destroy), nullptr);
    // The window's show_all leaves it hidden.
    gtk_widget_set_no_show_all(label, TRUE);
    return label;
}

void show_zoom_overlay(GtkWidget* overlay, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(overlay), text.c_str());
    gtk_widget_show(overlay);
    Hiding& hiding = hiding_of(overlay);
    // Otherwise the earlier text's timeout would hide the new text too soon.
    if (hiding.source) g_source_remove(hiding.source);
    hiding.source = g_timeout_add(ZOOM_OVERLAY_MS, hide_now, overlay);
}

}  // namespace qor::app
