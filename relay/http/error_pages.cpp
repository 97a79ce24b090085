/*
 * Produces the HTML page shown when the connection to the server fails. error_page chooses a title
 * and a message by the kind of error, and fill puts them into the template; a certificate message
 * is itself filled first, with the new fingerprint. Text from the error is escaped before it
 * enters the markup. is_unreachable_page recognises the finished page by the template's own
 * beginning, so it follows changes to the template.
 */
#include "relay/http/error_pages.hpp"

#include "relay/http/http_rules.hpp"

namespace qor::relay {

namespace http = boost::beast::http;

// fill takes every "{}" for a placeholder, so the style rules here must not contain an empty pair
// of braces. The title has to stay the first placeholder: is_unreachable_page compares what comes
// before it.
const std::string_view PAGE_TEMPLATE =
    "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\">\n"
    "<title>Qor</title>\n"
    "<style>\n"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0e1116;color:#"
    "e6e9ef;"
    "font-family:system-ui,sans-serif;padding:16px;box-sizing:border-box}\n"
    ".c{max-width:520px;background:#161b22;border:1px solid "
    "#2a313c;border-radius:10px;padding:28px}\n"
    "h1{font-size:19px;margin:0 0 12px;color:#ff7b72} p{line-height:1.55;margin:0 0 18px}\n"
    "code{font-size:12px;color:#5fb3a1}\n"
    "a{display:inline-block;margin-right:10px;padding:10px "
    "14px;border-radius:8px;text-decoration:none;"
    "font-weight:600}\n"
    ".p{background:#5fb3a1;color:#0b1714} .s{border:1px solid #2a313c;color:#e6e9ef}\n"
    "</style>\n"
    "<div class=\"c\"><h1>{}</h1><p>{}</p>\n"
    "<a class=\"p\" href=\"{}\">Réglages</a><a class=\"s\" href=\"/\">Réessayer</a></div></html>";

namespace {

constexpr std::string_view CERT_TITLE = "Certificat du serveur différent";
constexpr std::string_view UNREACHABLE_TITLE = "Serveur Qor injoignable";
constexpr std::string_view CERT_TEXT =
    "Le serveur présente un certificat qui n'est pas celui que vous avez validé. Il peut s'agir "
    "d'un certificat régénéré (changement d'adresse IP, réinstallation) ou d'une tentative "
    "d'interception. La connexion a été bloquée.<br><br>Nouvelle empreinte : "
    "<code>{}</code><br><br>"
    "Vérifiez-la sur le serveur avec <code>sudo -u qor qor tls info</code> avant de l'accepter "
    "depuis les réglages.";

// Fills each "{}" of the template in turn; inserted text is never searched again.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 256);
    auto arg = args.begin();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hole = tmpl.find("{}", pos);
        // Placeholders beyond the arguments stay in the text as "{}", and arguments beyond the
        // placeholders are ignored.
        if (hole == std::string_view::npos || arg == args.end()) break;
        out.append(tmpl.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    out.append(tmpl.substr(pos));
    return out;
}

// The fingerprint may wrap after each of its colons and nowhere else: a pair cut in two is
// misread when the user compares it. <wbr> adds nothing to a copied text.
std::string breakable_after_colons(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size() * 2);
    for (char c : escaped) {
        out += c;
        if (c == ':') out += "<wbr>";
    }
    return out;
}

}  // namespace

OwnResponse error_page(const ConnectError& error) {
    std::string message;
    std::string_view title;
    if (error.kind == ConnectError::Kind::CertChanged) {
        title = CERT_TITLE;
        // Escaping comes first, or the break tags added after the colons would be shown as text.
        // The entities contain no colon, so none of them is cut.
        message = fill(CERT_TEXT, {breakable_after_colons(escape_html(error.text))});
    } else {
        title = UNREACHABLE_TITLE;
        message = escape_html(error.display());
    }
    OwnResponse res{http::status::bad_gateway, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // A stored copy could be shown again after the server is back.
    res.set(http::field::cache_control, "no-store");
    res.body() = fill(PAGE_TEMPLATE, {title, message, SETTINGS_PATH});
    return res;
}

bool is_unreachable_page(std::string_view body) {
    const std::string_view before_title = PAGE_TEMPLATE.substr(0, PAGE_TEMPLATE.find("{}"));
    // Both pages share the text before the title, so the title tells them apart; the closing tag
    // makes it match in full.
    const std::string head = std::string(before_title) + std::string(UNREACHABLE_TITLE) + "</h1>";
    return body.starts_with(head);
}

// An apostrophe passes unchanged, so the result fits text and double-quoted attributes, not
// single-quoted ones. Text that is already escaped would be escaped a second time, so this must
// run once per value.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass gives the same bytes as the four replacements in order, since only "&" is
    // produced by the later ones and it is never escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace qor::relay
