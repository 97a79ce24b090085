#pragma once
// What the window's bars above the page share (the certificate's, the login site's): a GTK info
// bar whose close button has a name for screen readers, whose buttons stand one above the other in
// the order they are seen, without mnemonics (Alt and every other key belong to the page's
// consoles), with labels that wrap in a narrow window, hidden until shown, and that gives the
// keyboard back to the page when it goes. Main thread only.

#include <initializer_list>
#include <utility>

#include <gtk/gtk.h>

namespace qor::app {

// A bar of `type`, its close button named `close_name`, with `buttons` (label, response); its
// content is the caller's, who then finishes it.
GtkWidget* create_info_bar(GtkMessageType type, const char* close_name,
                           std::initializer_list<std::pair<const char*, gint>> buttons);

// The bar and its content made: hidden, and left hidden by the window's show_all until shown.
void finish_info_bar(GtkWidget* bar);

// A label for a bar's content: left-aligned, narrow rather than wide so that the bar fits the
// narrowest window beside its buttons, wrapping at words. `text` as text, never markup; may be
// null.
GtkWidget* bar_label(const char* text);

// Hides the bar; the keyboard focus, if it was in the bar, goes to `page`.
void hide_info_bar(GtkWidget* bar, GtkWidget* page);

}  // namespace qor::app
