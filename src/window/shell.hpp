#pragma once
// What the application's windows and operations share: the application object, the commands'
// environment, the web contexts, the windows open. run() makes it, for as long as the program
// runs; its constructor (shell.cpp) wires what the commands and the windows ask of the window set
// above them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "relay/tls/runtime.hpp"
#include "relay/values/expected.hpp"
#include "src/core/app_identity.hpp"
#include "src/core/app_state.hpp"
#include "src/core/commands.hpp"
#include "src/desktop/page_notifications.hpp"
#include "src/desktop/wake_watch.hpp"
#include "src/desktop/zoom.hpp"
#include "src/engine/web_contexts.hpp"

namespace qor::app {

struct AppWindow;

// Opens an address outside the application, in the desktop's browser. Main thread.
using BrowserLauncher = std::function<void(GtkWindow* parent, const char* uri)>;

// What the application's operations share. It must outlive the runtime's work and the GTK main
// loop's pending sources (open_settings, command replies and certificate verdicts hop back to the
// main loop).
class Shell {
public:
    Shell(AppState& state, relay::Runtime& runtime, ConfigDirFn config_dir);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    AppState& state;
    CommandEnv env;

    // The settings page's web context and the servers'; main thread only.
    WebContexts contexts;

    // The zoom the user chose for each server's pages and the settings page, as zoom.ini had it
    // when the shell was made; main thread only.
    ZoomLevels zoom;

    // The window labelled "main" and the webview it shows now; main thread only, null once it is
    // destroyed (the view is null too while the window says that the sandbox cannot start).
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    // Every window of the application that is open, the main one first; main thread only. Each
    // leaves the list when it is destroyed.
    std::vector<AppWindow*> windows;

    // gtk_show_uri_on_window, which goes through the desktop portal when the program is sandboxed.
    BrowserLauncher open_in_browser;

    // The relay whose certificate verdicts are shown: the one started last. Any thread.
    std::atomic<std::uint64_t> verdict_relay{0};
    // Whether a window shows a page of the running relay, as the windows last said
    // (presence.hpp); set on the main thread, read by the relay from any.
    std::atomic<bool> relay_pages_shown{false};

    // A click or key press in a view that no new window nor browser launch has taken yet
    // (navigation_policy.hpp); main thread only.
    bool user_action = false;

    // What the windows ask of the window set above them, wired by the main window (main thread):
    // the way back from a window's bar or menu (go_back_to_settings), and the main window moving
    // to the running relay's URL in a view of its server (show_server_page_soon).
    std::function<void()> way_back;
    std::function<void(const std::string& server, const std::string& url)> show_server;

    // How many notifications each server's pages have shown lately (page_notifications.hpp), by
    // canonical address; main thread only.
    NotificationBudgets notification_budgets;

    // Sleeps and changes of network, heard once the main window is set up; main thread only.
    std::unique_ptr<WakeWatch> wakeups;
    // When the user was last seen at a relay page and the relay told (presence.hpp); main thread.
    std::chrono::steady_clock::time_point presence_noted{};

    // A server chosen in a header bar's menu is being connected to (server_switch.hpp): another
    // choice waits for its answer. Main thread only.
    bool switching_server = false;
};

}  // namespace qor::app
