/*
 * Answers the demo site's HTTP requests with pages built in memory. Site::handle() strips the
 * query from the target, looks up the user from the session cookie and picks a response by path;
 * the security headers are then added in one place. log_in() and log_out() add and remove entries
 * in sessions_, which maps random tokens to user names and has no lock, so calls must not overlap.
 * A console WebSocket does not pass through handle(): the connection code asks console_allowed()
 * first and sends console_refusal() if the answer is no.
 */
#include <array>

#include <openssl/rand.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "console.hpp"
#include "site.hpp"

namespace qor::demo {
namespace {

// 'self' alone in connect-src: the console's WebSocket goes back to the page's own origin.
constexpr std::string_view CONTENT_POLICY =
    "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// Sent percent-encoded in filename*; the ASCII form below is for clients that understand only the
// plain filename parameter.
constexpr std::string_view DOWNLOAD_NAME = "Relevé d'accès démo.txt";
constexpr std::string_view DOWNLOAD_ASCII_NAME = "Releve d'acces demo.txt";

constexpr std::string_view STYLE =
    R"css(:root { color-scheme: light dark; --brand: #5FB3A1; --ink: #0E1116; }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.5 system-ui, sans-serif; background: #F4F6F5; color: var(--ink); }
header { display: flex; align-items: center; gap: .6rem; padding: .6rem 1.2rem; background: var(--ink); color: #fff; }
header strong { font-size: 1.15rem; }
header .tag { margin-left: auto; font-size: .85rem; color: var(--brand); }
main { max-width: 46rem; margin: 2rem auto; padding: 0 1.2rem; }
.card { background: #fff; border-radius: 12px; padding: 1.4rem; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
.account { border-left: 4px solid var(--brand); padding: .6rem .9rem; background: #EAF5F2; margin: 1rem 0; }
.error { border-left: 4px solid #C0392B; padding: .6rem .9rem; background: #FBEAEA; margin: 1rem 0; }
label { display: block; margin: .8rem 0 .2rem; font-weight: 600; }
input { width: 100%; padding: .5rem; font: inherit; border: 1px solid #AAB; border-radius: 6px; }
button, .button { display: inline-block; margin-top: 1rem; padding: .5rem 1rem; font: inherit; border: 0; border-radius: 6px;
  background: var(--brand); color: var(--ink); text-decoration: none; cursor: pointer; }
ul.links { list-style: none; padding: 0; }
ul.links li { margin: .6rem 0; }
#terminal { height: 22rem; overflow-y: auto; margin: 0; padding: .8rem; border-radius: 8px 8px 0 0;
  background: var(--ink); color: #D8F3EC; font: 14px/1.4 ui-monospace, monospace; white-space: pre-wrap; }
#prompt { display: flex; margin: 0; }
#prompt input { border-radius: 0 0 8px 8px; font-family: ui-monospace, monospace; }
#state { font-size: .9rem; color: #555; }
code { background: #E4E8E6; padding: 0 .25rem; border-radius: 4px; }
)css";

// Served as a file of its own because the policy's script-src 'self' blocks inline scripts. The
// element ids are those of the /console page in handle(). "clear" is carried out here and never
// sent; other lines go to the server as typed.
constexpr std::string_view CONSOLE_SCRIPT = R"js("use strict";
// The console talks to the server over a WebSocket opened on the page's own origin.
const terminal = document.getElementById("terminal");
const form = document.getElementById("prompt");
const input = document.getElementById("line");
const state = document.getElementById("state");

function show(text) {
  terminal.textContent += text + "\n";
  terminal.scrollTop = terminal.scrollHeight;
}

const scheme = location.protocol === "https:" ? "wss://" : "ws://";
const socket = new WebSocket(scheme + location.host + "/console/ws");
socket.addEventListener("open", () => {
  state.textContent = "Connecté à " + location.host + " (WebSocket).";
  input.disabled = false;
  input.focus();
});
socket.addEventListener("message", (event) => show(event.data));
socket.addEventListener("close", () => {
  state.textContent = "Session terminée. Rechargez la page pour en ouvrir une autre.";
  input.disabled = true;
});
form.addEventListener("submit", (event) => {
  event.preventDefault();
  const line = input.value;
  input.value = "";
  show("demo@qor-demo:~$ " + line);
  if (line.trim() === "clear") {
    terminal.textContent = "";
    return;
  }
  socket.send(line);
});
)js";

constexpr std::string_view MARK =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><rect width="64" height="64" rx="12" fill="#5FB3A1"/><path d="M32 11V53M21 23L32 13L43 23M22 30L42 50M42 30L22 50" fill="none" stroke="#0E1116" stroke-width="6" stroke-linecap="square" stroke-linejoin="miter"/></svg>
)svg";

// Title, body and script are inserted as they stand, without HTML escaping, so a caller adding
// text from outside must escape it first. An empty script leaves the tag out.
std::string page(std::string_view title, std::string_view body, std::string_view script = {}) {
    std::string html =
        "<!doctype html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    html += title;
    html +=
        " · Qor</title>\n<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
        "<link rel=\"stylesheet\" href=\"/style.css\">\n";
    if (!script.empty()) {
        // defer runs the script once the document is parsed; without it the elements it looks up
        // would not exist yet.
        html += "<script src=\"";
        html += script;
        html += "\" defer></script>\n";
    }
    html +=
        "</head>\n<body>\n<header><img src=\"/favicon.svg\" alt=\"\" width=\"28\" height=\"28\">"
        "<strong>Qor</strong><span class=\"tag\">serveur de "
        "démonstration</span></header>\n<main>\n";
    html += body;
    html += "</main>\n</body>\n</html>\n";
    return html;
}

// "/login?x=1" gives "/login". Without '?' find returns npos and substr keeps the whole target.
std::string_view path_of(std::string_view target) {
    const auto query = target.find('?');
    return target.substr(0, query);
}

// set() replaces a field of the same name, so these values win over earlier ones. no-store keeps
// pages of a session out of caches, so they are not shown again from there after logging out.
void secure_headers(Response& response) {
    response.set(http::field::strict_transport_security, "max-age=31536000");
    response.set("Content-Security-Policy", CONTENT_POLICY);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "same-origin");
    response.set(http::field::cache_control, "no-store");
}

Response make(const Request& request, http::status status, std::string_view type,
              std::string body) {
    Response response{status, request.version()};
    response.set(http::field::content_type, type);
    response.body() = std::move(body);
    // Must come before the HEAD case: it takes Content-Length from the body, which HEAD then drops
    // while still announcing the size a GET would return.
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();  // Content-Length stays
    return response;
}

Response text(const Request& request, http::status status, std::string body) {
    return make(request, status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

Response html(const Request& request, http::status status, std::string body) {
    return make(request, status, "text/html; charset=utf-8", std::move(body));
}

// Status 303 makes the browser fetch the new location with GET, even after a POST, so reloading
// the page does not submit the form again.
Response see_other(const Request& request, std::string_view location) {
    Response response = make(request, http::status::see_other, "text/plain; charset=utf-8", "");
    // Relative, so that it stays valid behind the application's loopback relay.
    response.set(http::field::location, location);
    return response;
}

// Setting and expiring share Path=/, since a browser replaces a cookie only if name and path
// match. HttpOnly hides it from scripts, and SameSite=Strict withholds it from requests started by
// other sites.
std::string session_cookie(std::string_view value, bool expire) {
    std::string cookie(SESSION_COOKIE);
    cookie += '=';
    cookie += value;
    cookie += "; Path=/; ";
    if (expire) cookie += "Max-Age=0; ";
    cookie += "Secure; HttpOnly; SameSite=Strict";
    return cookie;
}

std::string random_token() {
    std::array<unsigned char, 32> bytes{};
    // Aborts rather than hand out a guessable token: whoever presents the token is taken for the
    // logged-in user. 32 bytes give 64 hex digits.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0xF];
    }
    return token;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns the first match as a view into the request, so it is valid only as long as the request
// is. An existing but empty cookie gives an empty view, not nullopt.
std::optional<std::string_view> cookie_value(const Request& request, std::string_view name) {
    const auto [first, last] = request.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest = field->value();
        while (!rest.empty()) {
            const auto semicolon = rest.find(';');
            const std::string_view piece = trim(rest.substr(0, semicolon));
            rest = semicolon == std::string_view::npos ? std::string_view{}
                                                       : rest.substr(semicolon + 1);
            // The '=' must follow the name directly. Looking for "sid" in "sid2=q; sid=xyz", the
            // first piece fails because '2' stands there, and the second gives "xyz".
            if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
                return piece.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One field of an application/x-www-form-urlencoded body.
std::string form_field(std::string_view body, std::string_view name) {
    // Walks the pairs separated by '&' and returns the first one with this name. A missing field
    // and an empty one both give an empty string.
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        const auto eq = pair.find('=');
        // Names are compared without decoding, which is enough for the plain names of the login
        // form.
        if (pair.substr(0, eq) != name) continue;
        const std::string_view raw =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
                       hex_digit(raw[i + 2]) >= 0) {
                // "%C3%A9" becomes bytes 195 (12 * 16 + 3) and 169, the UTF-8 form of "é". The two
                // digits are skipped here and the '%' by the loop.
                value += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
                i += 2;
            } else {
                // An incomplete or invalid escape is kept as typed: "100%" stays "100%".
                value += raw[i];
            }
        }
        return value;
    }
    return {};
}

// HEAD is accepted wherever GET is, since make() already leaves out its body.
bool is_get(const Request& request) {
    return request.method() == http::verb::get || request.method() == http::verb::head;
}

// HTTP requires a 405 answer to list the permitted methods in Allow.
Response not_allowed(const Request& request, std::string_view allow) {
    Response response = text(request, http::status::method_not_allowed, "Méthode non autorisée.");
    response.set(http::field::allow, allow);
    return response;
}

}  // namespace

std::string attachment_disposition(std::string_view ascii_fallback, std::string_view utf8_name) {
    std::string value = "attachment; filename=\"";
    // The fallback stands in a quoted string, where an unescaped quote would end the name early.
    // Its characters are not checked for being ASCII; that is up to the caller.
    for (char c : ascii_fallback) {
        if (c == '"' || c == '\\') value += '\\';
        value += c;
    }
    value += "\"; filename*=UTF-8''";
    static constexpr char hex[] = "0123456789ABCDEF";
    // unsigned char matters: a UTF-8 byte such as 0xC3 could be negative as plain char, and the
    // shift would then index before the table.
    for (unsigned char c : utf8_name) {
        const bool attr_char =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        // Characters permitted by the extended parameter syntax pass unchanged, the others are
        // encoded byte by byte: "é" gives "%C3%A9", a space "%20". The apostrophe is encoded too,
        // because it separates charset, language and value.
        if (attr_char) {
            value += static_cast<char>(c);
        } else {
            value += '%';
            value += hex[c >> 4];
            value += hex[c & 0xF];
        }
    }
    return value;
}

// A request without the cookie and one with an unknown token, such as after a restart, look the
// same to the caller: no user.
std::optional<std::string> Site::session_user(const Request& request) const {
    const auto token = cookie_value(request, SESSION_COOKIE);
    if (!token) return std::nullopt;
    const auto found = sessions_.find(std::string(*token));
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

bool Site::console_allowed(const Request& request) const {
    if (!session_user(request)) return false;
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    const auto host = request.find(http::field::host);
    return host != request.end() && origin->value() == "https://" + std::string(host->value());
}

Response Site::console_refusal(const Request& request) const {
    // Expects console_allowed() to have returned false: if there is a session, the origin must
    // have been the reason, hence 403 instead of 401.
    Response response = session_user(request)
                            ? text(request, http::status::forbidden, "Origine refusée.")
                            : text(request, http::status::unauthorized,
                                   "Session requise : connectez-vous d'abord.");
    // This answer does not go through handle(), so it needs the headers added here. The connection
    // code closes after sending it, which keep_alive(false) announces.
    secure_headers(response);
    response.keep_alive(false);
    return response;
}

// Also the answer to a failed attempt, with status 200 and one message for both a wrong name and a
// wrong password. The account is spelled out in the text, so it must be changed along with
// DEMO_LOGIN and DEMO_PASSWORD.
Response Site::login_page(const Request& request, bool failed) const {
    std::string body =
        "<div class=\"card\">\n<h1>Connexion</h1>\n"
        "<p>Ce serveur imite l'interface web d'un bastion Qor pour essayer l'application : aucune "
        "machine réelle "
        "n'est derrière.</p>\n"
        "<p class=\"account\">Compte de démonstration : identifiant <code>demo</code>, mot de "
        "passe "
        "<code>qor-demo</code></p>\n";
    if (failed) body += "<p class=\"error\">Identifiant ou mot de passe incorrect.</p>\n";
    body +=
        "<form method=\"post\" action=\"/login\">\n"
        "<label for=\"login\">Identifiant</label>\n"
        "<input id=\"login\" name=\"login\" autocomplete=\"username\" autocapitalize=\"none\" "
        "required>\n"
        "<label for=\"password\">Mot de passe</label>\n"
        "<input id=\"password\" name=\"password\" type=\"password\" "
        "autocomplete=\"current-password\" required>\n"
        "<button type=\"submit\">Se connecter</button>\n</form>\n</div>\n";
    return html(request, http::status::ok, page("Connexion", body));
}

Response Site::log_in(const Request& request) {
    // The field names must match the inputs of login_page(). A missing field reads as empty and
    // fails like a wrong one.
    if (form_field(request.body(), "login") != DEMO_LOGIN ||
        form_field(request.body(), "password") != DEMO_PASSWORD)
        return login_page(request, true);
    // Sessions live in memory only; past a thousand they are all dropped rather than grow without
    // bound.
    if (sessions_.size() >= 1000) sessions_.clear();
    const std::string token = random_token();
    sessions_.emplace(token, std::string(DEMO_LOGIN));
    Response response = see_other(request, "/");
    response.set(http::field::set_cookie, session_cookie(token, false));
    return response;
}

// The entry is erased on the server too, so a kept copy of the cookie no longer works. Without a
// session the answer is the same, which makes a repeated logout harmless.
Response Site::log_out(const Request& request) {
    if (const auto token = cookie_value(request, SESSION_COOKIE))
        sessions_.erase(std::string(*token));
    Response response = see_other(request, "/login");
    response.set(http::field::set_cookie, session_cookie("", true));
    return response;
}

Response Site::handle(const Request& request) {
    // The lambda lets each case return directly while all results still pass through
    // secure_headers() below.
    Response response = [&] {
        const std::string_view path = path_of(request.target());
        const auto user = session_user(request);

        // The stylesheet, script, icon and login page come before the session check; the login
        // page needs its style and icon while nobody is logged in.
        if (path == "/style.css") {
            return is_get(request) ? make(request, http::status::ok, "text/css; charset=utf-8",
                                          std::string(STYLE))
                                   : not_allowed(request, "GET, HEAD");
        }
        if (path == "/console.js") {
            return is_get(request)
                       ? make(request, http::status::ok, "text/javascript; charset=utf-8",
                              std::string(CONSOLE_SCRIPT))
                       : not_allowed(request, "GET, HEAD");
        }
        if (path == "/favicon.svg") {
            return is_get(request)
                       ? make(request, http::status::ok, "image/svg+xml", std::string(MARK))
                       : not_allowed(request, "GET, HEAD");
        }
        if (path == "/login") {
            if (request.method() == http::verb::post) return log_in(request);
            if (!is_get(request)) return not_allowed(request, "GET, HEAD, POST");
            // Someone already logged in is sent to the home page instead of seeing the form again.
            return user ? see_other(request, "/") : login_page(request, false);
        }
        if (path == "/logout") {
            // POST only, so that following or prefetching a link cannot end the session.
            return request.method() == http::verb::post ? log_out(request)
                                                        : not_allowed(request, "POST");
        }

        // Every path that needs a session must be listed here, otherwise it gets the 404 below
        // even if a case for it follows.
        const bool protected_page = path == "/" || path == "/console" ||
                                    path == "/telechargement" || path == CONSOLE_SOCKET_PATH;
        if (!protected_page)
            return html(request, http::status::not_found,
                        page("Page introuvable",
                             "<div class=\"card\">\n<h1>Page introuvable</h1>\n"
                             "<p><a href=\"/\">Retour à l'accueil</a></p>\n</div>\n"));
        // The method is checked before the session, so a POST to "/" gets 405 whether or not the
        // user is logged in.
        if (!is_get(request)) return not_allowed(request, "GET, HEAD");
        // Beyond this line user holds a value, which the cases below rely on when they dereference
        // it.
        if (!user) return see_other(request, "/login");

        if (path == "/") {
            return html(
                request, http::status::ok,
                page(
                    "Accueil",
                    "<div class=\"card\">\n<h1>Bienvenue, " + *user +
                        "</h1>\n<p>Votre session est ouverte sur le bastion de démonstration.</p>\n"
                        "<ul class=\"links\">\n"
                        "<li><a class=\"button\" href=\"/console\">Ouvrir la console SSH de "
                        "démonstration</a></li>\n"
                        "<li><a class=\"button\" href=\"/telechargement\">Télécharger le relevé "
                        "d'accès</a></li>\n</ul>\n"
                        "<form method=\"post\" action=\"/logout\"><button type=\"submit\">Se "
                        "déconnecter</button></form>\n</div>\n"));
        }
        // The input starts disabled, and the script enables it once the WebSocket is open, so no
        // line can be submitted before there is a connection.
        if (path == "/console") {
            return html(request, http::status::ok,
                        page("Console",
                             "<h1>Console</h1>\n<p id=\"state\">Connexion…</p>\n"
                             "<pre id=\"terminal\" aria-live=\"polite\"></pre>\n"
                             "<form id=\"prompt\"><input id=\"line\" autocomplete=\"off\" "
                             "spellcheck=\"false\" "
                             "aria-label=\"Commande\" disabled></form>\n"
                             "<p><a href=\"/\">Retour à l'accueil</a></p>\n",
                             "/console.js"));
        }
        if (path == "/telechargement") {
            Response file =
                make(request, http::status::ok, "text/plain; charset=utf-8",
                     "Relevé d'accès — serveur Qor de démonstration\n\nUtilisateur : " + *user +
                         "\nÉdité le " + french_date(std::chrono::system_clock::now()) +
                         "\n\nAucune session réelle : ce fichier sert à essayer les "
                         "téléchargements.\n");
            file.set(http::field::content_disposition,
                     attachment_disposition(DOWNLOAD_ASCII_NAME, DOWNLOAD_NAME));
            return file;
        }
        // What remains is the WebSocket path requested without a matching upgrade, for example
        // opened as an ordinary page.
        return text(request, http::status::bad_request, "Connexion WebSocket attendue.");
    }();
    secure_headers(response);
    return response;
}

}  // namespace qor::demo
