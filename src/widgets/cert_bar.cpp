#include "src/widgets/cert_bar.hpp"

#include <memory>
#include <utility>

#include "src/desktop/owned_handlers.hpp"

namespace qor::app {

namespace {

enum Response : gint { RESPONSE_SETTINGS = 1, RESPONSE_RELOAD = 2 };

void on_response(GtkInfoBar*, gint response, gpointer data) {
    const auto& actions = *static_cast<const CertBarActions*>(data);
    actions.hide();
    if (response == RESPONSE_SETTINGS)
        actions.settings();
    else if (response == RESPONSE_RELOAD)
        actions.reload();
}

GtkWidget* wrapping_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Narrow rather than wide: the bar must fit the narrowest window beside its buttons.
    gtk_label_set_width_chars(GTK_LABEL(label), 10);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 90);
    return label;
}

// GTK gives the close button of an info bar an icon only: it gets our name for screen readers.
void name_close_button(GtkInfoBar* bar) {
    GtkWidget* actions = gtk_info_bar_get_action_area(bar);
    GtkWidget* row = gtk_widget_get_parent(actions);
    if (!GTK_IS_CONTAINER(row)) return;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(row));
    for (GList* child = children; child; child = child->next) {
        auto* widget = GTK_WIDGET(child->data);
        if (widget == actions || !GTK_IS_BUTTON(widget)) continue;
        gtk_widget_set_tooltip_text(widget, CERT_BAR_CLOSE);
        atk_object_set_name(gtk_widget_get_accessible(widget), CERT_BAR_CLOSE);
    }
}

}  // namespace

GtkWidget* create_cert_bar(CertBarActions does) {
    GtkWidget* bar = gtk_info_bar_new();
    GtkInfoBar* info = GTK_INFO_BAR(bar);
    gtk_info_bar_set_message_type(info, GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(info, TRUE);
    name_close_button(info);

    GtkWidget* title = wrapping_label(nullptr);
    g_autofree gchar* markup = g_markup_printf_escaped("<b>%s</b>", CERT_BAR_TITLE);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    GtkWidget* text = wrapping_label(CERT_BAR_TEXT);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_info_bar_get_content_area(info)), column, TRUE, TRUE, 0);

    // No mnemonics: Alt and every other key belong to the page's consoles. Stacked, so that the
    // text keeps its width in a narrow window, and packed from the start: GTK packs them from the
    // end, which would give them to the keyboard and to screen readers in the reverse of the order
    // they are seen in.
    GtkWidget* actions = gtk_info_bar_get_action_area(info);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(actions), GTK_ORIENTATION_VERTICAL);
    for (GtkWidget* button : {gtk_info_bar_add_button(info, CERT_BAR_SETTINGS, RESPONSE_SETTINGS),
                              gtk_info_bar_add_button(info, CERT_BAR_RELOAD, RESPONSE_RELOAD)})
        gtk_box_set_child_packing(GTK_BOX(actions), button, FALSE, FALSE, 0, GTK_PACK_START);

    AtkObject* accessible = gtk_widget_get_accessible(bar);
    atk_object_set_name(accessible, CERT_BAR_TITLE);
    atk_object_set_description(accessible, CERT_BAR_TEXT);

    connect_owning(bar, "response", G_CALLBACK(on_response),
                   std::make_unique<CertBarActions>(std::move(does)));
    gtk_widget_show_all(bar);
    gtk_widget_hide(bar);
    // The window's show_all leaves it hidden.
    gtk_widget_set_no_show_all(bar, TRUE);
    return bar;
}

void hide_cert_bar(GtkWidget* bar, GtkWidget* page) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(bar);
    GtkWidget* focus =
        GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
    const bool had_focus = focus && (focus == bar || gtk_widget_is_ancestor(focus, bar));
    gtk_widget_hide(bar);
    if (had_focus && page) gtk_widget_grab_focus(page);
}

void show_cert_bar(GtkWidget* bar) {
    gtk_widget_show(bar);
}

}  // namespace qor::app
