/*
 * Builds and drives a bar that asks one question and offers two answers. The bar widget holds the
 * only state: creation hangs the question's label on it as object data, and showing, hiding and
 * reading the question find it there, so they take only a bar made here. A click comes in as GTK's
 * "response" signal and goes out through the caller's callbacks.
 */
#include "src/widgets/login_site_bar.hpp"

#include <memory>
#include <utility>

#include "src/desktop/owned_handlers.hpp"
#include "src/widgets/info_bars.hpp"

namespace qor::app {

namespace {

// Positive, since GTK keeps negative response ids for its own, such as the close button's.
enum Response : gint { RESPONSE_OPEN_HERE = 1, RESPONSE_OPEN_IN_BROWSER = 2 };

constexpr const char* QUESTION_LABEL = "qor-question";

void on_response(GtkInfoBar*, gint response, gpointer data) {
    const auto& actions = *static_cast<const LoginSiteBarActions*>(data);
    // Every response hides the bar; the close button's matches neither branch below, so it does
    // nothing more.
    actions.hide();
    if (response == RESPONSE_OPEN_HERE)
        actions.open_here();
    else if (response == RESPONSE_OPEN_IN_BROWSER)
        actions.open_in_browser();
}

GtkLabel* question_of(GtkWidget* bar) {
    return GTK_LABEL(g_object_get_data(G_OBJECT(bar), QUESTION_LABEL));
}

}  // namespace

std::string login_site_question(std::string_view site, std::string_view server) {
    return std::string(site) + " veut vous connecter à " + std::string(server) +
           ". Ouvrir ce site dans la fenêtre Qor ?";
}

GtkWidget* create_login_site_bar(LoginSiteBarActions does) {
    GtkWidget* bar = create_info_bar(GTK_MESSAGE_QUESTION, LOGIN_SITE_CLOSE,
                                     {{LOGIN_SITE_OPEN_HERE, RESPONSE_OPEN_HERE},
                                      {LOGIN_SITE_OPEN_IN_BROWSER, RESPONSE_OPEN_IN_BROWSER}});
    // Plain text, never markup: the addresses come from the pages, and may be cut anywhere.
    GtkWidget* question = bar_label(nullptr);
    // An address can be one long word without spaces, so lines may break inside a word too.
    gtk_label_set_line_wrap_mode(GTK_LABEL(question), PANGO_WRAP_WORD_CHAR);
    // Takes no reference: the pointer is good only while the bar keeps the label.
    g_object_set_data(G_OBJECT(bar), QUESTION_LABEL, question);
    gtk_box_pack_start(GTK_BOX(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), question, TRUE,
                       TRUE, 0);

    connect_owning(bar, "response", G_CALLBACK(on_response),
                   std::make_unique<LoginSiteBarActions>(std::move(does)));
    finish_info_bar(bar);
    return bar;
}

void show_login_site_bar(GtkWidget* bar, const std::string& question) {
    gtk_label_set_text(question_of(bar), question.c_str());
    atk_object_set_name(gtk_widget_get_accessible(bar), question.c_str());
    gtk_widget_show(bar);
}

void hide_login_site_bar(GtkWidget* bar, GtkWidget* page) {
    hide_info_bar(bar, page);
    gtk_label_set_text(question_of(bar), "");
}

std::string login_site_bar_question(GtkWidget* bar) {
    // The bar's own flag counts, whether or not its window is shown yet.
    return gtk_widget_get_visible(bar) ? gtk_label_get_text(question_of(bar)) : "";
}

}  // namespace qor::app
