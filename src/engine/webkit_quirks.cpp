#include "src/engine/webkit_quirks.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <libsoup/soup.h>

using qor::relay::unexpected;

namespace qor::app {

// Engine behaviour: the Content-Type field of the headers given with
// webkit_uri_scheme_response_set_http_headers() does not set the response's MIME type; only
// webkit_uri_scheme_response_set_content_type() does, and without it WebKit guesses one from the
// path's extension (application/javascript for app.js). Other fields of the headers, the content
// policy among them, do apply.
// Seen with: 2.50.6.
// Can go: never as such; the type must simply never travel in the headers alone. The window test
// TheFourFilesAreServedWithTheirTypes tells which type WebKit took.
WebKitURISchemeResponse* new_scheme_response(GInputStream* body, gint64 size, guint status,
                                             std::string_view content_type,
                                             std::string_view content_policy) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    if (!content_policy.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(content_policy).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    return response;
}

// Engine behaviour: WebKit does not write to a destination that exists unless the download
// allows overwriting, and then it replaces the file when it takes the destination, at its first
// data; a download that fails after that has its destination removed by WebKit, while one that
// stops before WebKit was told the destination leaves the file untouched (downloads.cpp then
// removes the placeholder itself, if it is still the empty file it created).
// Seen with: 2.50.6.
// Can go: when WebKit can pick a free name itself, exclusively (it would then create the file
// and no placeholder would be needed). The window tests
// DownloadsLandBesideExistingFilesAndAreAnnounced and AStoppedDownloadLeavesNoPlaceholder cover
// both sides.
void download_into_placeholder(WebKitDownload* download, const char* file) {
    webkit_download_set_allow_overwrite(download, TRUE);
    g_autofree gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
    webkit_download_set_destination(download, uri);
}

// Engine behaviour: the default response policy ignores, without a word, a main-frame response of
// a MIME type the view cannot show unless it is marked as an attachment: a link to such a file
// would do nothing. It is saved as a download instead. A frame's is left to the engine, which
// ignores it: a page would otherwise fill the download directory from hidden frames.
// Seen with: 2.50.6.
// Can go: when WebKit's default policy offers such responses as downloads (the window test
// DownloadsLandBesideExistingFilesAndAreAnnounced downloads one, data.bin; and
// AFramesFileTheViewCannotShowIsNoDownload shows a frame's is not).
bool download_what_cannot_be_shown(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (!main_frame_response_uri(decision, type)) return false;
    if (webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return false;
    webkit_policy_decision_download(decision);
    return true;
}

// Engine behaviour: a navigation's decision does not say whether the main frame or a frame of it
// navigates (webkit_navigation_action_get_frame_name names only a target of a link or of
// window.open); its response's decision does. What the window does for its own navigation only,
// the way back among them, is decided there, once the answer has come.
// Seen with: 2.50.6.
// Can go: when the navigation's decision says which frame navigates; the window test
// ARequestCannotMoveTheWindowOnlyItsOwnNavigationCan covers the way back, and
// TheSettingsPathMovesTheWindowOnlyForItsOwnNavigation a frame that goes there.
const gchar* main_frame_response_uri(WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return nullptr;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return nullptr;
    return webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
}

namespace {

// Empty until give_pages_a_cache_of_their_own.
std::string& users_cache() {
    static std::string dir;
    return dir;
}

}  // namespace

// Engine behaviour: every page's process is given the user's cache directory as GLib names it
// (g_get_user_cache_dir), to read and write, fontconfig's and GStreamer's within it: a page whose
// process is taken over reads what every program of the user caches and writes into their caches.
// The engine has no option for it; GLib reads the name from XDG_CACHE_HOME once and keeps it. The
// name it keeps is the application's own directory, which the environment then gives back, so
// that fonts and shaders (read from the environment) of the application's own process, and the
// programs it starts, keep the user's. The pages' processes, given the user's name in theirs,
// cache in their sandbox's memory; what a library of ours may write through GLib's name goes at
// the next start, before any page runs.
// Seen with: 2.50.6.
// Can go: when the engine gives pages no cache directory of the user's; the window test
// APagesProcessSeesNoCacheButItsOwn reads what the pages' processes have mounted.
void give_pages_a_cache_of_their_own() {
    if (!users_cache().empty()) return;
    // GLib's own rule: the variable when it is not empty, else ~/.cache.
    const gchar* given = g_getenv("XDG_CACHE_HOME");
    const std::string kept = given ? given : "";
    g_autofree gchar* home_cache = g_build_filename(g_get_home_dir(), ".cache", nullptr);
    users_cache() = kept.empty() ? std::string(home_cache) : kept;
    g_autofree gchar* pages = g_build_filename(users_cache().c_str(), "qor-app", "pages", nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(pages, ignored);
    g_setenv("XDG_CACHE_HOME", pages, TRUE);
    g_get_user_cache_dir();
    if (given)
        g_setenv("XDG_CACHE_HOME", kept.c_str(), TRUE);
    else
        g_unsetenv("XDG_CACHE_HOME");
}

std::string user_cache_dir() {
    return users_cache().empty() ? std::string(g_get_user_cache_dir()) : users_cache();
}

namespace {

// An authority as the engine writes it in an address (lower case, no port 443, an IPv6 host in
// brackets), as ServerAddress::authority() does, for a regular expression: its dots and brackets
// escaped, the backslashes doubled for JSON.
std::string authority_pattern(const relay::ServerAddress& origin) {
    std::string pattern;
    for (char c : origin.authority()) {
        if (c == '.' || c == '[' || c == ']') pattern += "\\\\";
        pattern += c;
    }
    return pattern;
}

}  // namespace

std::string refusal_rules(const relay::ServerAddress& server, bool every_request,
                          const std::vector<relay::LoginSite>& login_sites) {
    const std::string authority = authority_pattern(server);
    std::string rules = R"([{"trigger":{"url-filter":"^wss://([^/]*@)?)" + authority +
                        R"(/","resource-type":["websocket"]},"action":{"type":"block"}})";
    if (every_request)
        rules += R"(,{"trigger":{"url-filter":"^https://([^/]*@)?)" + authority +
                 R"(/"},"action":{"type":"block"}})";
    // A page whose top document is a login site's: the window's own navigation there included, as
    // the engine judges it by the address it goes to.
    std::string login_pages;
    for (const relay::LoginSite& site : login_sites)
        login_pages += (login_pages.empty() ? "\"^https://" : ",\"^https://") +
                       authority_pattern(site) + "/\"";
    for (const relay::LoginSite& site : login_sites)
        for (const char* scheme : {"https", "wss"})
            rules += std::string(R"(,{"trigger":{"url-filter":"^)") + scheme + "://([^/]*@)?" +
                     authority_pattern(site) + R"(/","unless-top-url":[)" + login_pages +
                     R"(]},"action":{"type":"block"}})";
    return rules + "]";
}

namespace {

void answer_nothing(WebKitURISchemeRequest* request, gpointer) {
    g_autoptr(GInputStream) nothing = g_memory_input_stream_new();
    g_autoptr(WebKitURISchemeResponse) response =
        new_scheme_response(nothing, 0, 204, "text/plain", {});
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void stop_navigations_in(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context,
                                           std::string(relay::STOPPED_NAVIGATION_SCHEME).c_str(),
                                           answer_nothing, nullptr, nullptr);
}

bool refuse_stopped_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    const gchar* uri = main_frame_response_uri(decision, type);
    if (!uri || std::string_view(uri) != relay::STOPPED_NAVIGATION) return false;
    webkit_policy_decision_ignore(decision);
    return true;
}

void judged_by_page_process(WebKitPolicyDecision* decision) {
    webkit_policy_decision_use(decision);
}

void keep_requests_in_pages(WebKitSettings* settings) {
    g_autoptr(WebKitFeatureList) features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "ServiceWorkers" || id == "SharedWorker" || id == "LinkPreconnect")
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
}

// Engine behaviour: with the sandbox on, WebKit starts every web process through /usr/bin/bwrap
// (the path is built in). Where bubblewrap cannot make its namespaces (unprivileged user
// namespaces turned off), the first web view stops the whole program (g_error "readPIDFromPeer:
// Unexpected short read from PID socket"); inside a container that /run/.containerenv marks,
// WebKit tries the same command as below first and, when it fails, runs the pages without the
// sandbox, saying so only on standard error. Trying it ourselves first tells both from a sandbox
// that starts.
// Seen with: 2.50.6.
// Can go: when WebKit reports a sandbox that cannot start to the application instead. The test
// shell.no_user_namespaces runs the window where bubblewrap cannot start.
relay::Expected<void, std::string> sandbox_can_start() {
    static constexpr std::string_view UNAVAILABLE = "bac à sable indisponible : ";
    const gchar* argv[] = {"/usr/bin/bwrap", "--ro-bind", "/",     "/",
                           "--proc",         "/proc",     "--dev", "/dev",
                           "--unshare-all",  "true",      nullptr};
    g_autofree gchar* errors = nullptr;
    gint status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                      nullptr, nullptr, nullptr, &errors, &status, &error))
        return unexpected(std::string(UNAVAILABLE) + error->message);
    if (g_spawn_check_wait_status(status, nullptr)) return {};
    std::string said = errors ? g_strstrip(errors) : "";
    if (said.empty()) said = "bubblewrap a échoué (état " + std::to_string(status) + ")";
    return unexpected(std::string(UNAVAILABLE) + said);
}

}  // namespace qor::app
