/* A GTK module for the start-up benchmark, loaded into the program measured through GTK_MODULES:
 * when a web view reports WEBKIT_LOAD_FINISHED, it writes CLOCK_MONOTONIC in nanoseconds as
 * decimal text to the descriptor named by QOR_STARTUP_FD and ends the process at once. */

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static int report_fd = -1;

static gboolean on_load_changed(GSignalInvocationHint* hint, guint n_values, const GValue* values,
                                gpointer data) {
    (void)hint;
    (void)data;
    if (n_values < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[32];
    const int n =
        snprintf(text, sizeof text, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    if (write(report_fd, text, (size_t)n) != n) _exit(3);
    _exit(0);
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
    (void)argc;
    (void)argv;
    const char* fd = g_getenv("QOR_STARTUP_FD");
    if (!fd) return;
    report_fd = atoi(fd);
    /* The web and network processes WebKit starts are not to load this module. */
    g_unsetenv("GTK_MODULES");
    g_unsetenv("QOR_STARTUP_FD");
    g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                               on_load_changed, NULL, NULL);
}
