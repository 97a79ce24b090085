#include "src/cert_bar.hpp"

#include <cstdint>

#include "src/app_scheme.hpp"
#include "src/app_window.hpp"

namespace qor::app {

namespace {

enum Response : gint { RESPONSE_SETTINGS = 1, RESPONSE_RELOAD = 2 };

void on_response(GtkInfoBar*, gint response, gpointer data) {
    auto* w = static_cast<AppWindow*>(data);
    hide_cert_bar(*w);
    if (response == RESPONSE_SETTINGS)
        go_back_to_settings(w->shell);
    else if (response == RESPONSE_RELOAD)
        webkit_web_view_reload(w->view);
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

struct Verdict {
    Shell* shell;
    std::uint64_t relay;
};

gboolean deliver_verdict(gpointer data) {
    auto* verdict = static_cast<Verdict*>(data);
    if (verdict->shell->verdict_relay.load() == verdict->relay) show_cert_bars(*verdict->shell);
    return G_SOURCE_REMOVE;
}

void free_verdict(gpointer data) {
    delete static_cast<Verdict*>(data);
}

}  // namespace

GtkWidget* create_cert_bar(AppWindow& window) {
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
    // text keeps its width in a narrow window.
    // GTK packs them from the end, which would give them to the keyboard and to screen readers in
    // the reverse of the order they are seen in.
    GtkWidget* actions = gtk_info_bar_get_action_area(info);
    gtk_orientable_set_orientation(GTK_ORIENTABLE(actions), GTK_ORIENTATION_VERTICAL);
    for (GtkWidget* button : {gtk_info_bar_add_button(info, CERT_BAR_SETTINGS, RESPONSE_SETTINGS),
                              gtk_info_bar_add_button(info, CERT_BAR_RELOAD, RESPONSE_RELOAD)})
        gtk_box_set_child_packing(GTK_BOX(actions), button, FALSE, FALSE, 0, GTK_PACK_START);

    AtkObject* accessible = gtk_widget_get_accessible(bar);
    atk_object_set_name(accessible, CERT_BAR_TITLE);
    atk_object_set_description(accessible, CERT_BAR_TEXT);

    g_signal_connect(bar, "response", G_CALLBACK(on_response), &window);
    gtk_widget_show_all(bar);
    gtk_widget_hide(bar);
    // The window's show_all leaves it hidden.
    gtk_widget_set_no_show_all(bar, TRUE);
    return bar;
}

void hide_cert_bar(AppWindow& window) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window.window));
    const bool had_focus =
        focus && (focus == window.cert_bar || gtk_widget_is_ancestor(focus, window.cert_bar));
    gtk_widget_hide(window.cert_bar);
    if (had_focus) gtk_widget_grab_focus(GTK_WIDGET(window.view));
}

void show_cert_bars(Shell& shell) {
    for (AppWindow* w : shell.windows) {
        const gchar* uri = webkit_web_view_get_uri(w->view);
        if (uri && !is_app_uri(uri)) gtk_widget_show(w->cert_bar);
    }
}

std::function<void()> cert_verdicts_of_new_relay(Shell& shell) {
    const std::uint64_t relay = ++shell.verdict_relay;
    return [&shell, relay] {
        // A relay already replaced does not even reach the main loop.
        if (shell.verdict_relay.load() != relay) return;
        // Freed with the source, whether or not it runs.
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_verdict, new Verdict{&shell, relay},
                        free_verdict);
    };
}

}  // namespace qor::app
