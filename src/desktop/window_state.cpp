#include "src/desktop/window_state.hpp"

#include <algorithm>

#include "src/desktop/state_files.hpp"

namespace qor::app {

namespace {

constexpr const char* GROUP = "window";
// Beyond any monitor's size: a larger value is no size a window had.
constexpr int SIZE_MAX_PIXELS = 32767;

constexpr GdkWindowState UNSIZED_STATES = GdkWindowState(
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
    GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED |
    GDK_WINDOW_STATE_RIGHT_TILED);

// What the window is now, kept as it changes so that the state saved at close is the one it
// had before it was maximized or made full screen. Goes with the window.
struct Tracked {
    WindowState state;
    GdkWindowState now = GdkWindowState(0);
};

std::optional<int> read_size(GKeyFile* file, const char* key) {
    g_autoptr(GError) error = nullptr;
    const gint value = g_key_file_get_integer(file, GROUP, key, &error);
    if (error || value < 1 || value > SIZE_MAX_PIXELS) return std::nullopt;
    return value;
}

// The monitor the window opens on: the pointer's, as GTK centres a window there.
GdkRectangle work_area(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = nullptr;
    if (GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display))) {
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, SIZE_MAX_PIXELS, SIZE_MAX_PIXELS};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    if (tracked->now & UNSIZED_STATES) return;
    gtk_window_get_size(GTK_WINDOW(widget), &tracked->state.width, &tracked->state.height);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    tracked->now = event->new_window_state;
    // A window manager may drop the maximized state while the window is full screen: what counts
    // is the state full screen came from and goes back to.
    if (!(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN))
        tracked->state.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    const WindowState& state = static_cast<Tracked*>(data)->state;
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_integer(file, GROUP, "width", state.width);
    g_key_file_set_integer(file, GROUP, "height", state.height);
    g_key_file_set_boolean(file, GROUP, "maximized", state.maximized);
    // Not saved: the next start has its defaults, as it would anyway.
    save_state_file(WINDOW_STATE_FILE, file);
    return FALSE;
}

}  // namespace

std::optional<WindowState> read_window_state(GKeyFile* file) {
    const auto width = read_size(file, "width");
    const auto height = read_size(file, "height");
    g_autoptr(GError) error = nullptr;
    const gboolean maximized = g_key_file_get_boolean(file, GROUP, "maximized", &error);
    if (!width || !height || error) return std::nullopt;
    return WindowState{*width, *height, maximized != FALSE};
}

WindowState clamp_window_state(WindowState state, int max_width, int max_height) {
    state.width = std::min(state.width, max_width);
    state.height = std::min(state.height, max_height);
    return state;
}

void remember_window_state(GtkWindow* window) {
    auto* tracked = new Tracked;
    gtk_window_get_default_size(window, &tracked->state.width, &tracked->state.height);
    tracked->state.maximized = false;
    g_autoptr(GKeyFile) file = load_state_file(WINDOW_STATE_FILE);
    if (const auto saved = read_window_state(file)) {
        const GdkRectangle area = work_area(window);
        tracked->state = clamp_window_state(*saved, area.width, area.height);
        gtk_window_set_default_size(window, tracked->state.width, tracked->state.height);
        if (tracked->state.maximized) gtk_window_maximize(window);
    }
    g_object_set_data_full(G_OBJECT(window), "qor-window-state", tracked,
                           [](gpointer p) { delete static_cast<Tracked*>(p); });
    g_signal_connect(window, "size-allocate", G_CALLBACK(on_size_allocate), tracked);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), tracked);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), tracked);
}

}  // namespace qor::app
