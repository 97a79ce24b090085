/*
 * Drives one WebKitGTK window through plain blocking calls. GLib callbacks write into a LoadWatch,
 * an Evaluation or a bool, and the default main loop is turned until that state is set or a
 * timeout fires. open_page_view comes first: it creates the view and ties its signals to the watch
 * inside the PageView, which must then stay at its address. load_and_check times a load and then
 * asks the page itself what it received, so a fast but incomplete load becomes an error.
 */
#include <functional>

#include "page_view.hpp"

namespace qor::page_load {

namespace {

// WebKit reports a finish after a failure too, so finished says that the load ended, not that it
// worked; start_load looks at error next. The time is taken here, before the waiting loop gets
// control back.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* watch = static_cast<LoadWatch*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    watch->finished_at = std::chrono::steady_clock::now();
    watch->finished = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* watch = static_cast<LoadWatch*>(data);
    // Never empty, thanks to the separator, so start_load can rely on error.empty().
    watch->error = std::string(uri ? uri : "?") + ": " + (error ? error->message : "load failed");
    return TRUE;  // no error page: the failure is reported, not shown
}

gboolean on_timeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Runs the main loop until `done` or the timeout; false on timeout.
bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    bool expired = false;
    // Also wakes the blocking iteration below, which could otherwise sleep past the limit.
    const guint source =
        g_timeout_add_seconds(static_cast<guint>(timeout.count()), on_timeout, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    // The source points at the local expired and must not outlive this frame. Once it has fired it
    // has removed itself, and removing it again would draw a GLib warning.
    if (!expired) g_source_remove(source);
    return !expired;
}

Expected<void, std::string> start_load(PageView& pv, const std::string& url,
                                       std::chrono::seconds timeout) {
    // The signal handlers keep the address of this watch, so it is cleared in place; a finished
    // left over from the previous load would end the wait at once.
    pv.watch = {};
    webkit_web_view_load_uri(pv.view, url.c_str());
    if (!run_until([&] { return pv.watch.finished; }, timeout)) {
        webkit_web_view_stop_loading(pv.view);
        // Gives the stopped load up to 5 s to report its end, so that its signal does not mark the
        // next load as finished.
        run_until([&] { return pv.watch.finished; }, std::chrono::seconds(5));
        return unexpected(url + ": not loaded within " + std::to_string(timeout.count()) + " s");
    }
    if (!pv.watch.error.empty()) return unexpected(pv.watch.error);
    return {};
}

// done is separate from value because a failed script also ends the wait, with value null.
// check_page takes over the reference in value and releases it.
struct Evaluation {
    bool done = false;
    JSCValue* value = nullptr;
    std::string error;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* evaluation = static_cast<Evaluation*>(data);
    GError* error = nullptr;
    evaluation->value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) {
        evaluation->error = error->message;
        g_error_free(error);
    }
    evaluation->done = true;
}

// A missing or non-numeric property gives -1, which no expected count can equal.
double number(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    const double d = jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
    g_object_unref(v);
    return d;
}

std::string text(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
    std::string out = s ? s : "";
    g_free(s);
    g_object_unref(v);
    return out;
}

// What the page itself counted; styleSheets holds only the sheets the engine accepted, and a
// sheet counts only if its rules were parsed.
constexpr const char* CHECK_SCRIPT = R"((() => {
    const p = window.qorPage;
    if (!p) return null;
    const t = performance.timing;
    return {
        loaded: p.loaded,
        failed: p.failed.join(" "),
        ran: p.ran.length,
        sheets: [...document.styleSheets].filter(s => s.href && s.cssRules.length > 0).length,
        images: [...document.images].filter(i => i.complete && i.naturalWidth > 0).length,
        page_ms: t.loadEventEnd > 0 ? t.loadEventEnd - t.navigationStart : 0,
    };
})())";

Expected<double, std::string> check_page(PageView& pv, const std::string& url, const Page& page,
                                         std::chrono::seconds timeout) {
    WebKitWebResource* main = webkit_web_view_get_main_resource(pv.view);
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    // Status 0 stands for no response at all and is refused like an HTTP error.
    const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    if (status != 200) return unexpected(url + ": HTTP status " + std::to_string(status));

    Evaluation evaluation;
    webkit_web_view_evaluate_javascript(pv.view, CHECK_SCRIPT, -1, nullptr, nullptr, nullptr,
                                        on_evaluated, &evaluation);
    // The callback refers to `evaluation`: it must have run before this frame returns.
    if (!run_until([&] { return evaluation.done; }, timeout)) {
        // A timeout is not an error by itself: the wait goes on for up to 600 s more, and a value
        // that arrives then is still checked.
        run_until([&] { return evaluation.done; }, std::chrono::seconds(600));
    }
    if (!evaluation.value) return unexpected(url + ": page check failed: " + evaluation.error);
    JSCValue* v = evaluation.value;
    std::string problem;
    if (!jsc_value_is_object(v)) {
        problem = "not the benchmark page";
    } else {
        const auto want = [&](const char* name, double got, std::size_t expected) {
            if (problem.empty() && got != static_cast<double>(expected)) {
                problem = std::string(name) + " " + std::to_string(static_cast<long>(got)) +
                          " of " + std::to_string(expected);
            }
        };
        // Set before the counts are compared, so that the URLs that failed are reported instead of
        // the bare number they leave behind.
        if (const auto failed = text(v, "failed"); !failed.empty()) problem = "failed: " + failed;
        want("loaded", number(v, "loaded"), page.resources.size());
        want("scripts run", number(v, "ran"), page.count(Kind::script));
        want("style sheets", number(v, "sheets"), page.count(Kind::style));
        want("images", number(v, "images"), page.count(Kind::image));
    }
    const double page_ms = problem.empty() ? number(v, "page_ms") : 0;
    g_object_unref(v);
    if (!problem.empty()) return unexpected(url + ": " + problem);
    return page_ms;
}

}  // namespace

void open_page_view(PageView& pv) {
    // Ephemeral: no disk cache. The memory cache stays as in the application (web browser
    // model): without it, what the preload scanner fetched is dropped before the parser asks
    // for it, and three quarters of the page were fetched twice. Across loads it cannot help,
    // since every load has its own URLs.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // A desktop proxy setting could put another hop between the window and the server.
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
        nullptr);
    // The view takes its own reference to the context, so ours can be dropped next.
    pv.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    g_signal_connect(pv.view, "load-changed", G_CALLBACK(on_load_changed), &pv.watch);
    g_signal_connect(pv.view, "load-failed", G_CALLBACK(on_load_failed), &pv.watch);

    pv.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(pv.window), "page_load");
    gtk_window_set_default_size(GTK_WINDOW(pv.window), 1100, 760);
    gtk_container_add(GTK_CONTAINER(pv.window), GTK_WIDGET(pv.view));
    gtk_widget_show_all(pv.window);
}

Expected<LoadTimes, std::string> load_and_check(PageView& pv, const std::string& url,
                                                const Page& page, std::chrono::seconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = start_load(pv, url, timeout);
    if (!loaded) return unexpected(std::move(loaded).error());
    // Ends at the time noted in the signal handler, so the page check adds nothing to it.
    const std::chrono::duration<double, std::milli> elapsed = pv.watch.finished_at - start;
    auto page_ms = check_page(pv, url, page, timeout);
    if (!page_ms) return unexpected(std::move(page_ms).error());
    return LoadTimes{elapsed.count(), *page_ms};
}

Expected<void, std::string> load_blank(PageView& pv, std::chrono::seconds timeout) {
    return start_load(pv, "about:blank", timeout);
}

Expected<void, std::string> allow_certificate(PageView& pv, const std::string& pem,
                                              const std::string& host) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem.c_str(), &error);
    if (!certificate) {
        std::string message = pem + ": " + (error ? error->message : "not a certificate");
        g_clear_error(&error);
        return unexpected(std::move(message));
    }
    // The exception holds for this view's context and this host, so it has to be made after
    // open_page_view and before the load that needs it.
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(pv.view),
                                                      certificate, host.c_str());
    g_object_unref(certificate);
    return {};
}

// The loop ends only once the source has fired and removed itself, so no g_source_remove is
// needed. Events go on being handled meanwhile, which a plain sleep would stop.
void wait_idle(std::chrono::milliseconds duration) {
    bool expired = false;
    g_timeout_add(static_cast<guint>(duration.count()), on_timeout, &expired);
    while (!expired) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace qor::page_load
