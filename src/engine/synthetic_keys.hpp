#pragma once
// Key events that the window makes itself and gives its view alone, as the keyboard would have
// sent them: Ctrl+Alt+Del, which the local system keeps, and a text typed key after key. They
// never go through the window system, so no other program (the desktop's shortcuts among them)
// sees them. Main thread only.

#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "relay/values/expected.hpp"

namespace qor::app {

// The most text typed at once, in bytes of UTF-8.
inline constexpr std::size_t TYPED_TEXT_LIMIT = 64 * 1024;
inline constexpr const char* TYPED_TEXT_TOO_LONG =
    "Le presse-papiers contient plus de 64 Kio de texte : rien n'a été tapé";
inline constexpr const char* NO_TEXT_TO_TYPE = "Le presse-papiers ne contient pas de texte";

// One key event: the keyboard's key (hardware keycode and group; keycode 0 when no key of the
// keyboard makes the character, the event then carries it alone) and the modifiers held before it.
struct SyntheticKey {
    GdkEventType type;  // GDK_KEY_PRESS or GDK_KEY_RELEASE
    guint keyval;
    guint16 keycode;
    guint8 group;
    GdkModifierType state;
    bool modifier;  // Shift, Ctrl, Alt, AltGr themselves
    bool operator==(const SyntheticKey&) const = default;
};

// The events of one character, or of one key of a chord: given to the view together.
using KeyStep = std::vector<SyntheticKey>;

// Ctrl, Alt and Delete pressed, then released in reverse order, a step each.
std::vector<KeyStep> ctrl_alt_del_steps(GdkKeymap* keymap);

// The steps that type `text` (at most TYPED_TEXT_LIMIT bytes of UTF-8, else TYPED_TEXT_TOO_LONG;
// none: NO_TEXT_TO_TYPE): a character of the keymap by its key (with Shift or AltGr pressed
// around it when its level needs them), any other by an event that carries it alone, a line feed
// (or a CR LF, or a CR) as Return, a tab as Tab. A control character, or a noncharacter, can be
// carried by no key event: the French text that names the first one.
relay::Expected<std::vector<KeyStep>, std::string> text_steps(std::string_view text,
                                                              GdkKeymap* keymap);

// Gives `key` to `view` as the keyboard's event.
void send_key(WebKitWebView* view, const SyntheticKey& key);

}  // namespace qor::app
