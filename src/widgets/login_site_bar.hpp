#pragma once
// The bar that asks the user, in the window, whether the site that the server's page sends the
// window to may be shown there as a login site of the server (login_sites.hpp). It knows nothing
// of its window, which gives it what its buttons do.

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

namespace qor::app {

inline constexpr const char* LOGIN_SITE_OPEN_HERE = "Ouvrir ici";
inline constexpr const char* LOGIN_SITE_OPEN_IN_BROWSER = "Ouvrir dans le navigateur";
inline constexpr const char* LOGIN_SITE_CLOSE = "Fermer";

// "{site} veut vous connecter à {server}. Ouvrir ce site dans la fenêtre Qor ?", both as
// addresses are written.
std::string login_site_question(std::string_view site, std::string_view server);

// What the bar's buttons do, given by its window; each hides the bar first.
struct LoginSiteBarActions {
    std::function<void()> hide;             // the bar goes (hide_login_site_bar)
    std::function<void()> open_here;        // "Ouvrir ici"
    std::function<void()> open_in_browser;  // "Ouvrir dans le navigateur"
};

// A bar, hidden. Main thread.
GtkWidget* create_login_site_bar(LoginSiteBarActions actions);

// Shows the bar with `question`, as text. It takes no focus: a key the page was given never
// answers it. Main thread.
void show_login_site_bar(GtkWidget* bar, const std::string& question);

// Hides the bar; the keyboard focus, if it was in the bar, goes to `page`. Main thread.
void hide_login_site_bar(GtkWidget* bar, GtkWidget* page);

// The question the bar shows now ("" when hidden). Main thread.
std::string login_site_bar_question(GtkWidget* bar);

}  // namespace qor::app
