#pragma once
// The whole keyboard for a page: while captured, every key goes to the page, the desktop's own
// shortcuts included (Super, Alt+Tab, Alt+F4, Ctrl+Alt+arrows, Print). On X11 the window grabs the
// keyboard; on Wayland the same grab has GTK ask the compositor to inhibit its shortcuts (which
// may ask the user first). The X server keeps Ctrl+Alt+F-keys for itself whatever grabs them.
// Main thread only.

#include <gtk/gtk.h>

namespace qor::app {

// Grabs the keyboard for the shown `window`; false when the window system refused (another
// program holds a grab, the window is not viewable). `focus_lost(data)` runs when the window
// manager gives the focus to another window meanwhile: on X11 GTK says nothing of it while the
// grab holds (the window stays active in its eyes), and every key would still come here.
bool grab_keyboard(GtkWidget* window, void (*focus_lost)(gpointer), gpointer data);

// Whether the keyboard's focus is in `window`, or in a menu of ours: on X11 as the server has it,
// for GTK takes the window for inactive while one of its menus holds the grab, and for active
// while a grab holds though the focus went elsewhere.
bool keyboard_focus_in(GtkWidget* window);

// Gives the keyboard back, if the window's seat has it.
void ungrab_keyboard(GtkWidget* window);

// The key that gives a captured keyboard back: the right Ctrl key pressed and released alone, as
// the remote-desktop clients users know have it. A remote desktop acts on no Ctrl tapped alone,
// the key goes to the page all the same (a Ctrl pressed and released there), and Ctrl with any
// other key or a click is never it: the right Ctrl stays the remote's in every shortcut.
class ReleaseChord {
public:
    // A key event the window got (press or release): true when it completes the chord.
    bool key(const GdkEventKey* event);
    // A pointer button pressed meanwhile (Ctrl+click is no chord).
    void button() { armed_ = false; }

private:
    bool armed_ = false;
};

}  // namespace qor::app
