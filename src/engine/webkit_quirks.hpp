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
// nothing says why. And a script's fetch or XMLHttpRequest of the server's own https address,
// which the web process extension sends to the relay (page_requests.hpp), is still judged as the
// cross-origin request it was: it reaches the server through the relay, and the script is refused
// the answer (images, scripts, style sheets, frames, forms and navigations are not affected).

#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "relay/values/expected.hpp"
#include "relay/values/login_sites.hpp"
#include "relay/values/server_address.hpp"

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

// Engine behaviour: a WebSocket's opening handshake does not go through the web process
// extension's "send-request", so nothing can send it to the relay instead, and a content filter's
// "redirect" action is read but not applied; a content filter's "block" does apply to WebSockets,
// before any connection. These rules (the content filter's JSON) refuse a server's page a
// WebSocket to the server's own origin, `server`'s, user info or none; with `every_request`, any
// request to its https origin too (for pages whose extension is missing: nothing would send them
// to the relay instead). And they refuse every request (WebSockets included) to a login site's
// origin, https or wss, to a page whose top document is no login site's (the relay's pages): the
// engine judges the window's own navigation by the address it goes to, which lets it through.
// Seen with: 2.50.6.
// Can go: when "send-request" sees WebSocket handshakes; the window test
// EveryKindOfRequestGoesThroughTheRelayOrNowhere shows the WebSocket refused and the server never
// reached, and FramesAreNeverLoginSites the relay's page refused the login site's origin, its
// WebSocket included.
std::string refusal_rules(const relay::ServerAddress& server, bool every_request,
                          const std::vector<relay::LoginSite>& login_sites = {});

// Engine behaviour: a navigation's decision does not say which frame navigates (the main frame or
// one of its frames: webkit_navigation_action_get_frame_name names only the target of a link or of
// window.open), yet only the window's own navigation may lead to a login site. The engine's
// processes know: the request of a navigation carries Sec-Fetch-Mode "navigate" and Sec-Fetch-Dest
// "document" for the main frame, "iframe" for a frame, when it is about to leave. A server's
// page's navigation to an https origin that may be a login site (login_sites.hpp) is let go on
// here, and the web process extension judges its request before it connects: the window's own to
// a site that is none yet is stopped, and the window asks (its address is then loaded again, a
// form sent again); a frame's is refused, as every frame's to another origin was.
// Seen with: 2.50.6.
// Can go: when the navigation's decision says which frame navigates, and the window can hold it
// while it asks; the window test ALoginThroughTheProvidersSiteWithTheUsersConsent asks for the
// window's own and FramesAreNeverLoginSites refuses a frame's without asking.
void judged_by_page_process(WebKitPolicyDecision* decision);

// Engine behaviour: when the web process extension cancels the main frame's request in
// "send-request" (returns TRUE) and the engine had started a page process of its own for the
// navigation (a cross-site one), the window commits an empty document (about:blank) instead of
// keeping the page it showed; a redirect's cancelled request leaves the page as it was, but a
// redirect's request sent to another scheme is loaded as a navigation of its own, unasked. The
// extension sends the window's own navigation that it stops (login_sites.hpp) to
// relay::STOPPED_NAVIGATION, a redirect's excepted, which it cancels: this scheme of the server's
// context answers with nothing, and the window refuses that answer (refuse_stopped_navigation),
// which keeps its page.
// Seen with: 2.50.6.
// Can go: when a main frame's request cancelled in "send-request" leaves the page as it was
// whatever process the navigation was to go on in; the window test
// ALoginThroughTheProvidersSiteWithTheUsersConsent asks from a link of the provider's page, which
// stays.
void stop_navigations_in(WebKitWebContext* context);
// For the view's "decide-policy": the main frame's answer from that scheme is ignored. True when it
// decided.
bool refuse_stopped_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

// Engine behaviour: the requests of a service worker and of a shared worker belong to no page, so
// they do not go through the web process extension's "send-request" (one to the server's own
// origin would go straight to it; content filters do apply, but before "send-request" and to the
// pages' requests alike); and a click on a link connects to the link's address (a preconnection)
// before the navigation is decided, whatever "decide-policy" or a content filter says. The three
// features are turned off in `settings`, a server's view's: its pages see no
// navigator.serviceWorker and no SharedWorker, as in a browser without them.
// Seen with: 2.50.6.
// Can go: when those requests go through "send-request" (the window test
// EveryKindOfRequestGoesThroughTheRelayOrNowhere has a shared worker and a service worker fetch
// the server's own address, its certificate trusted) and a link's preconnection waits for the
// navigation's decision.
void keep_requests_in_pages(WebKitSettings* settings);

// Whether the engine's sandbox can start here, found before any web process does: nothing, or the
// French text of why not ("bac à sable indisponible : …", with bubblewrap's own words).
relay::Expected<void, std::string> sandbox_can_start();

}  // namespace qor::app
