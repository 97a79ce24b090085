/*
 * Sorts key presses and Ctrl+wheel scrolls into the application's own commands and those left to
 * the page. Both entry points first reduce the event's state with modifiers_of, then compare whole
 * modifier sets rather than single bits, so an extra Alt or Super makes it a different key. Only
 * the smooth scroll sum outlasts a call, and the caller holds it.
 */
#include "src/desktop/window_keys.hpp"

namespace qor::app {

namespace {

GdkModifierType modifiers_of(guint state) {
    // Drops Caps Lock, Num Lock and mouse buttons, which would otherwise make the exact
    // comparisons fail.
    return GdkModifierType(state & gtk_accelerator_get_default_mod_mask());
}

bool is_zero(const GdkEventKey* event) {
    if (event->keyval == GDK_KEY_0 || event->keyval == GDK_KEY_KP_0) return true;
    // Where 0 is the second level of its key (AZERTY), Ctrl and the key's first level mean 0 too,
    // as in a browser.
    g_autofree GdkKeymapKey* keys = nullptr;
    g_autofree guint* keyvals = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keycode(gdk_keymap_get_for_display(gdk_display_get_default()),
                                            event->hardware_keycode, &keys, &keyvals, &count))
        return false;
    // The entries cover every level of the key in all its layouts; only the layout in use (the
    // group) counts. On a French keyboard the key gives "à" unshifted, yet its second level is 0,
    // so it matches.
    for (gint i = 0; i < count; ++i)
        if (keys[i].group == event->group && keyvals[i] == GDK_KEY_0) return true;
    return false;
}

}  // namespace

WindowKey window_key_of(const GdkEventKey* event) {
    const GdkModifierType modifiers = modifiers_of(event->state);
    if (event->keyval == GDK_KEY_F11 && modifiers == 0) return WindowKey::fullscreen;
    // Shift gives V, but Shift with Caps Lock on can give v.
    if ((event->keyval == GDK_KEY_V || event->keyval == GDK_KEY_v) &&
        modifiers == (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK))
        return WindowKey::type_clipboard;
    // Shift is how plus is typed on many keyboards; any other modifier makes another key.
    if ((modifiers & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return WindowKey::none;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            return WindowKey::zoom_in;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            return WindowKey::zoom_out;
        default:
            break;
    }
    // Shift is refused here because is_zero looks at the whole key: on a US keyboard Ctrl+Shift+0
    // types ")", but the key's first level is 0 and would match.
    if (!(modifiers & GDK_SHIFT_MASK) && is_zero(event)) return WindowKey::zoom_reset;
    return WindowKey::none;
}

std::optional<int> zoom_step_of_scroll(const GdkEventScroll* event, double& smooth_total) {
    if (modifiers_of(event->state) != GDK_CONTROL_MASK) return std::nullopt;
    switch (event->direction) {
        case GDK_SCROLL_UP:
            return 1;
        case GDK_SCROLL_DOWN:
            return -1;
        case GDK_SCROLL_SMOOTH: {
            smooth_total += event->delta_y;
            // Deltas of 0.4, 0.4 and 0.4 return 0, 0, then -1 at 1.2. The sum restarts from 0, so
            // the extra 0.2 is dropped and one large delta still makes a single step.
            if (smooth_total > -1 && smooth_total < 1) return 0;
            // A positive delta_y scrolls down, which zooms out, as GDK_SCROLL_DOWN does.
            const int step = smooth_total < 0 ? 1 : -1;
            smooth_total = 0;
            return step;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace qor::app
