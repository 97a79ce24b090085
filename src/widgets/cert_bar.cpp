/*
 * Builds the warning bar once, hidden, and links its buttons to its window: create_cert_bar hands
 * the window's actions to the "response" handler, where on_response picks the one to run.
 */
#include "src/widgets/cert_bar.hpp"

#include <memory>
#include <utility>

#include "src/desktop/owned_handlers.hpp"
#include "src/widgets/info_bars.hpp"

namespace qor::app {

namespace {

// Above zero because GTK keeps the negative values for its own responses. The close button sends
// GTK_RESPONSE_CLOSE (-7), which matches neither, so on_response only hides the bar.
enum Response : gint { RESPONSE_SETTINGS = 1, RESPONSE_RELOAD = 2 };

void on_response(GtkInfoBar*, gint response, gpointer data) {
    const auto& actions = *static_cast<const CertBarActions*>(data);
    actions.hide();
    if (response == RESPONSE_SETTINGS)
        actions.settings();
    else if (response == RESPONSE_RELOAD)
        actions.reload();
}

}  // namespace

GtkWidget* create_cert_bar(CertBarActions does) {
    GtkWidget* bar = create_info_bar(
        GTK_MESSAGE_WARNING, CERT_BAR_CLOSE,
        {{CERT_BAR_SETTINGS, RESPONSE_SETTINGS}, {CERT_BAR_RELOAD, RESPONSE_RELOAD}});
    GtkWidget* title = bar_label(nullptr);
    g_autofree gchar* markup = g_markup_printf_escaped("<b>%s</b>", CERT_BAR_TITLE);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    GtkWidget* text = bar_label(CERT_BAR_TEXT);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), column, TRUE,
                       TRUE, 0);

    AtkObject* accessible = gtk_widget_get_accessible(bar);
    atk_object_set_name(accessible, CERT_BAR_TITLE);
    atk_object_set_description(accessible, CERT_BAR_TEXT);

    connect_owning(bar, "response", G_CALLBACK(on_response),
                   std::make_unique<CertBarActions>(std::move(does)));
    // After the packing, because it shows every child and then hides the bar alone: show_cert_bar
    // then needs only gtk_widget_show on the bar, not on what it holds.
    finish_info_bar(bar);
    return bar;
}

void hide_cert_bar(GtkWidget* bar, GtkWidget* page) {
    hide_info_bar(bar, page);
}

void show_cert_bar(GtkWidget* bar) {
    gtk_widget_show(bar);
}

}  // namespace qor::app
