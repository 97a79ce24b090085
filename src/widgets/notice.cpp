/*
 * Builds a centred column of a bold heading and wrapping texts, and later replaces the texts in
 * place. Each text label is marked with object data that the heading lacks, so an update can walk
 * the column's children and pick out the texts.
 */
#include "src/widgets/notice.hpp"

#include <vector>

namespace qor::app {

namespace {

constexpr const char* TEXT_KEY = "qor-notice-text";

GtkWidget* wrapping_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    // Only the mark's presence counts; it is 1 because a zero would read back as no mark.
    g_object_set_data(G_OBJECT(label), TEXT_KEY, GINT_TO_POINTER(1));
    return label;
}

}  // namespace

GtkWidget* create_notice(const char* title, std::initializer_list<const char*> texts) {
    GtkWidget* heading = gtk_label_new(nullptr);
    // Escaped, so that a title such as "A & B" is not parsed as markup.
    g_autofree gchar* markup =
        g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", title);
    gtk_label_set_markup(GTK_LABEL(heading), markup);
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(column), 24);
    gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
    for (const char* text : texts)
        gtk_box_pack_start(GTK_BOX(column), wrapping_label(text), FALSE, FALSE, 0);

    AtkObject* accessible = gtk_widget_get_accessible(column);
    atk_object_set_role(accessible, ATK_ROLE_ALERT);
    atk_object_set_name(accessible, title);
    if (texts.size() > 0) atk_object_set_description(accessible, *texts.begin());
    return column;
}

void set_notice_texts(GtkWidget* notice, std::initializer_list<const char*> texts) {
    // Only the list is ours to free; the widgets in it stay the column's.
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(notice));
    auto text = texts.begin();
    // Stops at the shorter side: with three labels and two texts the third label keeps its old
    // text, and texts beyond the last label are dropped.
    for (GList* child = children; child && text != texts.end(); child = child->next) {
        if (!g_object_get_data(G_OBJECT(child->data), TEXT_KEY)) continue;
        gtk_label_set_text(GTK_LABEL(child->data), *text++);
    }
    if (texts.size() > 0)
        atk_object_set_description(gtk_widget_get_accessible(notice), *texts.begin());
}

}  // namespace qor::app
