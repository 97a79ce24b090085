#pragma once
// Steps of key events given to a view one after another, at the pace a remote prompt takes (a
// VNC login, a BIOS screen read their keys over the network). Main thread only.

#include <functional>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/engine/synthetic_keys.hpp"

namespace qor::app {

// Between two steps: about a hundred characters a second.
inline constexpr guint TYPING_STEP_MS = 10;

// Lives as long as its typing: its end stops it.
class KeyTyping {
public:
    // Gives `view` the steps from the main loop, the first once no modifier is held on the
    // keyboard (the user's own Ctrl or Shift would make other keys of them); `ended` runs after
    // the last one, or when the view has gone, and may end the typing.
    KeyTyping(WebKitWebView* view, std::vector<KeyStep> steps, std::function<void()> ended);
    ~KeyTyping();
    KeyTyping(const KeyTyping&) = delete;
    KeyTyping& operator=(const KeyTyping&) = delete;

private:
    static gboolean tick(gpointer self);

    GWeakRef view_;
    std::vector<KeyStep> steps_;
    std::size_t next_ = 0;
    guint source_ = 0;
    std::function<void()> ended_;
};

}  // namespace qor::app
