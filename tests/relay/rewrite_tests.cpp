// The relay's pure rewrites: cookies, request heads, response heads, its own answers.

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/empty_body.hpp>

#include "relay/http/cookies.hpp"
#include "relay/http/error_pages.hpp"
#include "relay/http/http_rules.hpp"
#include "tests/support/support.hpp"

namespace http = boost::beast::http;

namespace qor::relay {
namespace {

// One row of the Set-Cookie table. An empty optional means that the whole field must be dropped,
// which is not the same as an empty string: the input "Secure" gives an engaged, empty result.
struct SetCookieCase {
    std::string in;
    std::optional<std::string> out;
};

TEST(RelayCookies, SetCookieTable) {
    // The value is cut at semicolons, each part is trimmed, and the parts are joined again with ";
    // ". Empty parts survive, so "a=1;;b=2;" becomes "a=1; ; b=2; ". A bare Secure goes in any
    // letter case, but "Secure=1" stays. The name prefix is matched with its case and only when
    // "=" follows, and in any part, not just the first. Control bytes 0x01 and 0x7f reject the
    // whole value, while a tab counts as blank space.
    const std::vector<SetCookieCase> cases = {
        {"__Host-qor_session=abc; Path=/; Secure; HttpOnly; SameSite=Lax",
         "qor_session=abc; Path=/; HttpOnly; SameSite=Lax"},
        {"a=1;secure;  SECURE ;Secure=1", "a=1; Secure=1"},
        {"other=1; Path=/; Secure", "other=1; Path=/"},
        {"Secure", ""},
        {"__Host-qor_session", "__Host-qor_session"},
        {"__host-qor_session=x", "__host-qor_session=x"},
        {"__Host-qor_session==ab==", "qor_session==ab=="},
        {"a=1; __Host-qor_session=2", "a=1; qor_session=2"},
        {"a=1;;b=2;", "a=1; ; b=2; "},
        {"  a=1 \t; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=3",
         "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=3"},
        {"a=1; Securex; xSecure", "a=1; Securex; xSecure"},
        {"a=\x01; Path=/", std::nullopt},
        {"a=1; \x7f", std::nullopt},
        {"a=1;\tSecure\t", "a=1"},
    };
    // The input is streamed into the message because a failing row of a table is otherwise hard to
    // tell from its neighbours.
    for (const auto& c : cases) EXPECT_EQ(rewrite_set_cookie(c.in), c.out) << c.in;
}

TEST(RelayCookies, RequestCookieTable) {
    // The reverse direction: the prefix is put back on the exact, case-sensitive name when "="
    // follows it. Splitting and joining work as for Set-Cookie, but Secure has no special meaning
    // here and is kept like another part.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"qor_session=abc", "__Host-qor_session=abc"},
        {"lang=fr;qor_session=abc", "lang=fr; __Host-qor_session=abc"},
        {"a=1; ; b=2", "a=1; ; b=2"},
        {"a=1;", "a=1; "},
        {"xqor_session=1", "xqor_session=1"},
        {"QOR_SESSION=1", "QOR_SESSION=1"},
        {"qor_session", "qor_session"},
        {"qor_session=a==", "__Host-qor_session=a=="},
        {"  qor_session=1  ;  Secure ", "__Host-qor_session=1; Secure"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_request_cookie(in), out) << in;
}

TEST(RelayErrorPages, EscapeHtml) {
    // The ampersand is escaped even when it already starts an entity, so "&lt;" becomes "&amp;lt;"
    // and is shown literally. Single quotes and non-ASCII bytes pass unchanged, so escaped text
    // fits inside double-quoted attributes but not single-quoted ones.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a&b", "a&amp;b"},   {"<x>", "&lt;x&gt;"},       {"\"q\" 'a'", "&quot;q&quot; 'a'"},
        {"&lt;", "&amp;lt;"}, {"échec … é", "échec … é"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_html(in), out) << in;
}

TEST(RelayErrorPages, TextResponse) {
    const auto res = text_response(http::status::forbidden, HOST_REFUSED_TEXT);
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.body(), "Hôte refusé par le relais Qor.");
    // Content-Type is the only field at this stage. A field added by text_response itself, such as
    // a length or a date, would fail here.
    EXPECT_EQ(std::distance(res.begin(), res.end()), 1);
    EXPECT_EQ(SETTINGS_TEXT, "Retour aux réglages…");
}

TEST(RelayErrorPages, UnreachablePageEscapesTheReason) {
    const auto res = error_page({ConnectError::Kind::Unreachable, "délai <dépassé> & \"x\""});
    EXPECT_EQ(res.result_int(), 502u);
    std::vector<std::string> names;
    for (const auto& f : res) names.emplace_back(f.name_string());
    // The list is compared whole, so order and number of fields count too. The extra parentheses
    // keep the preprocessor from splitting the braced list into several macro arguments at its
    // comma.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control"}));
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    // The end of the page, with the reason escaped between its fixed lead text and the links. In
    // "R\xC3\xA9\x65ssayer" the letter e is written as \x65 because a hex escape takes every hex
    // digit that follows: "\xA9e" would be read as one oversized escape.
    const std::string expected_tail =
        "<div class=\"c\"><h1>Serveur Qor injoignable</h1><p>serveur injoignable : délai "
        "&lt;dépassé&gt; &amp; &quot;x&quot;</p>\n"
        "<a class=\"p\" href=\"/__qor_app/settings\">Réglages</a><a class=\"s\" "
        "href=\"/\">R\xC3\xA9\x65ssayer</a></div></html>";
    // This must be fatal: with a shorter body the unsigned subtraction below would wrap round and
    // substr would throw instead of reporting a plain failure.
    ASSERT_GE(res.body().size(), expected_tail.size());
    EXPECT_EQ(res.body().substr(res.body().size() - expected_tail.size()), expected_tail);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(res.body().rfind("<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\">", 0), 0u);
    // Twelve lines, the last without its line break.
    EXPECT_EQ(std::count(res.body().begin(), res.body().end(), '\n'), 11);
    EXPECT_NE(res.body().back(), '\n');
}

TEST(RelayErrorPages, TlsFailedPage) {
    const auto res = error_page({ConnectError::Kind::TlsFailed, "tls handshake eof"});
    // A TLS failure shares the heading of the unreachable case and differs in the lead text before
    // the reason. The letters c and e after an accented letter are written as \x63 and \x65 so
    // that the preceding hex escape ends where it should.
    EXPECT_NE(res.body().find("<h1>Serveur Qor injoignable</h1><p>\xC3\xA9\x63hec de la connexion "
                              "s\xC3\xA9\x63uris\xC3\xA9\x65 : tls handshake eof</p>"),
              std::string::npos);
}

TEST(RelayErrorPages, CertChangedPage) {
    // The fingerprint wraps after a colon only, never inside a pair.
    const std::pair<std::string, std::string> cases[] = {{"AB:CD:0E", "AB:<wbr>CD:<wbr>0E"},
                                                         {"", ""}};
    // For this kind the second member carries the new fingerprint instead of a reason. An empty
    // one must still give the full page, with an empty code element.
    for (const auto& [fp, shown] : cases) {
        const auto res = error_page({ConnectError::Kind::CertChanged, fp});
        const std::string body = res.body();
        EXPECT_NE(body.find("<h1>Certificat du serveur différent</h1><p>Le serveur présente un "
                            "certificat qui n'est pas celui que vous avez validé."),
                  std::string::npos);
        EXPECT_NE(
            body.find("<br><br>Nouvelle empreinte : <code>" + shown +
                      "</code><br><br>Vérifiez-la sur le serveur avec <code>sudo -u qor qor tls "
                      "info</code> avant de l'accepter depuis les réglages.</p>"),
            std::string::npos);
    }
}

TEST(RelayForwarding, UpstreamTarget) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b?x=1", "/a/b?x=1"},
        {"/", "/"},
        {"http://127.0.0.1:8123/p?q", "/p?q"},
        {"http://127.0.0.1:8123", "/"},
        {"http://127.0.0.1:8123?q=1", "/?q=1"},
        {"127.0.0.1:8123", "/"},
        {"*", "*"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(upstream_target(in), out) << in;
}

// Builds an HTTP/1.1 GET from name and value pairs. It uses insert, not set, so that repeated
// names stay as separate fields; Beast places a repeat directly after the last field of the same
// name, whatever its letter case.
http::request<http::empty_body> make_request(
    std::vector<std::pair<std::string, std::string>> fields) {
    http::request<http::empty_body> req{http::verb::get, "/x?y", 11};
    for (const auto& [n, v] : fields) req.insert(n, v);
    return req;
}

// Copies the fields out in the order in which they would be sent, with their names spelled as
// stored, so that comparisons cover order, duplicates and letter case.
std::vector<std::pair<std::string, std::string>> fields_of(const http::fields& f) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& x : f) out.emplace_back(std::string(x.name_string()), std::string(x.value()));
    return out;
}

TEST(RelayForwarding, UpstreamRequestHeaderRules) {
    // Repeated names are scattered on purpose: two Host fields, two Cookie fields, and X-A in two
    // spellings.
    auto req = make_request({{"Host", "127.0.0.1:9"},
                             {"Accept", "*/*"},
                             {"Referer", "http://127.0.0.1:9/"},
                             {"X-A", "1"},
                             {"Origin", "http://127.0.0.1:9"},
                             {"Cookie", "qor_session=s; b=2"},
                             {"x-a", "2"},
                             {"Cookie", "c=é"},
                             {"Host", "second"},
                             {"Upgrade", "websocket"}});
    req.method_string("PROPFIND");
    const auto up = build_upstream_request(req, "qor.example:8443", "127.0.0.1:9");
    // Fatal because the result is dereferenced below.
    ASSERT_TRUE(up);
    EXPECT_EQ(up->method_string(), "PROPFIND");
    EXPECT_EQ(up->target(), "/x?y");
    EXPECT_EQ(up->version(), 11u);
    // Referer is gone, and both Host fields are replaced by a single one at the end. X-A and x-a
    // stand together because of how insert orders repeats. The Cookie that is not plain ASCII
    // stays as an empty field and does not make the request fail.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Accept", "*/*"},
        {"X-A", "1"},
        {"x-a", "2"},
        {"Origin", "https://qor.example:8443"},
        {"Cookie", "__Host-qor_session=s; b=2"},
        {"Cookie", ""},
        {"Upgrade", "websocket"},
        {"Host", "qor.example:8443"},
    };
    EXPECT_EQ(fields_of(*up), expected);
}

TEST(RelayForwarding, EqualContentLengthsLeaveAsOne) {
    // The same length can be repeated as separate fields, as a list inside one field, or both ways
    // at once. Each form must leave as a single "3", so that the next recipient has one length to
    // read.
    const std::vector<std::vector<std::string>> cases = {{"3", "3"}, {"3, 3"}, {"3", "3, 3"}};
    for (const auto& lengths : cases) {
        http::request<http::empty_body> req{http::verb::post, "/", 11};
        for (const auto& v : lengths) req.insert(http::field::content_length, v);
        const auto up = build_upstream_request(req, "qor.example", "127.0.0.1:9");
        ASSERT_TRUE(up);
        EXPECT_EQ(fields_of(*up), (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Length", "3"}, {"Host", "qor.example"}}))
            << lengths.size();
    }
}

TEST(RelayForwarding, HostFieldAuthority) {
    // Port 443 is left out, being the default for https, and an IPv6 address gets brackets so that
    // its colons cannot be taken for the port separator: "::1" with 8443 gives "[::1]:8443".
    const std::vector<std::pair<ServerAddress, std::string>> cases = {
        {{"10.0.1.20", 8443}, "10.0.1.20:8443"},
        {{"qor.example", 443}, "qor.example"},
        {{"::1", 8443}, "[::1]:8443"},
        {{"::1", 443}, "[::1]"},
    };
    for (const auto& [target, host] : cases) {
        // The Origin sent here is the relay's own, so it is rewritten, and the same authority can
        // be checked in both Host and Origin.
        const auto up = build_upstream_request(make_request({{"Origin", "http://127.0.0.1:9"}}),
                                               target.authority(), "127.0.0.1:9");
        ASSERT_TRUE(up);
        EXPECT_EQ((*up)[http::field::host], host);
        EXPECT_EQ((*up)[http::field::origin], "https://" + host);
    }
}

// Only the relay's own pages are given the server's origin; every other sender, "null" included,
// reaches the server as it is, so that the server's cross-site checks see the truth.
TEST(RelayForwarding, OriginOfOtherSendersPassesUnchanged) {
    // The comparison is exact: another port, "localhost", https, a trailing slash or an upper-case
    // scheme each make it a different sender. In the last row the lookup gives an empty string for
    // a missing field as well as an empty one, so the row does not tell these apart.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:9", "https://qor.example"},
        {"http://127.0.0.1:10", "http://127.0.0.1:10"},
        {"http://localhost:9", "http://localhost:9"},
        {"https://127.0.0.1:9", "https://127.0.0.1:9"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"HTTP://127.0.0.1:9", "HTTP://127.0.0.1:9"},
        {"null", "null"},
        {"https://evil.example", "https://evil.example"},
        {"", ""},
    };
    for (const auto& [sent, seen] : cases) {
        const auto up =
            build_upstream_request(make_request({{"Origin", sent}}), "qor.example", "127.0.0.1:9");
        ASSERT_TRUE(up) << sent;
        EXPECT_EQ((*up)[http::field::origin], seen) << sent;
    }
    // A control byte in Origin makes the whole build fail, unlike a Cookie that is not plain text,
    // which is only emptied.
    const auto invalid = build_upstream_request(make_request({{"Origin", "http://x\x01"}}),
                                                "qor.example", "127.0.0.1:9");
    EXPECT_FALSE(invalid);
}

TEST(RelayForwarding, SettingsPathOnlyForOwnPages) {
    // The fields a request carries, and whether it must count as coming from the relay's own
    // pages.
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        bool own;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{"Origin", "http://127.0.0.1:9"}}, true},
        {{{"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Sec-Fetch-Site", "none"}}, true},
        {{{"Origin", "http://127.0.0.1:9"}, {"Sec-Fetch-Site", "same-origin"}}, true},
        {{{"Origin", "null"}}, false},
        {{{"Origin", "https://evil.example"}}, false},
        {{{"Origin", "http://127.0.0.1:9"}, {"Origin", "https://evil.example"}}, false},
        {{{"Sec-Fetch-Site", "cross-site"}}, false},
        {{{"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Origin", "http://127.0.0.1:9"}, {"Sec-Fetch-Site", "cross-site"}}, false},
    };
    for (const auto& c : cases) {
        // The fields are joined into a label so that a failure names its row; the first row has an
        // empty label.
        std::string shown;
        for (const auto& [n, v] : c.fields) shown += n + ": " + v + "; ";
        EXPECT_EQ(from_own_pages(make_request(c.fields), "127.0.0.1:9"), c.own) << shown;
    }
}

TEST(RelayForwarding, FramingARecipientMustRefuse) {
    struct Case {
        std::vector<std::string> codings;  // one Transfer-Encoding field each
        // Written as major times ten plus minor, so 11 is HTTP/1.1.
        unsigned version;
        bool refused;
    };
    // The fields are read as one list, so "gzip" then "chunked" equals "gzip, chunked". The list
    // must end in chunked, compared without regard to case, and hold it once. Identity is refused
    // even before chunked, an empty field is refused though no field at all is fine, and in
    // HTTP/1.0 even plain chunked is refused.
    const std::vector<Case> cases = {
        {{}, 11, false},
        {{}, 10, false},
        {{"chunked"}, 11, false},
        {{"Chunked"}, 11, false},
        {{"gzip, chunked"}, 11, false},
        {{"gzip", "chunked"}, 11, false},
        {{"gzip"}, 11, true},
        {{"chunked, gzip"}, 11, true},
        {{"chunked, chunked"}, 11, true},
        {{"identity, chunked"}, 11, true},
        {{"Identity", "chunked"}, 11, true},
        {{"chunked"}, 10, true},
        {{""}, 11, true},
    };
    for (const auto& c : cases) {
        http::request<http::empty_body> req{http::verb::post, "/", c.version};
        std::string shown;
        for (const auto& v : c.codings) {
            req.insert(http::field::transfer_encoding, v);
            shown += "[" + v + "]";
        }
        // The version is split back into digits for the message: 11 / 10 and 11 % 10 print as
        // "1.1".
        EXPECT_EQ(framing_refused(req), c.refused)
            << shown << " HTTP/" << c.version / 10 << "." << c.version % 10;
    }
}

TEST(RelayForwarding, ResponseRewrites) {
    http::response_header<> res;
    res.result(http::status::found);
    res.insert("Strict-Transport-Security", "max-age=1");
    res.insert("Location", "https://qor.example:8443/login");
    res.insert("Content-Security-Policy",
               "default-src 'self'; connect-src 'self' x; img-src 'self'; connect-src 'self'");
    res.insert("Set-Cookie", "__Host-qor_session=a; Secure; Path=/");
    res.insert("strict-transport-security", "max-age=2");
    res.insert("Set-Cookie", "bad=é");
    res.insert("Content-Security-Policy", "second");
    res.insert("Content-Security-Policy-Report-Only", "connect-src 'self'");
    res.insert("Set-Cookie", "b=2; secure");
    rewrite_response(res, {"10.0.1.20", 8443}, "127.0.0.1:8123");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Location", "https://qor.example:8443/login"},
        {"Content-Security-Policy-Report-Only", "connect-src 'self'"},
        {"Set-Cookie", "qor_session=a; Path=/"},
        {"Set-Cookie", "b=2"},
        {"Content-Security-Policy",
         "default-src 'self'; connect-src 'self' ws://127.0.0.1:8123 x; img-src 'self'; "
         "connect-src 'self' "
         "ws://127.0.0.1:8123"},
    };
    EXPECT_EQ(fields_of(res), expected);
    EXPECT_EQ(res.result_int(), 302u);
}

TEST(RelayForwarding, CspLeftAloneUnlessFirstIsText) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {{"default-src 'none'", "connect-src 'self'"}, {"default-src 'none'"}},
        {{"connect-src é", "connect-src 'self'"}, {"connect-src é", "connect-src 'self'"}},
        {{"Connect-Src 'self'"}, {"Connect-Src 'self'"}},
    };
    for (const auto& c : cases) {
        http::response_header<> res;
        for (const auto& v : c.in) res.insert("Content-Security-Policy", v);
        rewrite_response(res, {"10.0.1.20", 8443}, "127.0.0.1:1");
        std::vector<std::string> got;
        for (auto [it, end] = res.equal_range("Content-Security-Policy"); it != end; ++it)
            got.emplace_back(it->value());
        EXPECT_EQ(got, c.out) << c.in.front();
    }
}

// A Location, Content-Location or Refresh that names the server's own origin, however it is
// written, names the relay's, its path, query and fragment byte for byte; any other passes as is.
TEST(RelayForwarding, TheServersOwnOriginLeadsBackToTheRelay) {
    struct Case {
        ServerAddress server;
        std::string field, value, seen;
    };
    const ServerAddress server{"10.0.1.20", 8443};
    const ServerAddress on_443{"qor.example", 443};
    const ServerAddress ipv6{"::1", 8443};
    const std::string relay = "http://127.0.0.1:8123";
    const std::vector<Case> cases = {
        {server, "Location", "https://10.0.1.20:8443/console", relay + "/console"},
        {server, "Location", "HTTPS://10.0.1.20:8443/a?b=c#d", relay + "/a?b=c#d"},
        {server, "Location", "https://10.0.1.20:8443", relay},
        {server, "Location", "https://10.0.1.20:8443?x=1", relay + "?x=1"},
        {server, "Location", "https://10.0.1.20:8443/%7Eu/a%20b;p?q=%2F&r=%C3%A9#%C3%A9",
         relay + "/%7Eu/a%20b;p?q=%2F&r=%C3%A9#%C3%A9"},
        {server, "Location", "https://admin:secret@10.0.1.20:8443/x", relay + "/x"},
        {server, "Location", "https://10.0.1.20:08443/x", relay + "/x"},
        {server, "Location", "https://0x0a.0.1.20:8443/x", relay + "/x"},
        {server, "Location", "https:/10.0.1.20:8443/x", relay + "/x"},
        {server, "Location", "//10.0.1.20:8443/x", relay + "/x"},
        {on_443, "Location", "https://qor.example/x", relay + "/x"},
        {on_443, "Location", "https://QOR.Example:443/x", relay + "/x"},
        {on_443, "Location", "https://qor.example:/x", relay + "/x"},
        {ipv6, "Location", "https://[::1]:8443/x", relay + "/x"},
        {ipv6, "Location", "https://[0:0:0:0:0:0:0:1]:8443/x", relay + "/x"},
        {server, "Content-Location", "https://10.0.1.20:8443/rapport.pdf", relay + "/rapport.pdf"},
        {server, "Refresh", "0; url=https://10.0.1.20:8443/next", "0; url=" + relay + "/next"},
        {server, "Refresh", "5;URL='https://10.0.1.20:8443/q?a=1'", "5;URL='" + relay + "/q?a=1'"},
        {server, "Refresh", "2 ; Url = \"https://10.0.1.20:8443/x\" fin",
         "2 ; Url = \"" + relay + "/x\" fin"},
        {server, "Refresh", "3, https://10.0.1.20:8443/x", "3, " + relay + "/x"},
        {server, "Refresh", ".5;url=https://10.0.1.20:8443/x", ".5;url=" + relay + "/x"},
        // Any other value as it came: relative references, other schemes, hosts and ports.
        {server, "Location", "/console", "/console"},
        {server, "Location", "console?x", "console?x"},
        {server, "Location", "https://10.0.1.20:8444/x", "https://10.0.1.20:8444/x"},
        {server, "Location", "https://10.0.1.20/x", "https://10.0.1.20/x"},
        {server, "Location", "https://10.0.1.21:8443/x", "https://10.0.1.21:8443/x"},
        {server, "Location", "https://10.0.1.20.example:8443/", "https://10.0.1.20.example:8443/"},
        {server, "Location", "http://10.0.1.20:8443/x", "http://10.0.1.20:8443/x"},
        {server, "Location", "wss://10.0.1.20:8443/x", "wss://10.0.1.20:8443/x"},
        {server, "Location", "https://10.0.1.20:8443@evil.example/",
         "https://10.0.1.20:8443@evil.example/"},
        {server, "Location", "https://evil.example#@10.0.1.20:8443",
         "https://evil.example#@10.0.1.20:8443"},
        {server, "Location", "https://10.0.1.20:99999/", "https://10.0.1.20:99999/"},
        {server, "Location", "https://autre.example/x", "https://autre.example/x"},
        {on_443, "Location", "https://qor.example:8443/x", "https://qor.example:8443/x"},
        {ipv6, "Location", "https://::1:8443/x", "https://::1:8443/x"},
        {server, "Location", "https://10.0.1.20:8443/\xC3\xA9", "https://10.0.1.20:8443/\xC3\xA9"},
        {server, "Refresh", "0;url=/relative", "0;url=/relative"},
        {server, "Refresh", "10", "10"},
        {server, "Refresh", "0; url=https://autre.example/", "0; url=https://autre.example/"},
        {server, "Refresh", "x; url=https://10.0.1.20:8443/", "x; url=https://10.0.1.20:8443/"},
    };
    for (const auto& c : cases) {
        http::response_header<> res;
        res.result(http::status::found);
        res.insert("X-Before", "1");
        res.insert(c.field, c.value);
        res.insert("X-After", "2");
        rewrite_response(res, c.server, "127.0.0.1:8123");
        std::vector<std::pair<std::string, std::string>> expected = {
            {"X-Before", "1"}, {c.field, c.seen}, {"X-After", "2"}};
        // A rewritten field is put back after the others.
        if (c.seen != c.value)
            std::rotate(expected.begin() + 1, expected.begin() + 2, expected.end());
        EXPECT_EQ(fields_of(res), expected) << c.field << ": " << c.value;
    }

    // Several fields of a name keep their order, each rewritten on its own.
    http::response_header<> res;
    res.insert("Location", "https://10.0.1.20:8443/a");
    res.insert("Location", "/b");
    rewrite_response(res, server, "127.0.0.1:8123");
    EXPECT_EQ(fields_of(res), (std::vector<std::pair<std::string, std::string>>{
                                  {"Location", relay + "/a"}, {"Location", "/b"}}));
}

// upgrade-insecure-requests and block-all-mixed-content leave the policy the webview gets, in
// any letter case and in every policy of the field; the rest stays as written. Report-Only
// fields are not the webview's to enforce and pass as they are.
TEST(RelayForwarding, NoCspDirectiveTurnsTheRelaysRequestsIntoTls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"default-src 'self'; upgrade-insecure-requests", "default-src 'self'"},
        {"upgrade-insecure-requests; default-src 'self'", "default-src 'self'"},
        {"default-src 'self';upgrade-insecure-requests;script-src 'self'",
         "default-src 'self';script-src 'self'"},
        {"Upgrade-Insecure-Requests ;img-src *", "img-src *"},
        {"block-all-mixed-content; default-src https:", "default-src https:"},
        {"default-src 'self'; upgrade-insecure-requests, block-all-mixed-content; img-src 'self'",
         "default-src 'self', img-src 'self'"},
        {"default-src 'self';", "default-src 'self';"},
        {"default-src 'self' upgrade-insecure-requests",
         "default-src 'self' upgrade-insecure-requests"},
        {"upgrade-insecure-requestsx; a", "upgrade-insecure-requestsx; a"},
        {"upgrade-insecure-requests", ""},
        {" upgrade-insecure-requests ; block-all-mixed-content ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(without_tls_upgrades(in), out) << in;

    http::response_header<> res;
    res.insert("Content-Security-Policy",
               "upgrade-insecure-requests; default-src 'self'; connect-src 'self'");
    res.insert("Content-Security-Policy-Report-Only", "upgrade-insecure-requests");
    res.insert("Content-Security-Policy", "block-all-mixed-content");
    rewrite_response(res, {"10.0.1.20", 8443}, "127.0.0.1:8123");
    EXPECT_EQ(fields_of(res),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Security-Policy-Report-Only", "upgrade-insecure-requests"},
                  {"Content-Security-Policy",
                   "default-src 'self'; connect-src 'self' ws://127.0.0.1:8123"}}));
    // Nothing left: no policy at all rather than an empty one.
    http::response_header<> bare;
    bare.insert("Content-Security-Policy", "upgrade-insecure-requests");
    bare.insert("Content-Security-Policy", "img-src 'self'");
    rewrite_response(bare, {"10.0.1.20", 8443}, "127.0.0.1:8123");
    EXPECT_EQ(bare.count("Content-Security-Policy"), 0u);
}

// LC_TIME set to French, as GTK does from a French user's environment. The locale is generated
// into a private directory when the system has not got it.
class FrenchTime {
public:
    // Leaves the locale unchanged when French cannot be had and does not report it; callers must
    // ask active().
    FrenchTime() {
        // A null second argument only queries. The returned text may be overwritten by the next
        // setlocale call, so it is copied into saved_ before anything is changed.
        const char* before = std::setlocale(LC_TIME, nullptr);
        saved_ = before ? before : "C";
        if (std::setlocale(LC_TIME, NAME)) return;
        const auto path = dir_.path() / NAME;
        // The output path is the locale's name inside dir_, because LOCPATH names the directory in
        // which the C library then looks for that name.
        const std::string command =
            "localedef -i fr_FR -f UTF-8 '" + path.string() + "' >/dev/null 2>&1";
        // Success is judged by whether the output exists; a non-zero exit status alone does not
        // stop the attempt.
        if (std::system(command.c_str()) == -1 || !std::filesystem::exists(path)) return;
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        // LOCPATH has to be set before this call to have an effect on it. The result is not looked
        // at here because active() queries the locale itself.
        std::setlocale(LC_TIME, NAME);
    }
    // The locale is process-wide, so it must be put back for the tests that follow. This body runs
    // before dir_ is destroyed, so the generated locale is no longer selected by then.
    ~FrenchTime() {
        std::setlocale(LC_TIME, saved_.c_str());
        ::unsetenv("LOCPATH");
    }
    bool active() const {
        const char* now = std::setlocale(LC_TIME, nullptr);
        return now && std::string_view(now) == NAME;
    }

private:
    static constexpr const char* NAME = "fr_FR.UTF-8";
    std::string saved_;
    test::TempDir dir_;
};

TEST(RelayOwnAnswers, DateIsAnHttpDateWhateverTheLocale) {
    // Held for the whole test, so that the former locale also returns on a skip or a fatal
    // failure.
    FrenchTime french;
    if (!french.active())
        GTEST_SKIP()
            << "no fr_FR.UTF-8 locale here, and localedef could not make one (package locales)";
    const std::time_t monday = 1797289509;  // 14 December 2026, 23:05:09 UTC
    std::tm tm{};
    gmtime_r(&monday, &tm);
    char local[64];
    // strftime follows LC_TIME, which makes it a check on the setup: if it still gave English
    // names, the table below would pass without proving anything about the locale.
    std::strftime(local, sizeof local, "%a %b", &tm);
    ASSERT_EQ(std::string(local), "lun. déc.") << "the French locale is not in effect";

    // The rows cover all twelve months and all seven weekdays, so each name http_date can print is
    // checked. For example, 1767225600 is exactly 20454 days after the epoch, a Thursday; 20454 is
    // a multiple of seven, so it is a Thursday again. The 1994 row also needs the zero-padded day
    // "06".
    const std::vector<std::pair<std::time_t, std::string>> cases = {
        {monday, "Mon, 14 Dec 2026 23:05:09 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1767225600, "Thu, 01 Jan 2026 00:00:00 GMT"},
        {1769904000, "Sun, 01 Feb 2026 00:00:00 GMT"},
        {1772323200, "Sun, 01 Mar 2026 00:00:00 GMT"},
        {1775001600, "Wed, 01 Apr 2026 00:00:00 GMT"},
        {1777593600, "Fri, 01 May 2026 00:00:00 GMT"},
        {1780272000, "Mon, 01 Jun 2026 00:00:00 GMT"},
        {1782864000, "Wed, 01 Jul 2026 00:00:00 GMT"},
        {1785542400, "Sat, 01 Aug 2026 00:00:00 GMT"},
        {1788220800, "Tue, 01 Sep 2026 00:00:00 GMT"},
        {1790812800, "Thu, 01 Oct 2026 00:00:00 GMT"},
        {1793491200, "Sun, 01 Nov 2026 00:00:00 GMT"},
        {1796083200, "Tue, 01 Dec 2026 00:00:00 GMT"},
    };
    for (const auto& [when, text] : cases) EXPECT_EQ(http_date(when), text) << when;
}

}  // namespace
}  // namespace qor::relay
