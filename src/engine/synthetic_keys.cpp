/*
 * Turns a chord or a text into lists of key events worked out against the keymap, and hands a view
 * one such event at a time. Building and sending are apart: text_steps gives either the steps of
 * the whole text or an error, so a refused text has sent nothing. Each event carries the modifiers
 * held before it, so the events only make sense sent in the order they were built, to the last
 * release.
 */
#include "src/engine/synthetic_keys.hpp"

#include <cstdio>
#include <optional>

namespace qor::app {

namespace {

// The key that makes `keyval` on its first level, or nothing.
std::optional<GdkKeymapKey> first_level_key(GdkKeymap* keymap, guint keyval) {
    // The array is ours to free; the entry found is returned by value and outlives it.
    g_autofree GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count)) return std::nullopt;
    for (gint i = 0; i < count; ++i)
        if (keys[i].level == 0) return keys[i];
    return std::nullopt;
}

SyntheticKey key_event(GdkEventType type, guint keyval, const GdkKeymapKey& key, guint state,
                       bool modifier) {
    return {type,
            keyval,
            static_cast<guint16>(key.keycode),
            static_cast<guint8>(key.group),
            GdkModifierType(state),
            modifier};
}

// A key of the keyboard pressed and released, with the modifiers of `state` held: `around`, the
// keys that hold them, pressed before it and released after, as a hand does.
struct Held {
    guint mask;
    guint keyval;
};
constexpr Held SHIFT{GDK_SHIFT_MASK, GDK_KEY_Shift_L};
// AltGr, which reaches the third and fourth levels; X puts it on Mod5.
constexpr Held ALTGR{GDK_MOD5_MASK, GDK_KEY_ISO_Level3_Shift};

// The step that makes `keyval` with a key of the keymap, or nothing when none does (with no
// modifier but Shift and AltGr).
std::optional<KeyStep> keymap_step(GdkKeymap* keymap, guint keyval) {
    // Each key that can make `keyval` is tried with each way of holding modifiers, and the keymap
    // is asked what comes out. On a US layout `A` fails with none held (`a` comes out) and
    // succeeds with Shift, giving four events: Shift down (state 0), `A` down, `A` up and Shift up
    // (state Shift).
    g_autofree GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count)) return std::nullopt;
    // Fewest modifiers first, so a character that a key makes alone gets no needless Shift.
    const std::vector<std::vector<Held>> ways = {{}, {SHIFT}, {ALTGR}, {SHIFT, ALTGR}};
    for (gint i = 0; i < count; ++i) {
        for (const auto& holding : ways) {
            guint state = 0;
            for (const Held& h : holding) state |= h.mask;
            guint made = 0;
            if (!gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode,
                                                     GdkModifierType(state), keys[i].group, &made,
                                                     nullptr, nullptr, nullptr) ||
                made != keyval)
                continue;
            KeyStep step;
            guint held = 0;
            bool reachable = true;
            for (const Held& h : holding) {
                // A keymap without this modifier's key rules out this way only: the partial step
                // is dropped and the next way tried.
                const auto key = first_level_key(keymap, h.keyval);
                if (!key) reachable = false;
                if (!reachable) break;
                step.push_back(key_event(GDK_KEY_PRESS, h.keyval, *key, held, true));
                held |= h.mask;
            }
            if (!reachable) continue;
            step.push_back(key_event(GDK_KEY_PRESS, keyval, keys[i], held, false));
            step.push_back(key_event(GDK_KEY_RELEASE, keyval, keys[i], held, false));
            for (auto h = holding.rbegin(); h != holding.rend(); ++h) {
                // The lookup cannot be empty here: the same one succeeded when the key was
                // pressed. A release still carries its own modifier, which leaves `held`
                // afterwards.
                step.push_back(key_event(GDK_KEY_RELEASE, h->keyval,
                                         *first_level_key(keymap, h->keyval), held, true));
                held &= ~h->mask;
            }
            return step;
        }
    }
    return std::nullopt;
}

// No key event can carry it: a control character, or a noncharacter.
bool untypable(gunichar c) {
    // The last test catches the final two code points of every plane: 0x1FFFE & 0xfffe is 0xfffe.
    // Tab, CR and LF fall under 0x20 too, so text_steps must take them out first.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xfdd0 && c <= 0xfdef) ||
           (c & 0xfffe) == 0xfffe;
}

std::string untypable_message(gunichar c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return std::string("Le presse-papiers contient un caractère qui ne peut pas être tapé (") +
           code + ") : rien n'a été tapé";
}

}  // namespace

std::vector<KeyStep> ctrl_alt_del_steps(GdkKeymap* keymap) {
    const guint keys[] = {GDK_KEY_Control_L, GDK_KEY_Alt_L, GDK_KEY_Delete};
    // Delete's 0 adds nothing to `held` and marks it as no modifier.
    const guint masks[] = {GDK_CONTROL_MASK, GDK_MOD1_MASK, 0};
    std::vector<KeyStep> steps;
    guint held = 0;
    for (int i = 0; i < 3; ++i) {
        // A key the keymap lacks gets keycode 0, so there are always six steps.
        const GdkKeymapKey key = first_level_key(keymap, keys[i]).value_or(GdkKeymapKey{0, 0, 0});
        steps.push_back({key_event(GDK_KEY_PRESS, keys[i], key, held, masks[i] != 0)});
        held |= masks[i];
    }
    for (int i = 2; i >= 0; --i) {
        const GdkKeymapKey key = first_level_key(keymap, keys[i]).value_or(GdkKeymapKey{0, 0, 0});
        steps.push_back({key_event(GDK_KEY_RELEASE, keys[i], key, held, masks[i] != 0)});
        held &= ~masks[i];
    }
    return steps;
}

relay::Expected<std::vector<KeyStep>, std::string> text_steps(std::string_view text,
                                                              GdkKeymap* keymap) {
    if (text.size() > TYPED_TEXT_LIMIT) return relay::unexpected(std::string(TYPED_TEXT_TOO_LONG));
    // Invalid UTF-8, or a NUL byte inside, counts as no text. The unchecked decoding below relies
    // on this test.
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return relay::unexpected(std::string(NO_TEXT_TO_TYPE));
    std::vector<KeyStep> steps;
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        // CR LF is one line's end.
        if (c == '\r' && p + 1 < end && p[1] == '\n') continue;
        guint keyval = 0;
        if (c == '\n' || c == '\r')
            keyval = GDK_KEY_Return;
        else if (c == '\t')
            keyval = GDK_KEY_Tab;
        else if (untypable(c))
            return relay::unexpected(untypable_message(c));
        else
            keyval = gdk_unicode_to_keyval(c);
        // A character without a key symbol of its own gets 0x01000000 plus its code point: U+1F600
        // becomes 0x0101F600, which keymaps seldom hold, so it usually goes on to the keyless
        // event below.
        if (auto step = keymap_step(keymap, keyval)) {
            steps.push_back(std::move(*step));
            continue;
        }
        // The engine takes the character from the event's key value.
        const GdkKeymapKey none{0, 0, 0};
        steps.push_back({key_event(GDK_KEY_PRESS, keyval, none, 0, false),
                         key_event(GDK_KEY_RELEASE, keyval, none, 0, false)});
    }
    return steps;
}

void send_key(WebKitWebView* view, const SyntheticKey& key) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    // A view not yet realized has no window, and the key is dropped silently.
    if (!window) return;
    GdkEvent* event = gdk_event_new(key.type);
    // The event owns a reference to its window, which gdk_event_free gives back; without
    // g_object_ref the view's own would be lost.
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = key.state;
    event->key.keyval = key.keyval;
    event->key.hardware_keycode = key.keycode;
    event->key.group = key.group;
    event->key.is_modifier = key.modifier;
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(window))));
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
}

}  // namespace qor::app
