/*
 * Builds a hidden notice whose button runs the window's reload function, then sets its text and
 * reveals it each time show_crash_notice is called.
 */
#include "src/widgets/crash_notice.hpp"

#include <memory>

#include "src/desktop/owned_handlers.hpp"
#include "src/widgets/notice.hpp"

namespace qor::app {

namespace {

constexpr const char* BUTTON_KEY = "qor-crash-reload";

void on_reload(GtkButton*, gpointer reload) {
    (*static_cast<std::function<void()>*>(reload))();
}

}  // namespace

GtkWidget* create_crash_notice(std::function<void()> reload) {
    GtkWidget* notice = create_notice(CRASH_TITLE, {CRASH_TEXT, CRASH_HINT});
    GtkWidget* button = gtk_button_new_with_label(CRASH_RELOAD);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "suggested-action");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    connect_owning(button, "clicked", G_CALLBACK(on_reload),
                   std::make_unique<std::function<void()>>(std::move(reload)));
    gtk_box_pack_start(GTK_BOX(notice), button, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(notice), BUTTON_KEY, button);
    // A gtk_widget_show_all on the window skips the notice while this is set.
    gtk_widget_set_no_show_all(notice, TRUE);
    return notice;
}

void show_crash_notice(GtkWidget* notice, bool out_of_memory, bool again) {
    const char* what = out_of_memory ? CRASH_MEMORY_TEXT : CRASH_TEXT;
    // `again` wins over the cause: with both flags true the text is CRASH_AGAIN_TEXT, not
    // CRASH_MEMORY_TEXT.
    set_notice_texts(notice, {again ? CRASH_AGAIN_TEXT : what, CRASH_HINT});
    // Cleared first, or the gtk_widget_show_all below would do nothing on the notice.
    gtk_widget_set_no_show_all(notice, FALSE);
    gtk_widget_show_all(notice);
    auto* button = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(notice), BUTTON_KEY));
    gtk_widget_grab_focus(button);
}

}  // namespace qor::app
