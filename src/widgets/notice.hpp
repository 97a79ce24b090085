#pragma once
// What a window shows in place of a page it cannot show: a title and texts, centred, that a
// screen reader reads as an alert, and perhaps a button. Main thread.

#include <initializer_list>

#include <gtk/gtk.h>

namespace qor::app {

// The first text is also the alert's description.
GtkWidget* create_notice(const char* title, std::initializer_list<const char*> texts);

// The notice's labels after its title, in order.
void set_notice_texts(GtkWidget* notice, std::initializer_list<const char*> texts);

}  // namespace qor::app
