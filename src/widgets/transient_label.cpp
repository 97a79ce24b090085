/*
 * Makes a styled label that a main-loop timeout hides again. The label carries its timer record as
 * object data: showing restarts the timeout, the timeout hides the label, and destroying the label
 * cancels what is pending. The record's source id is non-zero only while a timeout is pending.
 */
#include "src/widgets/transient_label.hpp"

namespace qor::app {

namespace {

constexpr const char* HIDING_KEY = "qor-transient-hiding";

// The pending hide: goes with the label, and the label's end removes it.
struct Hiding {
    guint source = 0;
};

Hiding& hiding_of(GtkWidget* label) {
    return *static_cast<Hiding*>(g_object_get_data(G_OBJECT(label), HIDING_KEY));
}

gboolean hide_now(gpointer data) {
    auto* label = static_cast<GtkWidget*>(data);
    // The source ends when this returns, so its id is forgotten; a later g_source_remove must not
    // get a dead id.
    hiding_of(label).source = 0;
    gtk_widget_hide(label);
    return G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget* label, gpointer) {
    Hiding& hiding = hiding_of(label);
    // The timeout holds a bare pointer to the label, so it must not outlive it.
    if (hiding.source) g_source_remove(hiding.source);
    hiding.source = 0;
}

}  // namespace

GtkWidget* create_transient_label(const TransientLook& look) {
    GtkWidget* label = gtk_label_new(nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    gtk_style_context_add_class(style, "osd");
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    const std::string rule = "label { padding: 12px 24px; border-radius: 12px; font-size: " +
                             std::to_string(look.font_percent) + "%; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (look.wraps) {
        gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    }
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, look.valign);
    gtk_widget_set_margin_top(label, look.margin_top);
    // Freed when the label is finalized, which comes after "destroy", so on_destroy still finds
    // the record.
    g_object_set_data_full(G_OBJECT(label), HIDING_KEY, new Hiding,
                           [](gpointer p) { delete static_cast<Hiding*>(p); });
    g_signal_connect(label, "destroy", G_CALLBACK(on_destroy), nullptr);
    // The window's show_all leaves it hidden.
    gtk_widget_set_no_show_all(label, TRUE);
    return label;
}

void show_transient_label(GtkWidget* label, const std::string& text, guint shown_ms) {
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_widget_show(label);
    Hiding& hiding = hiding_of(label);
    // The old timeout would cut the new text short: with 4000 ms, a text set 1000 ms after another
    // stays until 5000 ms, not 4000.
    if (hiding.source) g_source_remove(hiding.source);
    hiding.source = g_timeout_add(shown_ms, hide_now, label);
}

}  // namespace qor::app
