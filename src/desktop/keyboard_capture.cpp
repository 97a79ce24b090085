#include "src/desktop/keyboard_capture.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#endif

namespace qor::app {

namespace {

constexpr const char* FOCUS_WATCH = "qor-grab-focus-watch";

GdkSeat* seat_of(GtkWidget* window) {
    return gdk_display_get_default_seat(gtk_widget_get_display(window));
}

// While the grab holds: the window's X events, read before GDK, which takes a focus change then
// for none.
struct FocusWatch {
    GdkWindow* window;  // a reference
    void (*lost)(gpointer);
    gpointer data;
    int xinput = -1;  // the XInput extension's opcode, whose events GDK reads
};

#ifdef GDK_WINDOWING_X11
// Whether the X server's keyboard focus is in `toplevel`, or in a popup of ours (a menu, which
// holds the keys by a grab).
bool x_focus_in(GdkDisplay* gdk, Display* display, GdkWindow* toplevel) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    GdkWindow* window = gdk_x11_window_lookup_for_display(gdk, focus);
    if (!window) return false;
    window = gdk_window_get_toplevel(window);
    return window == toplevel || gdk_window_get_window_type(window) == GDK_WINDOW_TEMP;
}

// The focus left one of the window's X windows: it may have gone to another of them (the window
// manager focuses the frame's client, GTK its own focus window), or stayed while a menu of ours
// took the grab.
bool focus_stays(const FocusWatch& watch, Display* display) {
    return x_focus_in(gdk_window_get_display(watch.window), display, watch.window);
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* watch = static_cast<FocusWatch*>(data);
    auto* event = static_cast<XEvent*>(native);
    bool left = false;
    if (event->type == FocusOut) {
        left = event->xfocus.mode == NotifyWhileGrabbed;
    } else if (event->type == GenericEvent && event->xcookie.extension == watch->xinput &&
               event->xcookie.evtype == XI_FocusOut && event->xcookie.data) {
        left = static_cast<XIFocusOutEvent*>(event->xcookie.data)->mode == XINotifyWhileGrabbed;
    }
    if (left && !focus_stays(*watch, event->xany.display)) watch->lost(watch->data);
    return GDK_FILTER_CONTINUE;
}

void watch_focus(GtkWidget* window, GdkWindow* gdk, void (*lost)(gpointer), gpointer data) {
    GdkDisplay* display = gdk_window_get_display(gdk);
    if (!GDK_IS_X11_DISPLAY(display)) return;
    auto* watch = new FocusWatch{GDK_WINDOW(g_object_ref(gdk)), lost, data};
    int event = 0, error = 0;
    if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &watch->xinput, &event,
                         &error))
        watch->xinput = -1;
    gdk_window_add_filter(gdk, on_x_event, watch);
    g_object_set_data_full(G_OBJECT(window), FOCUS_WATCH, watch, [](gpointer p) {
        auto* watch = static_cast<FocusWatch*>(p);
        gdk_window_remove_filter(watch->window, on_x_event, watch);
        g_object_unref(watch->window);
        delete watch;
    });
}
#else
void watch_focus(GtkWidget*, GdkWindow*, void (*)(gpointer), gpointer) {}
#endif

}  // namespace

bool grab_keyboard(GtkWidget* window, void (*focus_lost)(gpointer), gpointer data) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !gtk_widget_get_mapped(window)) return false;
    // Our own popups (the header bar's menu) still get their keys.
    if (gdk_seat_grab(seat_of(window), gdk, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr,
                      nullptr, nullptr) != GDK_GRAB_SUCCESS)
        return false;
    if (!g_object_get_data(G_OBJECT(window), FOCUS_WATCH))
        watch_focus(window, gdk, focus_lost, data);
    return true;
}

bool keyboard_focus_in(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return false;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_window_get_display(gdk);
    if (GDK_IS_X11_DISPLAY(display)) return x_focus_in(display, GDK_DISPLAY_XDISPLAY(display), gdk);
#endif
    return gtk_window_is_active(GTK_WINDOW(window));
}

void ungrab_keyboard(GtkWidget* window) {
    g_object_set_data(G_OBJECT(window), FOCUS_WATCH, nullptr);
    gdk_seat_ungrab(seat_of(window));
}

bool ReleaseChord::key(const GdkEventKey* event) {
    const bool right_ctrl = event->keyval == GDK_KEY_Control_R;
    if (event->type == GDK_KEY_PRESS) {
        // Held down, the key repeats on some keyboards: still alone.
        if (right_ctrl && armed_) return false;
        armed_ = right_ctrl && !(event->state & gtk_accelerator_get_default_mod_mask());
        return false;
    }
    if (!right_ctrl) return false;
    const bool alone = armed_;
    armed_ = false;
    return alone;
}

}  // namespace qor::app
