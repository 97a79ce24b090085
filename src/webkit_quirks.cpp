#include "src/webkit_quirks.hpp"

#include <string>

#include <libsoup/soup.h>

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
// would do nothing. It is saved as a download instead.
// Seen with: 2.50.6.
// Can go: when WebKit's default policy offers such responses as downloads (the window test
// DownloadsLandBesideExistingFilesAndAreAnnounced downloads one, data.bin).
bool download_what_cannot_be_shown(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    if (webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return false;
    webkit_policy_decision_download(decision);
    return true;
}

}  // namespace qor::app
