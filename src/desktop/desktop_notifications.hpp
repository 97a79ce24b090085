#pragma once
// Desktop notifications (GNotification) from the process's application, for what a window says
// while the user looks elsewhere. Activating one brings its window to the front. Main thread only.

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace qor::app {

// Sends `title` and `body` (none when empty) as the notification `id`, which replaces the one of
// that id still shown, from the default GApplication: none when there is no registered one on a
// session bus (the window has said it already). Activating it presents `window` if it is still
// open, then calls `activated`, which is kept until then or until the notification is replaced
// or withdrawn.
void notify_desktop(GtkWidget* window, const std::string& id, const std::string& title,
                    const std::string& body, std::function<void()> activated = {});

// Withdraws the notification `id` if it is still shown.
void withdraw_desktop_notification(const std::string& id);

// Sends `message` as the notification `id` unless `window` is the active window.
void notify_unless_active(GtkWidget* window, const std::string& id, const std::string& message);

}  // namespace qor::app
