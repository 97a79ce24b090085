/*
 * Applies the header rules on both ways through the relay, as functions that share no state. On
 * the way in, predicates over the parsed head judge its framing, its sender and its purpose, and
 * build_upstream_request copies the fields into a new head for the server. On the way back,
 * rewrite_response edits the server's head in place: cookies, content policy and the addresses
 * that would lead the window past the relay. Fields to be replaced are gathered in strings first,
 * since erasing them ends the life of the views into the head.
 */
#include "relay/http/http_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "relay/http/cookies.hpp"
#include "relay/values/forwarding_error.hpp"
#include "relay/values/server_origin.hpp"

namespace qor::relay {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Searched for byte for byte, so a connect-src is extended only where 'self' comes first, after a
// single space and in this spelling.
constexpr std::string_view CSP_DIRECTIVE = "connect-src 'self'";
constexpr std::string_view CSP_FIELD = "Content-Security-Policy";

// Visits the fields of `from` grouped by name, each group at the place of its first field, which
// is the order a header map yields them in.
template <class F>
void visit_grouped(const http::fields& from, F&& visit) {
    std::vector<bool> done;
    std::vector<http::fields::const_iterator> all;
    for (auto it = from.begin(); it != from.end(); ++it) all.push_back(it);
    done.assign(all.size(), false);
    // Fields named A, B, a are visited as A, a, B. `done` marks those already visited with an
    // earlier field of their name, so each is visited once.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (done[i]) continue;
        const auto name = all[i]->name_string();
        for (std::size_t j = i; j < all.size(); ++j) {
            if (done[j] || !beast::iequals(all[j]->name_string(), name)) continue;
            done[j] = true;
            visit(*all[j]);
        }
    }
}

bool chunked_coding(std::string_view coding) {
    return beast::iequals(coding, "chunked");
}

bool ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_white_space(std::string_view s) {
    while (!s.empty() && ascii_white_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_white_space(s.back())) s.remove_suffix(1);
    return s;
}

// Both directives are about replacing or blocking plain HTTP loads, which is how the webview
// reaches the relay. Only the name is compared, without regard to case, so a directive with a
// value matches too.
bool upgrades_to_tls(std::string_view directive) {
    directive = trim_white_space(directive);
    std::size_t name_end = 0;
    while (name_end < directive.size() && !ascii_white_space(directive[name_end])) ++name_end;
    const auto name = directive.substr(0, name_end);
    return beast::iequals(name, "upgrade-insecure-requests") ||
           beast::iequals(name, "block-all-mixed-content");
}

// Calls `piece` with each part of `text` between separators `sep`, the empty ones included.
template <class F>
void split(std::string_view text, char sep, F&& piece) {
    for (;;) {
        const auto at = text.find(sep);
        piece(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// A reference the server wrote that names its own origin, at the relay's. One without a scheme
// ("//host/…") is the server's as the server reads it, against its own https.
std::optional<std::string> own_at_relay(std::string_view reference, const ServerAddress& target,
                                        std::string_view local_authority) {
    if (reference.starts_with("//"))
        return at_relay("https:" + std::string(reference), target, local_authority);
    return at_relay(reference, target, local_authority);
}

// Each Location or Content-Location that names the server's origin names the relay's instead,
// in the order the server sent them.
void point_at_relay(http::response_header<>& response, http::field name,
                    const ServerAddress& target, std::string_view local_authority) {
    std::vector<std::string> values;
    bool changed = false;
    for (auto [it, end] = response.equal_range(name); it != end; ++it) {
        std::optional<std::string> at;
        // A value with bytes that is_text_value does not allow is never taken for an address; it
        // is put back as it came when another field changes.
        if (is_text_value(it->value())) at = own_at_relay(it->value(), target, local_authority);
        changed = changed || at.has_value();
        values.push_back(at ? std::move(*at) : std::string(it->value()));
    }
    if (!changed) return;
    response.erase(name);
    for (const auto& v : values) response.insert(name, v);
}

}  // namespace

std::string own_origin(std::string_view local_authority) {
    return "http://" + std::string(local_authority);
}

// The path of a request target without its query; "/" when empty.
std::string request_path(std::string_view target) {
    std::string path = upstream_target(target);
    const auto q = path.find('?');
    if (q != std::string::npos) path.erase(q);
    if (path.empty()) path = "/";
    return path;
}

bool wants_continue(const http::request_header<>& req) {
    const auto it = req.find(http::field::expect);
    // An HTTP/1.0 client does not know interim answers, so its Expect is not honoured.
    return it != req.end() && req.version() >= 11 && beast::iequals(it->value(), "100-continue");
}

std::string http_date(std::time_t when) {
    // strftime's %a and %b follow LC_TIME, which GTK sets from the user's environment; an HTTP
    // date is always in English.
    static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char out[40];
    // The names are string literals, so data() ends in a null as %s needs. A four-digit year gives
    // 29 characters, well within the buffer.
    const int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                DAYS[static_cast<std::size_t>(tm.tm_wday) % 7].data(), tm.tm_mday,
                                MONTHS[static_cast<std::size_t>(tm.tm_mon) % 12].data(),
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(out, static_cast<std::size_t>(std::max(n, 0)));
}

bool from_own_pages(const http::request_header<>& request, std::string_view local_authority) {
    const std::string own = own_origin(local_authority);
    // A request without Origin passes this loop, as browsers leave it out of ordinary navigations.
    // With several, one foreign value is enough to refuse.
    for (auto [it, end] = request.equal_range(http::field::origin); it != end; ++it)
        if (it->value() != own) return false;
    const auto site = request.find("Sec-Fetch-Site");
    // Browsers send "none" for a navigation the user started. "same-site" is refused: it also
    // covers another port of the same host.
    return site == request.end() || site->value() == "same-origin" || site->value() == "none";
}

bool from_own_windows(const http::request_header<>& request, std::string_view secret) {
    if (secret.empty()) return true;
    for (auto [it, end] = request.equal_range(http::field::cookie); it != end; ++it)
        if (is_text_value(it->value()) && holds_relay_secret(it->value(), secret)) return true;
    return false;
}

bool idempotent(http::verb method) {
    switch (method) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_:
            return true;
        default:
            return false;
    }
}

bool top_level_navigation(const http::request_header<>& request) {
    const auto mode = request.find("Sec-Fetch-Mode");
    const auto dest = request.find("Sec-Fetch-Dest");
    return mode != request.end() && mode->value() == "navigate" && dest != request.end() &&
           dest->value() == "document";
}

bool framing_refused(const http::request_header<>& request) {
    if (request.count(http::field::transfer_encoding) == 0) return false;
    if (request.version() < 11) return true;
    // Several fields form one list in their order: "gzip" followed by "chunked" reads as "gzip,
    // chunked". The views point into the request, which outlives them.
    std::vector<std::string_view> codings;
    for (auto [it, end] = request.equal_range(http::field::transfer_encoding); it != end; ++it)
        for (const auto coding : http::token_list{it->value()}) codings.push_back(coding);
    if (codings.empty() || !chunked_coding(codings.back())) return true;
    // "identity" left HTTP/1.1 long ago: a server may take it for no framing at all.
    const auto identity = [](std::string_view c) { return beast::iequals(c, "identity"); };
    if (std::any_of(codings.begin(), codings.end(), identity)) return true;
    return std::count_if(codings.begin(), codings.end(), chunked_coding) > 1;
}

bool head_refused(const http::request_header<>& request) {
    if (request.version() != 10 && request.version() != 11) return true;
    // Two Host fields: which one a server reads is anyone's guess.
    if (request.count(http::field::host) > 1) return true;
    return framing_refused(request);
}

OwnResponse protocol_error(http::status status) {
    return OwnResponse{status, 11};
}

bool is_parse_error(const error_code& ec) {
    if (ec == ForwardingErrc::chunk_line_too_long || ec == ForwardingErrc::trailer_too_long)
        return true;
    // bad_method only lends its category, that of Beast's HTTP errors. The four left out do not
    // mean a malformed message: two say that the stream ended, two that the parser needs more room
    // or more bytes.
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_buffer && ec != http::error::need_more;
}

std::string upstream_target(std::string_view target) {
    if (!target.empty() && target.front() == '/') return std::string(target);
    if (target == "*") return std::string(target);
    // Absolute form: keep what follows the authority.
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return "/";  // authority form
    const auto rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) return "/";
    if (rest[path_start] == '?') return "/" + std::string(rest.substr(path_start));
    return std::string(rest.substr(path_start));
}

std::optional<UpstreamRequest> build_upstream_request(const http::request_header<>& request,
                                                      std::string_view upstream_authority,
                                                      std::string_view local_authority) {
    UpstreamRequest up;
    up.version(11);
    up.method_string(request.method_string());
    const std::string target = upstream_target(request.target());
    up.target(target);
    const std::string origin = "https://" + std::string(upstream_authority);
    const std::string own = own_origin(local_authority);
    // The visitor can only return from itself, so a value that is refused is noted here and the
    // whole head is given up once all fields are visited.
    bool valid = true;
    bool length_sent = false;
    visit_grouped(request, [&](const http::fields::value_type& f) {
        switch (f.name()) {
            // Both name the relay's address on a request from its own pages; Host is set anew
            // below, Referer is not.
            case http::field::host:
            case http::field::referer:
                return;
            case http::field::origin:
                // Only the relay's own pages speak for the server's origin: any other sender
                // stays visible to the server's cross-site checks.
                if (f.value() == own) {
                    up.insert(f.name_string(), origin);
                    return;
                }
                valid = valid && valid_header_value(f.value());
                up.insert(f.name_string(), f.value());
                return;
            case http::field::content_length: {
                // Equal lengths (all the parser lets through) leave as the one length they say.
                if (std::exchange(length_sent, true)) return;
                // A list such as "5, 5" leaves as "5"; a second Content-Length field has already
                // returned above.
                const auto first = *http::opt_token_list{f.value()}.begin();
                valid = valid && valid_header_value(first);
                up.insert(f.name_string(), first);
                return;
            }
            case http::field::cookie: {
                // The secret is removed before the session cookie is renamed. A value that is not
                // plain text is read as empty, so it goes on as an empty Cookie; one that held
                // nothing but the secret sends no field at all.
                const auto kept = without_relay_secret(
                    is_text_value(f.value()) ? std::string_view(f.value()) : std::string_view{});
                if (!kept) return;
                const std::string rewritten = rewrite_request_cookie(*kept);
                valid = valid && valid_header_value(rewritten);
                up.insert(f.name_string(), rewritten);
                return;
            }
            default:
                // Connection, Upgrade and Transfer-Encoding come this way too, unchanged and under
                // the name as the webview spelled it.
                valid = valid && valid_header_value(f.value());
                up.insert(f.name_string(), f.value());
        }
    });
    if (!valid || !valid_header_value(upstream_authority)) return std::nullopt;
    up.insert(http::field::host, upstream_authority);
    return up;
}

std::optional<std::pair<std::size_t, std::size_t>> refresh_url(std::string_view value) {
    // Walks the value by HTML's rules for a refresh and returns the URL's offset and length, so
    // that the caller can replace it in place. "0; url=/a" gives 7 and 2.
    std::size_t pos = 0;
    const auto at = [&](auto match) { return pos < value.size() && match(value[pos]); };
    const auto is = [&](char a, char b) { return at([&](char c) { return c == a || c == b; }); };
    const auto skip_white_space = [&] {
        while (at(ascii_white_space)) ++pos;
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    skip_white_space();
    const std::size_t time_start = pos;
    while (at(digit)) ++pos;
    if (pos == time_start && !is('.', '.')) return std::nullopt;
    while (at(digit) || is('.', '.')) ++pos;
    if (pos < value.size()) {
        // White space alone may part time and URL, as in "5 /a"; "5x" is no refresh.
        if (!is(';', ',') && !at(ascii_white_space)) return std::nullopt;
        skip_white_space();
        if (is(';', ',')) ++pos;
        skip_white_space();
    }
    if (pos >= value.size()) return std::nullopt;
    // HTML's steps: "url=" may be left out, and the URL may be quoted.
    std::size_t url_start = pos;
    // url_start still marks the first character here. For "0;users" the 'u' is not followed by
    // "rl=", so the URL is the whole "users" and a quote in it is not special.
    bool quotes_may_follow = true;
    if (is('U', 'u')) {
        ++pos;
        quotes_may_follow = false;
        if (is('R', 'r') && (++pos, is('L', 'l'))) {
            ++pos;
            skip_white_space();
            if (is('=', '=')) {
                ++pos;
                skip_white_space();
                quotes_may_follow = true;
            }
        }
    }
    if (!quotes_may_follow) return std::pair{url_start, value.size() - url_start};
    char quote = 0;
    if (is('\'', '"')) quote = value[pos++];
    url_start = pos;
    std::size_t url_end = value.size();
    // An unclosed quote makes find return npos, and the URL runs to the end. Text after a closing
    // quote is not part of the result.
    if (quote) url_end = std::min(url_end, value.find(quote, pos));
    return std::pair{url_start, url_end - url_start};
}

std::string without_tls_upgrades(std::string_view policy) {
    // Commas separate policies and semicolons directives. "default-src 'self';
    // upgrade-insecure-requests, block-all-mixed-content" becomes "default-src 'self'": the second
    // policy is left with nothing and goes, comma included.
    bool removed = false;
    std::string out;
    split(policy, ',', [&](std::string_view one) {
        std::string kept;
        bool first = true;
        split(one, ';', [&](std::string_view directive) {
            if (upgrades_to_tls(directive)) {
                removed = true;
                return;
            }
            if (!std::exchange(first, false)) kept += ';';
            kept += directive;
        });
        if (trim_white_space(kept).empty()) return;
        if (!out.empty()) out += ',';
        out += kept;
    });
    // The untouched policy is returned rather than the rebuilt one, which lacks empty policies and
    // outer white space.
    if (!removed) return std::string(policy);
    return std::string(trim_white_space(out));
}

void rewrite_response(http::response_header<>& response, const ServerAddress& target,
                      std::string_view local_authority) {
    response.erase(http::field::strict_transport_security);

    std::vector<std::string> cookies;
    for (auto [it, end] = response.equal_range(http::field::set_cookie); it != end; ++it) {
        // A cookie with other bytes, or whose rewritten form is not valid, is dropped. The rest
        // keep one field each, as the comma in an Expires date rules out joining them.
        if (!is_text_value(it->value())) continue;
        if (auto rewritten = rewrite_set_cookie(it->value()))
            cookies.push_back(std::move(*rewritten));
    }
    response.erase(http::field::set_cookie);
    for (const auto& c : cookies) response.insert(http::field::set_cookie, c);

    const auto csp = response.find(CSP_FIELD);
    if (csp != response.end() && is_text_value(csp->value())) {
        const std::string_view value = csp->value();
        const std::string replacement =
            std::string(CSP_DIRECTIVE) + " ws://" + std::string(local_authority);
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            const auto hit = value.find(CSP_DIRECTIVE, pos);
            if (hit == std::string_view::npos) break;
            out.append(value.substr(pos, hit - pos));
            out.append(replacement);
            // The search goes on after the hit in the original text; the replacement contains the
            // directive itself and would be found again without end.
            pos = hit + CSP_DIRECTIVE.size();
        }
        out.append(value.substr(pos));
        const std::string kept = without_tls_upgrades(out);
        // A policy emptied by the removal takes its field with it, while one that was empty from
        // the start stays.
        if (kept.empty() && kept != out)
            response.erase(CSP_FIELD);
        else if (valid_header_value(kept))
            response.set(CSP_FIELD, kept);
    }

    // The server's own address, as its redirects and refreshes write it out, leads back here: the
    // window would otherwise leave the relay, its pin and its cookies.
    point_at_relay(response, http::field::location, target, local_authority);
    point_at_relay(response, http::field::content_location, target, local_authority);
    std::vector<std::string> refreshes;
    bool refreshed = false;
    for (auto [it, end] = response.equal_range("Refresh"); it != end; ++it) {
        std::string value(it->value());
        const auto url = refresh_url(value);
        if (url && is_text_value(value)) {
            const auto reference = std::string_view(value).substr(url->first, url->second);
            // Only the URL is exchanged: delay, "url=" and quotes stay as the server wrote them.
            // `at` is a string of its own, so `reference` may go stale in the replace.
            if (auto at = own_at_relay(reference, target, local_authority)) {
                value.replace(url->first, url->second, *at);
                refreshed = true;
            }
        }
        refreshes.push_back(std::move(value));
    }
    if (refreshed) {
        response.erase("Refresh");
        for (const auto& v : refreshes) response.insert("Refresh", v);
    }
}

}  // namespace qor::relay
