#pragma once
// The main window remembers its size and whether it was maximized, as GNOME applications do: the
// state file window.ini holds them from one close to the next start. Main thread only.

#include <optional>

#include <glib.h>
#include <gtk/gtk.h>

namespace qor::app {

// The main window as it first opens, and the least it may be made.
inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* MAIN_WINDOW_TITLE = "Qor";
inline constexpr int MAIN_WINDOW_WIDTH = 1200;
inline constexpr int MAIN_WINDOW_HEIGHT = 800;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 380;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 500;

inline constexpr const char* WINDOW_STATE_FILE = "window.ini";

// The size the window has when it is neither maximized, full screen nor tiled.
struct WindowState {
    int width;
    int height;
    bool maximized;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The state `file` holds, or nothing when any of it is missing or out of range.
std::optional<WindowState> read_window_state(GKeyFile* file);

// At most `max_width` × `max_height`, the monitor's work area.
WindowState clamp_window_state(WindowState state, int max_width, int max_height);

// Gives `window`, not shown yet, the saved state (clamped to the monitor it will open on) and
// saves its state each time the user closes it. Without a saved state it keeps its defaults.
void remember_window_state(GtkWindow* window);

}  // namespace qor::app
