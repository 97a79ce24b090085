#pragma once
// Which windows show the certificate bar when the relay refused the server's new certificate for
// a request that the page itself may never show. Main thread, but for the callbacks it makes.

#include <functional>

#include "src/shell.hpp"

namespace qor::app {

// Shows the bar in every window that shows a page other than the settings page. Main thread.
void show_cert_bars(Shell& shell);

// Makes the verdict callback of the relay that starts next (CommandEnv::new_verdict_callback):
// callable from any thread, it hands the verdict to the main loop, where it is shown unless
// another relay has started since. The callbacks made before it fall silent. Refers to `shell`,
// which must outlive the runtime (see Shell).
std::function<void()> verdict_callback_of_new_relay(Shell& shell);

}  // namespace qor::app
