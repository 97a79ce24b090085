#pragma once
// The bar that tells the user, whatever page is open, that the relay refused the server's new
// certificate for one of the page's requests: the page itself may show only its own error. It
// knows nothing of its window, which gives it what its buttons do (which windows show it:
// cert_verdicts.hpp).

#include <functional>

#include <gtk/gtk.h>

namespace qor::app {

inline constexpr const char* CERT_BAR_TITLE = "Certificat du serveur différent";
inline constexpr const char* CERT_BAR_TEXT =
    "Comparez la nouvelle empreinte avec celle affichée sur le serveur avant de l'accepter dans "
    "les réglages.";
inline constexpr const char* CERT_BAR_SETTINGS = "Réglages";
inline constexpr const char* CERT_BAR_RELOAD = "Recharger";
inline constexpr const char* CERT_BAR_CLOSE = "Fermer";

// What the bar's buttons do, given by its window; each hides the bar first.
struct CertBarActions {
    std::function<void()> hide;      // the bar goes (hide_cert_bar)
    std::function<void()> settings;  // "Réglages": the way back to the settings page
    std::function<void()> reload;    // "Recharger": the window's page again, which then shows the
                                     // relay's own page with the new fingerprint
};

// A bar, hidden. Main thread.
GtkWidget* create_cert_bar(CertBarActions actions);

// Hides the bar; the keyboard focus, if it was in the bar, goes to `page`. Main thread.
void hide_cert_bar(GtkWidget* bar, GtkWidget* page);

// Shows the bar. It takes no focus: the keys stay with the page, a console's included. Main
// thread.
void show_cert_bar(GtkWidget* bar);

}  // namespace qor::app
