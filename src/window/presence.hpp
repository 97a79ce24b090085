#pragma once
// The user is back at a window (the pointer moves over its view, a key, a scroll, the window's
// focus): while it shows a page of the running relay, the relay makes its connections ready as
// if a request had come, so that the click that follows a minute of reading finds them. At most
// once a second. Main thread only.

#include <webkit2/webkit2.h>

#include "src/window/shell.hpp"

namespace qor::app {

// Asks the running relay to prepare when `view` shows one of its pages; never waits.
void note_presence(Shell& shell, WebKitWebView* view);

// The events of `view` that say the user is there.
void watch_presence(Shell& shell, WebKitWebView* view);

// Whether a window shows a page of the running relay now, for the relay's checks of a server it
// found unreachable (Shell::relay_pages_shown): after a window's page or view changed, or a
// window went.
void note_relay_pages(Shell& shell);

}  // namespace qor::app
