/*
 * Answers requests for the application's own URI scheme from the embedded files. WebKit calls
 * serve for each request; it checks the address, fetches the file with page_file and passes it to
 * respond, which finishes the request exactly once, with 200 or 404. HTML answers also carry the
 * policy built by content_security_policy.
 */
#include "src/engine/app_scheme.hpp"

#include "src/engine/embedded_assets.hpp"
#include "src/engine/webkit_quirks.hpp"

namespace qor::app {

namespace {

// Has no script-src: content_security_policy adds it, because the hash is known only at run time.
// Without one, scripts would fall back to default-src.
constexpr std::string_view CONFIGURED_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'";

void respond(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
             GBytes* body, bool html) {
    // The stream takes its own reference to the bytes, so the caller may release its own on
    // return.
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    const std::string policy = html ? content_security_policy() : std::string();
    g_autoptr(WebKitURISchemeResponse) response = new_scheme_response(
        stream, static_cast<gint64>(g_bytes_get_size(body)), status, content_type, policy);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    g_autoptr(GBytes) file = (uri && is_app_uri(uri) && path) ? page_file(path) : nullptr;
    if (!file) {
        static constexpr std::string_view NOT_FOUND = "introuvable";
        g_autoptr(GBytes) text = g_bytes_new_static(NOT_FOUND.data(), NOT_FOUND.size());
        respond(request, 404, "text/plain; charset=utf-8", text, false);
        return;
    }
    const std::string_view type = content_type_for(path);
    // Tests only the start of the type, as content_type_for appends the charset.
    respond(request, 200, type, file, type.starts_with("text/html"));
}

}  // namespace

std::string content_security_policy() {
    return std::string(CONFIGURED_POLICY) + "; script-src 'self' " + app_script_hash();
}

bool is_app_uri(std::string_view uri) {
    return uri.starts_with(APP_ORIGIN_PREFIX);
}

void register_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, APP_SCHEME, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Local: pages from http(s) can neither navigate to nor frame the embedded pages.
    webkit_security_manager_register_uri_scheme_as_local(security, APP_SCHEME);
    // Secure: WebKit does not treat these pages as insecure content, as it would plain http.
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
}

}  // namespace qor::app
