#include "src/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "relay/tls/descriptors.hpp"
#include "relay/tls/runtime.hpp"
#include "src/core/app_identity.hpp"
#include "src/core/app_state.hpp"
#include "src/engine/webkit_quirks.hpp"
#include "src/window/main_window.hpp"

namespace qor::app {

using namespace qor::relay;

namespace {

int fail(const std::string& error) {
    std::fprintf(stderr, "erreur au démarrage de l'application Qor: %s\n", error.c_str());
    return 1;
}

struct Started {
    Shell& shell;
    std::optional<std::string> error;
};

void on_main_window_destroyed(GtkWidget*, gpointer app) {
    g_application_quit(G_APPLICATION(app));
}

// The first activation opens the window; a later one, a second start of the program passing its
// turn to this one, brings it to the front.
void on_activate(GApplication* app, gpointer data) {
    auto* started = static_cast<Started*>(data);
    Shell& shell = started->shell;
    if (shell.window) {
        gtk_window_present(GTK_WINDOW(shell.window));
        return;
    }
    if (started->error) return;
    auto ready = setup_main_window(shell);
    if (!ready) {
        started->error = ready.error();
        g_application_quit(app);
        return;
    }
    // Only the main window holds the application: closing it ends the program, whatever other
    // window a page opened.
    gtk_application_add_window(GTK_APPLICATION(app), GTK_WINDOW(shell.window));
    g_signal_connect(shell.window, "destroy", G_CALLBACK(on_main_window_destroyed), app);
}

}  // namespace

int run() {
    // The desktop entry's StartupWMClass.
    g_set_prgname("qor-app");
    g_set_application_name("Qor");
    // Before GTK and the web engine's processes start, so that they share the larger budget.
    raise_descriptor_limit();
    // Before anything reads the name of the user's cache directory.
    give_pages_a_cache_of_their_own();
    // Before the application, whose start-up would end the process without our message.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("impossible d'initialiser GTK (aucun affichage utilisable)");
    }
    try {
        AppState state;
        Runtime runtime;
        Shell shell(state, runtime, [] { return config_dir(); });
        // Named after the desktop entry, as GNOME's applications are: a second start presents
        // this window, and desktop notifications are the entry's. Without a session bus it runs
        // alone and sends none.
        g_autoptr(GtkApplication) app =
            gtk_application_new(std::string(APP_ID).c_str(), G_APPLICATION_DEFAULT_FLAGS);
        Started started{shell, std::nullopt};
        g_signal_connect(app, "activate", G_CALLBACK(on_activate), &started);
        const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
        if (started.error) return fail(*started.error);
        // The window is closed: the process ends at once, without stopping the runtime's tasks
        // (relay sockets close with the process).
        std::fflush(nullptr);
        std::_Exit(status);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace qor::app
