#include "src/widgets/info_bars.hpp"

namespace qor::app {

namespace {

// GTK gives the close button of an info bar an icon only: it gets our name for screen readers.
void name_close_button(GtkInfoBar* bar, const char* name) {
    GtkWidget* actions = gtk_info_bar_get_action_area(bar);
    GtkWidget* row = gtk_widget_get_parent(actions);
    if (!GTK_IS_CONTAINER(row)) return;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(row));
    for (GList* child = children; child; child = child->next) {
        auto* widget = GTK_WIDGET(child->data);
        if (widget == actions || !GTK_IS_BUTTON(widget)) continue;
        gtk_widget_set_tooltip_text(widget, name);
        atk_object_set_name(gtk_widget_get_accessible(widget), name);
    }
}

}  // namespace

GtkWidget* create_info_bar(GtkMessageType type, const char* close_name,
                           std::initializer_list<std::pair<const char*, gint>> buttons) {
    GtkWidget* bar = gtk_info_bar_new();
    GtkInfoBar* info = GTK_INFO_BAR(bar);
    gtk_info_bar_set_message_type(info, type);
    gtk_info_bar_set_show_close_button(info, TRUE);
    name_close_button(info, close_name);
    // Stacked, so that the text keeps its width in a narrow window, and packed from the start:
    // GTK packs them from the end, which would give them to the keyboard and to screen readers in
    // the reverse of the order they are seen in.
    GtkWidget* actions = gtk_info_bar_get_action_area(info);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(actions), GTK_ORIENTATION_VERTICAL);
    for (const auto& [label, response] : buttons) {
        GtkWidget* button = gtk_info_bar_add_button(info, label, response);
        gtk_box_set_child_packing(GTK_BOX(actions), button, FALSE, FALSE, 0, GTK_PACK_START);
    }
    return bar;
}

void finish_info_bar(GtkWidget* bar) {
    gtk_widget_show_all(bar);
    gtk_widget_hide(bar);
    gtk_widget_set_no_show_all(bar, TRUE);
}

GtkWidget* bar_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_width_chars(GTK_LABEL(label), 10);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 90);
    return label;
}

void hide_info_bar(GtkWidget* bar, GtkWidget* page) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(bar);
    GtkWidget* focus =
        GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
    const bool had_focus = focus && (focus == bar || gtk_widget_is_ancestor(focus, bar));
    gtk_widget_hide(bar);
    if (had_focus && page) gtk_widget_grab_focus(page);
}

}  // namespace qor::app
