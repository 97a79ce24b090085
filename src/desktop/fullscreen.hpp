#pragma once
// Full screen, as the user asks for it (F11, the menus) or a page does (Element.requestFullscreen,
// which the engine carries out on the window). Main thread only.

#include <gtk/gtk.h>

namespace qor::app {

inline constexpr const char* FULLSCREEN_LABEL = "Plein écran";
inline constexpr const char* LEAVE_FULLSCREEN_LABEL = "Quitter le plein écran";

// Whether the window system has made `window` full screen.
bool is_fullscreen(GtkWidget* window);

// FULLSCREEN_LABEL, or LEAVE_FULLSCREEN_LABEL when `window` is full screen.
const char* fullscreen_label(GtkWidget* window);

// Full screen, or back from it. Leaving it also ends a page's full-screen element: the engine
// follows the window.
void toggle_fullscreen(GtkWidget* window);

}  // namespace qor::app
