#pragma once
// The WebKitGTK behaviours the shell works around, each in one function that says what the engine
// does, the versions it was seen with and when the workaround can go. Main thread only.
//
// None of them is known to start or end with a given engine version, so none is switched at run
// time; one that is would compare webkit_get_major_version() and webkit_get_minor_version().
//
// Seen and not worked around (2.50.6): a download whose body ends before its Content-Length, or
// a chunked one cut before its last chunk, is reported finished rather than failed. And
// navigator.clipboard.readText() reads the clipboard's text/plain types only: text that an X
// program offers as UTF8_STRING or STRING alone (xterm, xclip by default) reads as "", and
// nothing says why.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "relay/values/expected.hpp"

namespace qor::app {

// A response of our URI scheme with `content_type` as its MIME type and, when not empty, the
// content policy as its Content-Security-Policy field. Takes no ownership of `body`.
WebKitURISchemeResponse* new_scheme_response(GInputStream* body, gint64 size, guint status,
                                             std::string_view content_type,
                                             std::string_view content_policy);

// Engine behaviour: WebKit writes a download into "<destination>.wkdownload" and renames it at the
// end, so a destination whose name is within 11 bytes of the file system's limit fails ("Échec
// du téléchargement"); claim_download_file leaves room for this suffix.
// Seen with: 2.50.6.
// Can go: when WebKit writes under a name of its own whatever the destination's length; the window
// test ALongNameIsCutToFitTheEnginesOwnFileToo covers it.
inline constexpr std::string_view ENGINE_DOWNLOAD_SUFFIX = ".wkdownload";

// Points `download` at `file`, the empty file claimed for it (a file:// URI is made of it).
void download_into_placeholder(WebKitDownload* download, const char* file);

// For the view's "decide-policy": a response of the main frame's main resource that the view
// cannot show is saved as a download. True when it decided.
bool download_what_cannot_be_shown(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

// For the view's "decide-policy": the address of a response of the main frame's main resource,
// the one decision that says which frame navigates; else null.
const gchar* main_frame_response_uri(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

// Before GTK, the engine or anything else reads the user's cache directory: the engine's pages
// get a cache directory of the application's own (qor-app/pages under the user's), emptied now,
// and the application's own libraries and the programs it starts keep the user's. Once.
void give_pages_a_cache_of_their_own();
// The user's cache directory, as it was before: where each server's cache lives.
std::string user_cache_dir();

// Whether the engine's sandbox can start here, found before any web process does: nothing, or the
// French text of why not ("bac à sable indisponible : …", with bubblewrap's own words).
relay::Expected<void, std::string> sandbox_can_start();

}  // namespace qor::app
