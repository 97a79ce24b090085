#pragma once
// The bar that tells the user, whatever page is open, that the relay refused the server's new
// certificate for one of the page's requests: the page itself may show only its own error.

#include <functional>

#include <gtk/gtk.h>

#include "src/main_window.hpp"

namespace qor::app {

inline constexpr const char* CERT_BAR_TITLE = "Certificat du serveur différent";
inline constexpr const char* CERT_BAR_TEXT =
    "Comparez la nouvelle empreinte avec celle affichée sur le serveur avant de l'accepter dans "
    "les réglages.";
inline constexpr const char* CERT_BAR_SETTINGS = "Réglages";
inline constexpr const char* CERT_BAR_RELOAD = "Recharger";
inline constexpr const char* CERT_BAR_CLOSE = "Fermer";

// The bar of `window`, hidden. "Réglages" takes the way back to the settings page, "Recharger"
// reloads the window's page, which then shows the relay's own page with the new fingerprint.
// Main thread.
GtkWidget* create_cert_bar(AppWindow& window);

// Hides the bar; the keyboard focus, if it was in the bar, goes back to the page. Main thread.
void hide_cert_bar(AppWindow& window);

// Shows the bar in every window that shows a page other than the settings page. It takes no
// focus: the keys stay with the page, a console's included. Main thread.
void show_cert_bars(Shell& shell);

// The verdict callback of the relay that starts next (CommandEnv::cert_verdicts): callable from
// any thread, it hands the verdict to the main loop, where it is shown unless another relay has
// started since. The callbacks made before it fall silent. Refers to `shell`, which must outlive
// the runtime (see Shell).
std::function<void()> cert_verdicts_of_new_relay(Shell& shell);

}  // namespace qor::app
