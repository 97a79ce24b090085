/*
 * Builds the notice as one centred column of three labels: title, explanation and the reason given
 * by the caller. The column is returned with a floating reference, which the container it is added
 * to takes over.
 */
#include "src/sandbox_notice.hpp"

namespace qor::app {

namespace {

GtkWidget* wrapping_label(const char* text) {
    // Plain text, not markup: a < or & in the reason is shown as it is.
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    // Caps the natural width at about 60 characters; a longer reason wraps onto further lines.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    return label;
}

}  // namespace

GtkWidget* create_sandbox_notice(const std::string& reason) {
    GtkWidget* title = gtk_label_new(nullptr);
    // Escapes the title, so that its characters cannot break the surrounding span. The label keeps
    // its own copy of the text.
    g_autofree gchar* markup = g_markup_printf_escaped(
        "<span size=\"large\" weight=\"bold\">%s</span>", SANDBOX_NOTICE_TITLE);
    gtk_label_set_markup(GTK_LABEL(title), markup);
    gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
    gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(column), 24);
    gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), wrapping_label(SANDBOX_NOTICE_TEXT), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), wrapping_label(reason.c_str()), FALSE, FALSE, 0);

    // Gives assistive technology the column as an alert with a name and description; the reason is
    // only in its label.
    AtkObject* accessible = gtk_widget_get_accessible(column);
    atk_object_set_role(accessible, ATK_ROLE_ALERT);
    atk_object_set_name(accessible, SANDBOX_NOTICE_TITLE);
    atk_object_set_description(accessible, SANDBOX_NOTICE_TEXT);
    return column;
}

}  // namespace qor::app
