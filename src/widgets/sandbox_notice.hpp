#pragma once
// What the main window shows in place of any page when the engine's sandbox cannot start: the
// pages never run without it.

#include <string>

#include <gtk/gtk.h>

namespace qor::app {

inline constexpr const char* SANDBOX_NOTICE_TITLE = "Affichage des pages impossible";
inline constexpr const char* SANDBOX_NOTICE_TEXT =
    "Qor n'affiche les pages qu'isolées dans le bac à sable du moteur web, et ce bac à sable ne "
    "peut pas démarrer sur cette machine : les espaces de noms utilisateur y sont sans doute "
    "désactivés.";

// The title, the text and `reason` (the French text of the failure), centred. Main thread.
GtkWidget* create_sandbox_notice(const std::string& reason);

}  // namespace qor::app
