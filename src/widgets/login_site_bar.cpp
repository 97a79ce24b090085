#include "src/widgets/login_site_bar.hpp"

#include <memory>
#include <utility>

#include "src/desktop/owned_handlers.hpp"

namespace qor::app {

namespace {

enum Response : gint { RESPONSE_OPEN_HERE = 1, RESPONSE_OPEN_IN_BROWSER = 2 };

constexpr const char* QUESTION_LABEL = "qor-question";

void on_response(GtkInfoBar*, gint response, gpointer data) {
    const auto& actions = *static_cast<const LoginSiteBarActions*>(data);
    actions.hide();
    if (response == RESPONSE_OPEN_HERE)
        actions.open_here();
    else if (response == RESPONSE_OPEN_IN_BROWSER)
        actions.open_in_browser();
}

GtkLabel* question_of(GtkWidget* bar) {
    return GTK_LABEL(g_object_get_data(G_OBJECT(bar), QUESTION_LABEL));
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
        gtk_widget_set_tooltip_text(widget, LOGIN_SITE_CLOSE);
        atk_object_set_name(gtk_widget_get_accessible(widget), LOGIN_SITE_CLOSE);
    }
}

}  // namespace

std::string login_site_question(std::string_view site, std::string_view server) {
    return std::string(site) + " veut vous connecter à " + std::string(server) +
           ". Ouvrir ce site dans la fenêtre Qor ?";
}

GtkWidget* create_login_site_bar(LoginSiteBarActions does) {
    GtkWidget* bar = gtk_info_bar_new();
    GtkInfoBar* info = GTK_INFO_BAR(bar);
    gtk_info_bar_set_message_type(info, GTK_MESSAGE_QUESTION);
    gtk_info_bar_set_show_close_button(info, TRUE);
    name_close_button(info);

    // Plain text, never markup: the addresses come from the pages.
    GtkWidget* question = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(question), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(question), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(question), 0);
    // Narrow rather than wide: the bar must fit the narrowest window beside its buttons.
    gtk_label_set_width_chars(GTK_LABEL(question), 10);
    gtk_label_set_max_width_chars(GTK_LABEL(question), 90);
    g_object_set_data(G_OBJECT(bar), QUESTION_LABEL, question);
    gtk_box_pack_start(GTK_BOX(gtk_info_bar_get_content_area(info)), question, TRUE, TRUE, 0);

    // As the certificate bar's: no mnemonics, stacked, in the order they are seen.
    GtkWidget* actions = gtk_info_bar_get_action_area(info);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(actions), GTK_ORIENTATION_VERTICAL);
    for (GtkWidget* button :
         {gtk_info_bar_add_button(info, LOGIN_SITE_OPEN_HERE, RESPONSE_OPEN_HERE),
          gtk_info_bar_add_button(info, LOGIN_SITE_OPEN_IN_BROWSER, RESPONSE_OPEN_IN_BROWSER)})
        gtk_box_set_child_packing(GTK_BOX(actions), button, FALSE, FALSE, 0, GTK_PACK_START);

    connect_owning(bar, "response", G_CALLBACK(on_response),
                   std::make_unique<LoginSiteBarActions>(std::move(does)));
    gtk_widget_show_all(bar);
    gtk_widget_hide(bar);
    // The window's show_all leaves it hidden.
    gtk_widget_set_no_show_all(bar, TRUE);
    return bar;
}

void show_login_site_bar(GtkWidget* bar, const std::string& question) {
    gtk_label_set_text(question_of(bar), question.c_str());
    atk_object_set_name(gtk_widget_get_accessible(bar), question.c_str());
    gtk_widget_show(bar);
}

void hide_login_site_bar(GtkWidget* bar, GtkWidget* page) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(bar);
    GtkWidget* focus =
        GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
    const bool had_focus = focus && (focus == bar || gtk_widget_is_ancestor(focus, bar));
    gtk_widget_hide(bar);
    gtk_label_set_text(question_of(bar), "");
    if (had_focus && page) gtk_widget_grab_focus(page);
}

std::string login_site_bar_question(GtkWidget* bar) {
    return gtk_widget_get_visible(bar) ? gtk_label_get_text(question_of(bar)) : "";
}

}  // namespace qor::app
