#pragma once
// What a window shows when the process of its page has ended (an engine fault, or killed for its
// memory): what happened, and a way to load the page again. The relay goes on meanwhile. The page
// is never loaded again on its own, so a page that ends its process each time cannot loop.
// Main thread only.

#include <functional>

#include <gtk/gtk.h>

namespace qor::app {

inline constexpr const char* CRASH_TITLE = "La page s'est arrêtée";
inline constexpr const char* CRASH_TEXT =
    "Le processus qui affichait cette page s'est arrêté de façon inattendue.";
inline constexpr const char* CRASH_MEMORY_TEXT =
    "Le processus qui affichait cette page a été arrêté : il utilisait trop de mémoire.";
inline constexpr const char* CRASH_AGAIN_TEXT =
    "La page s'est de nouveau arrêtée peu après avoir été rechargée.";
inline constexpr const char* CRASH_HINT =
    "La connexion au serveur est conservée : rechargez la page pour la retrouver.";
inline constexpr const char* CRASH_RELOAD = "Recharger";

// The notice, hidden; "Recharger" runs `reload`, which it owns.
GtkWidget* create_crash_notice(std::function<void()> reload);

// Shows the notice: `out_of_memory`, the process was ended for the memory it used; `again`, the
// page ended again soon after it was reloaded. The "Recharger" button takes the focus, so that
// Enter reloads.
void show_crash_notice(GtkWidget* notice, bool out_of_memory, bool again);

}  // namespace qor::app
