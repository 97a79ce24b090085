#pragma once
// The application: assembles the shell and runs the GTK main loop until the window closes.

namespace qor::app {

// Ends the process when the window is closed; returns only if start-up failed, with the exit
// status (the reason is then on standard error).
int run();

}  // namespace qor::app
