#pragma once
// Work handed to the GTK main loop from any thread: the windows, the views and the engine's
// objects are touched there only.

#include <functional>

namespace qor::app {

// Runs `work` once on the main loop, at idle priority. Any thread. `work` is destroyed with the
// source: on the main loop once it has run, or unrun when the main loop ends first.
void post_to_main_loop(std::function<void()> work);

}  // namespace qor::app
