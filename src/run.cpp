#include "src/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <gtk/gtk.h>

#include "relay/descriptors.hpp"
#include "relay/runtime.hpp"
#include "src/app_identity.hpp"
#include "src/app_state.hpp"
#include "src/main_window.hpp"

namespace qor::app {

using namespace qor::relay;

namespace {

int fail(const std::string& error) {
    std::fprintf(stderr, "erreur au démarrage de l'application Qor: %s\n", error.c_str());
    return 1;
}

}  // namespace

int run() {
    // The desktop entry's StartupWMClass.
    g_set_prgname("qor-app");
    g_set_application_name("Qor");
    // Before GTK and the web engine's processes start, so that they share the larger budget.
    raise_descriptor_limit();
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("impossible d'initialiser GTK (aucun affichage utilisable)");
    }
    try {
        AppState state;
        Runtime runtime;
        Shell shell(state, runtime, [] { return config_dir(); });
        auto ready = setup_main_window(shell);
        if (!ready) return fail(ready.error());
        g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        gtk_main();
        // The window is closed: the process ends at once, without stopping the runtime's tasks
        // (relay sockets close with the process and nothing is written at exit).
        std::fflush(nullptr);
        std::_Exit(0);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace qor::app
