#pragma once
// What the relay tells the windows without a request of theirs: the bar in every window when it
// refused the server's new certificate for a request that the page itself may never show, and a
// new load of the relay's page of an unreachable server once its own check finds the server
// back. Main thread, but for the callbacks it makes.

#include "relay/supply/relay_state.hpp"
#include "src/window/shell.hpp"

namespace qor::app {

// Shows the bar in every window that shows a page of the running relay. Main thread.
void show_cert_bars(Shell& shell);

// Loads again, once, each page that is the relay's page of an unreachable server ("Serveur Qor
// injoignable"), in every window. Main thread.
void reload_unreachable_pages(Shell& shell);

// Makes the callbacks of the relay that starts next (CommandEnv::new_relay_callbacks): callable
// from any thread, its verdicts go to the main loop, where they are shown unless another relay
// has started since; the callbacks made before them fall silent. It is told whether a window
// shows a relay page (Shell::relay_pages_shown). Refers to `shell`, which must outlive the
// runtime (see Shell).
relay::RelayCallbacks callbacks_of_new_relay(Shell& shell);

}  // namespace qor::app
