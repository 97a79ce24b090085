// The reference for the start-up benchmark: the least a WebKitGTK 4.1 program does to show the
// settings page's four files from a custom scheme in a 1200 × 800 window. No bridge, no content
// policy, no relay runtime. The files are read from the source tree at start.

#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

struct File {
    const char* name;
    const char* type;
};

constexpr File FILES[] = {
    {"/index.html", "text/html"},
    {"/app.js", "text/javascript"},
    {"/style.css", "text/css"},
    {"/favicon.svg", "image/svg+xml"},
};

void serve(WebKitURISchemeRequest* request, gpointer) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    for (const File& file : FILES) {
        if (std::strcmp(path, file.name) != 0) continue;
        g_autofree gchar* full = g_strconcat(BARE_UI_DIR, file.name, nullptr);
        gchar* contents = nullptr;
        gsize size = 0;
        if (!g_file_get_contents(full, &contents, &size, nullptr)) break;
        g_autoptr(GInputStream) stream =
            g_memory_input_stream_new_from_data(contents, static_cast<gssize>(size), g_free);
        g_autoptr(WebKitURISchemeResponse) response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, file.type);
        webkit_uri_scheme_request_finish_with_response(request, response);
        return;
    }
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
