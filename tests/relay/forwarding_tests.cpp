// The relay forwarding requests to real TLS servers: which requests are served, what the server
// sees, what the webview gets back, and every way a server can fail.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace qor::relay::testing {
namespace {

// Adds nothing to the fixture, so these tests run under its default admission. No request here
// carries the relay's own cookie, yet they expect to be served: setting own_windows admission on
// this class would turn their answers into 403s.
class Forwarding : public RelayTest {};

// All the cases share one client connection, so a refusal has to be a complete answer that leaves
// the connection open: each case after the first 403 is sent down the same socket.
TEST_F(Forwarding, HostTable) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    const std::string port = std::to_string(relay.port());
    struct Case {
        std::string host_fields;
        unsigned status;
    };
    // The match is on the exact authority. The right port under another name, the address without
    // a port or with another one, and even the right authority with a dot added are refused. A
    // request without a Host field gets the same 403 and not the 400 that two Host fields get in
    // HeadLimitsAndMalformedHeads.
    const std::vector<Case> cases = {
        {"Host: " + own + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:1\r\n", 403},
        {"Host: [::1]:" + port + "\r\n", 403},
        {"Host: " + own + ".\r\n", 403},
        {"", 403},
    };
    Client client(relay.port());
    for (const auto& c : cases) {
        client.send("GET /hello HTTP/1.1\r\n" + c.host_fields + "\r\n");
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.status) << c.host_fields;
        if (c.status == 403) {
            EXPECT_EQ(res.body(), "Hôte refusé par le relais Qor.");
            EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_FALSE(res[http::field::date].empty());
        } else {
            EXPECT_EQ(res.body(), "hello");
        }
    }
}

// The window's own navigation to a page, as the engine marks it.
constexpr const char* NAVIGATION = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";

// The settings path only answers: the window takes the way back on its own navigation, whoever
// else asks the relay.
TEST_F(Forwarding, SettingsPath) {
    // The answer reads the same for every sender tried below, so this test pins down only the
    // answer and that the method, a query or a body does not change it. Which request makes the
    // window go back cannot be seen from the response.
    auto relay = start_nginx();
    const std::string own = authority(relay);
    Client client(relay.port());
    client.send(get("/__qor_app/settings?x=1", own, NAVIGATION));
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "Retour aux réglages…");
    EXPECT_FALSE(res[http::field::date].empty());

    client.send("POST /__qor_app/settings HTTP/1.1\r\nHost: " + own + "\r\n" + NAVIGATION +
                "Content-Length: 3\r\n\r\nabc");
    EXPECT_EQ(client.response().body(), "Retour aux réglages…");

    Client script(relay.port());
    // Each entry lacks at least one half of what NAVIGATION carries: navigate without document,
    // document without navigate, or neither. They must still get the ordinary 200 page, since a
    // refusal here would depend on the sender's origin and not on these two fields.
    for (const std::string fields :
         {"", "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
          "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", "Sec-Fetch-Mode: navigate\r\n",
          "Sec-Fetch-Dest: document\r\n"}) {
        script.send(get("/__qor_app/settings", own, fields));
        res = script.response();
        EXPECT_EQ(res.result_int(), 200u) << fields;
        EXPECT_EQ(res.body(), "Retour aux réglages…") << fields;
    }

    // The path is compared exactly and with its case, once the query is set aside: "?x=1" above is
    // still the settings path, while a trailing slash or capitals make it an ordinary path, which
    // the server answers with "upstream " and the path.
    Client other(relay.port());
    for (const std::string path : {"/__qor_app/settings/", "/__QOR_APP/settings"}) {
        other.send(get(path, own));
        EXPECT_EQ(other.response().body(), "upstream " + path);
    }
    // The Host check comes first.
    other.send(get("/__qor_app/settings", "localhost"));
    EXPECT_EQ(other.response().result_int(), 403u);
}

TEST_F(Forwarding, RequestHeadersAsTheServerSeesThem) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    Client client(relay.port());
    // The cookies are written without a space after the semicolon on purpose: the server must see
    // them joined by "; ", with qor_session renamed to __Host-qor_session and lang left alone.
    // Sent as "lang=fr;qor_session=s1", they arrive as "lang=fr; __Host-qor_session=s1".
    client.send(get("/echo?a=b", own,
                    "Origin: http://" + own + "\r\nReferer: http://" + own +
                        "/page\r\nCookie: lang=fr;qor_session=s1\r\nX-Test: kept\r\n"));
    const auto res = client.response();
    // The expected echo has an empty fourth part because the relay's own Referer does not reach
    // the server. Host and Origin both name the server's authority, Origin with https although the
    // page was loaded over http, so that a server comparing the two finds them equal.
    const std::string upstream_authority = "127.0.0.1:" + std::to_string(nginx().port());
    EXPECT_EQ(res.body(), "GET /echo?a=b|" + upstream_authority + "|https://" + upstream_authority +
                              "||lang=fr; __Host-qor_session=s1|kept");
}

// Only the relay's own pages speak for the server's origin or get the settings path's answer; any
// other sender stays visible to the server.
TEST_F(Forwarding, ForeignSendersAreNotDisguised) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    const std::string server_origin = "https://127.0.0.1:" + std::to_string(nginx().port());
    struct Case {
        std::string fields;
        std::string origin_seen;  // by the server for /echo
        unsigned settings_status;
    };
    // Origin and Sec-Fetch-Site are judged together, and one foreign value is enough for a 403 on
    // the settings path. A request with neither passes. "Origin: null" and localhost on the
    // relay's own port are foreign, because the origin must match the authority in full. Foreign
    // requests for /echo are still forwarded, their Origin unchanged.
    const std::vector<Case> cases = {
        {"", "", 200},
        {"Origin: http://" + own + "\r\nSec-Fetch-Site: same-origin\r\n", server_origin, 200},
        {"Sec-Fetch-Site: none\r\n", "", 200},
        {"Origin: null\r\n", "null", 403},
        {"Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n", "https://evil.example",
         403},
        {"Origin: http://localhost:" + std::to_string(relay.port()) + "\r\n",
         "http://localhost:" + std::to_string(relay.port()), 403},
        {"Sec-Fetch-Site: cross-site\r\n", "", 403},
    };
    Client client(relay.port());
    for (const auto& c : cases) {
        client.send(get("/echo", own, c.fields));
        // The echo is "method target|host|origin|referer|cookie|x-test".
        const std::string body = client.response().body();
        std::vector<std::string> echoed;
        // The echo may end in an empty part, so the loop also runs once when no bar is left: "a|"
        // gives "a" and then "", because start equals the size and the second half of the
        // condition holds. The break is needed there: stepping on from npos would wrap start round
        // to 0 and split the text again without end.
        for (std::size_t start = 0, bar;
             (bar = body.find('|', start)) != std::string::npos || start <= body.size();
             start = bar + 1) {
            echoed.push_back(body.substr(start, bar - start));
            if (bar == std::string::npos) break;
        }
        ASSERT_EQ(echoed.size(), 6u) << body;
        EXPECT_EQ(echoed[2], c.origin_seen) << c.fields;
        // NAVIGATION is added to every case so that the request differs from the window's own only
        // in who sends it. A 403 here then comes from the Origin or Sec-Fetch-Site field and not
        // from missing navigation fields.
        client.send(get("/__qor_app/settings", own, c.fields + NAVIGATION));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.settings_status) << c.fields;
        if (c.settings_status != 200) {
            EXPECT_EQ(res.body(), "Requête refusée par le relais Qor.");
        }
    }
}

TEST_F(Forwarding, ResponseRewrites) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    Client client(relay.port());
    client.send(get("/headers", own));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.count(http::field::strict_transport_security), 0u);
    // Both fields can occur several times in one response, so they are gathered through
    // equal_range; indexing by name would show only the first. Comparing whole vectors also checks
    // the order and that no field was lost or doubled.
    std::vector<std::string> cookies, csp;
    for (auto [it, end] = res.equal_range(http::field::set_cookie); it != end; ++it)
        cookies.emplace_back(it->value());
    for (auto [it, end] = res.equal_range("Content-Security-Policy"); it != end; ++it)
        csp.emplace_back(it->value());
    // The session cookie arrives under the plain name that the relay turns back into
    // __Host-qor_session on the way up, so the two rewrites have to stay each other's reverse.
    // Browsers accept a __Host- name only together with Secure, which the expected cookie does not
    // carry.
    EXPECT_EQ(cookies, (std::vector<std::string>{"qor_session=abc; Path=/; HttpOnly; SameSite=Lax",
                                                 "other=1; Path=/"}));
    // The relay's WebSocket address is added after 'self' in the connect-src of the enforced
    // policy. The Report-Only policy blocks nothing, and it is expected as the server wrote it.
    EXPECT_EQ(csp,
              (std::vector<std::string>{"default-src 'self'; connect-src 'self' ws://" + own}));
    EXPECT_EQ(res["Content-Security-Policy-Report-Only"], "connect-src 'self'");

    client.send(get("/redirect", own));
    const auto redirect = client.response();
    EXPECT_EQ(redirect.result_int(), 302u);
    EXPECT_EQ(redirect[http::field::location], "https://qor.example:8443/login?next=%2F");
}

// nginx writing its own address as servers do behind a reverse proxy: from the Host the relay
// sends (a login's redirect, a refresh) and from its own name and port (a folder's redirect).
class OwnAddressSite {
public:
    // nginx redirects /dossier to /dossier/ only when a folder of that name exists under the root,
    // hence the real directory and its index. The files are read while requests are served, so a
    // site has to outlive its server: the tests declare the site first, and it is destroyed last.
    OwnAddressSite() {
        std::filesystem::create_directories(files_.path() / "dossier");
        std::ofstream(files_.path() / "dossier" / "index.html") << "dossier";
    }
    std::string server_body() const {
        // $http_host is the Host field as the relay sent it, port included, while $host has no
        // port, which lets /other-port name the same machine with port 1. absolute_redirect makes
        // nginx write a full address for the folder's redirect. The last location takes any path
        // the others do not and echoes $request_uri, query included.
        return "absolute_redirect on;\n"
               "location = /login { return 302 \"https://$http_host/console?a=b#c\"; }\n"
               "location = /refresh { add_header Refresh \"0; url=https://$http_host/suite\" "
               "always;"
               " return 200 \"refresh\"; }\n"
               "location = /elsewhere { return 302 https://autre.example/x; }\n"
               "location = /plain { return 302 \"http://$http_host/x\"; }\n"
               "location = /other-port { return 302 \"https://$host:1/x\"; }\n"
               "location = /csp { add_header Content-Security-Policy \"upgrade-insecure-requests; "
               "default-src 'self'; connect-src 'self'\" always; return 200 \"csp\"; }\n"
               "location /dossier { root " +
               files_.path().string() + "; }\n" +
               "location / { return 200 \"page $request_uri\"; }\n";
    }

private:
    test::TempDir files_;
};

// The server's own https address, in a redirect, a refresh or a folder's redirect, arrives naming
// the relay, so that the window stays on it; any other address passes as the server wrote it, and
// no policy has the engine ask the relay for TLS.
TEST_F(Forwarding, TheServersOwnAddressArrivesNamingTheRelay) {
    OwnAddressSite site;
    test::NginxServer server(test::test_certs().ecdsa, site.server_body());
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::string own = authority(relay);
    const std::string server_authority = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string path, field, seen;
    };
    const std::vector<Case> cases = {
        {"/login", "Location", "http://" + own + "/console?a=b#c"},
        {"/refresh", "Refresh", "0; url=http://" + own + "/suite"},
        {"/dossier", "Location", "http://" + own + "/dossier/"},
        {"/elsewhere", "Location", "https://autre.example/x"},
        {"/plain", "Location", "http://" + server_authority + "/x"},
        {"/other-port", "Location", "https://127.0.0.1:1/x"},
    };
    Client client(relay.port());
    for (const auto& c : cases) {
        client.send(get(c.path, own));
        const auto res = client.response();
        EXPECT_EQ(res[c.field], c.seen) << c.path;
    }
    // upgrade-insecure-requests has to go because the window reaches the relay over plain http:
    // kept, it would have the engine ask for https at an address that does not speak TLS. The
    // other directives stay, and connect-src gains the relay's ws address.
    client.send(get("/csp", own));
    EXPECT_EQ(client.response()["Content-Security-Policy"],
              "default-src 'self'; connect-src 'self' ws://" + own);
    // Where the redirect leads, the relay serves.
    client.send(get("/console?a=b", own));
    EXPECT_EQ(client.response().body(), "page /console?a=b");
}

// A redirect that names the relay leads to a request of the relay's, which meets the pin like any
// other: once the certificate changed, its page is the certificate's.
TEST_F(Forwarding, WhereTheServersOwnRedirectLeadsTheCertificateIsChecked) {
    OwnAddressSite site;
    test::NginxServer pinned(test::test_certs().ecdsa, site.server_body());
    test::NginxServer other(test::test_certs().other, site.server_body());
    // The relay knows only the proxy's address, so the server behind it can change without the
    // relay being restarted or its pin touched. The redirect is still recognised as the server's
    // own, since nginx builds it from the Host field, which names the proxy's port.
    test::SwitchingProxy proxy(pinned.port());
    auto relay = start({"127.0.0.1", proxy.port()}, test::test_certs().ecdsa.fingerprint);
    const std::string own = authority(relay);
    Client client(relay.port());
    client.send(get("/login", own));
    const std::string location(client.response()[http::field::location]);
    ASSERT_EQ(location, "http://" + own + "/console?a=b#c");

    proxy.switch_to(other.port());
    const std::string follow =
        location.substr(("http://" + own).size(), location.find('#') - ("http://" + own).size());
    // Connections the relay made before the change may serve a request or two.
    std::string page;
    // Each try uses a new client connection and keeps the body only of a 502, so a page served by
    // the pinned server over an older connection clears it and the loop goes on. It ends at the
    // first certificate page, or after ten tries, when the check below fails.
    for (int i = 0; i < 10 && page.find("Certificat du serveur") == std::string::npos; ++i) {
        Client again(relay.port());
        again.send(get(follow, own, NAVIGATION));
        const auto res = again.response();
        page = res.result_int() == 502 ? res.body() : "";
    }
    EXPECT_NE(page.find("<h1>Certificat du serveur différent</h1>"), std::string::npos);
}

TEST_F(Forwarding, HeadLimitsAndMalformedHeads) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    // The names are numbered so that each field is distinct and the count of fields is the only
    // thing that grows. fields(99) and the Host field make 100, which is accepted; fields(100)
    // makes 101 and gets 431.
    auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
        return out;
    };
    auto post = [&](const std::string& framing) {
        return "POST /echo HTTP/1.1\r\nHost: " + own + "\r\n" + framing + "\r\n";
    };
    // A complete, well-formed request placed right behind each doubtful body. A relay that
    // misjudged where the body ends would take it for the next request on the connection; the 400
    // followed by a close shows that these bytes are dropped.
    const std::string smuggled = get("/smuggled", own);
    {
        Client client(relay.port());
        client.send(get("/hello", own, fields(99)));  // 100 with Host
        EXPECT_EQ(client.response().result_int(), 200u);
    }
    struct Case {
        std::string request;
        unsigned status;
    };
    // 431 stands for a head that is too large, by count of fields or by size (the single X-Big
    // value is 408 KiB), and 400 for one that cannot be read in one way only. Two Host fields give
    // 400 even when one is right. The long run of f's has more than the sixteen hex digits that
    // fit in 64 bits, so that chunk size must not wrap round.
    const std::vector<Case> cases = {
        {get("/hello", own, fields(100)), 431},
        {get("/hello", own, "X-Big: " + std::string(417792, 'a') + "\r\n"), 431},
        {"GET /hello HTTP/1.1\r\nHost: " + own + "\r\nNo colon here\r\n\r\n", 400},
        {"GET /hello HTTP/9.9\r\nHost: " + own + "\r\n\r\n", 400},
        {"\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400},
        // Two Host fields, whichever comes first.
        {get("/hello", own, "Host: evil\r\n"), 400},
        {"GET /hello HTTP/1.1\r\nHost: evil\r\nHost: " + own + "\r\n\r\n", 400},
        // Body framings that two parsers could read differently: what follows must never become
        // a request of its own.
        {post("Transfer-Encoding: gzip\r\n") + "abc" + smuggled, 400},
        {post("Transfer-Encoding: chunked, gzip\r\n") + "3\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
        {post("Transfer-Encoding: chunked, chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
        {post("Transfer-Encoding: identity, chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" + smuggled,
         400},
        {"POST /echo HTTP/1.0\r\nHost: " + own + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         400},
        {post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled, 400},
        {post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + "0\r\n\r\n" + smuggled, 400},
        {post("Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd" + smuggled, 400},
        {post("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n" +
             smuggled,
         400},
        {post("Transfer-Encoding: chunked\r\n") + "3;\x01\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
    };
    for (const auto& c : cases) {
        // Every case ends its connection, so each needs a new client.
        Client client(relay.port());
        try {
            // A failed send is not a failed test: the relay may refuse an oversized head and close
            // while bytes are still on their way. The answer is read afterwards in either case,
            // and it must be there.
            client.send(c.request);
        } catch (const std::exception&) {
            // The relay may answer and close before the whole head is sent.
        }
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.status) << c.request.substr(0, 40);
        EXPECT_FALSE(res[http::field::date].empty());
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
    }
    // The relay still serves afterwards, and equal lengths reach the server as one (nginx refuses
    // a repeated Content-Length).
    Client client(relay.port());
    client.send(get("/hello", own));
    EXPECT_EQ(client.response().body(), "hello");
    client.send(post("Content-Length: 3\r\nContent-Length: 3\r\n") + "abc");
    EXPECT_EQ(client.response().result_int(), 200u);
}

TEST_F(Forwarding, LargeDownloadKeepsMemoryFlat) {
    auto relay = start_nginx();
    Client client(relay.port());
    // A first request warms the allocator, the thread pools and OpenSSL up.
    client.send(get("/hello", authority(relay)));
    client.response();
    // The relay runs inside the test's own process, so its resident memory can be read directly.
    // The baseline is taken after a first request because memory set up once would otherwise count
    // as growth of the download.
    const long before = vm_rss_kib();
    client.send(get("/big", authority(relay)));
    const std::string head = client.raw_head();
    EXPECT_NE(head.find("200 OK"), std::string::npos);
    std::size_t total = 0;
    // The body is read and thrown away in pieces of at most 1 MiB, since what the test kept would
    // count as the relay's growth. The last piece is cut to what remains: the connection stays
    // open after the body, so asking for more would wait for bytes that do not come.
    while (total < BIG_SIZE)
        total += client.read_exact(std::min<std::size_t>(BIG_SIZE - total, 1 << 20)).size();
    EXPECT_EQ(total, BIG_SIZE);
    const long growth = vm_rss_kib() - before;
#if defined(__SANITIZE_ADDRESS__)
    (void)growth;  // the sanitizer's quarantine keeps freed buffers: no bound holds
#else
    // The bound is 8 MiB, given in KiB like the measure itself. It fails if the relay gathers the
    // body instead of passing it on piece by piece.
    EXPECT_LT(growth, 8 * 1024) << "KiB";
#endif
    client.send(get("/hello", authority(relay)));
    EXPECT_EQ(client.response().body(), "hello");
}

TEST_F(Forwarding, HeadRequestAndChunkedRequestBody) {
    auto relay = start_nginx();
    Client client(relay.port());
    client.send("HEAD /big HTTP/1.1\r\nHost: " + authority(relay) + "\r\n\r\n");
    // The argument tells the reader that no body follows. A HEAD answer announces the full
    // Content-Length without sending it, so the reader would otherwise wait for BIG_SIZE bytes.
    // The POST on the same connection then shows that no stray body bytes were sent.
    const auto head = client.response(true);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_length], std::to_string(BIG_SIZE));
    client.send("POST /echo HTTP/1.1\r\nHost: " + authority(relay) +
                "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(client.response().body().substr(0, 11), "POST /echo|");
}

// Sends `size` bytes of `c` from a thread of its own, until the relay stops reading or the flood is
// let go, which ends the connection.
class Flood {
public:
    // Starts sending at once, so the caller must have written everything that comes before the
    // flood. From then on the caller may only read from the client, which has to outlive this
    // object. The exception is caught inside the thread because one that left it would end the
    // whole process.
    Flood(Client& client, char c, std::size_t size)
        : client_(client), sender_([this, c, size] {
              const std::string block(1 << 20, c);
              try {
                  for (std::size_t sent = 0; !stop_ && sent < size; sent += block.size())
                      client_.send(block);
              } catch (const std::exception&) {
                  // The relay has refused the body and stopped reading.
              }
          }) {}
    // The order matters. The flag stops the next block, but a send already blocked on a full
    // socket would not see it, so the shutdown makes that send fail, and only then can the join
    // return. The descriptor is shut down and not closed: it still belongs to the client.
    ~Flood() {
        stop_ = true;
        ::shutdown(client_.fd(), SHUT_RDWR);
        sender_.join();
    }

private:
    Client& client_;
    std::atomic<bool> stop_{false};
    // Declared last so that client_ and stop_ are initialised before the thread starts using them;
    // members are built in the order of their declaration.
    std::thread sender_;
};

// Beast's parser holds a chunk's line and a trailer section whole before it goes on, with no bound
// of its own: a webview (any local process) or a server could make the relay hold as much as it
// sends. Each side's flood of 64 MiB is refused after a few KiB (a chunk line) or a head's worth
// (a trailer), the memory the relay holds stays far below it, and lines and trailers within their
// bounds still pass.
TEST_F(Forwarding, ChunkLinesAndTrailersAreBounded) {
    enum class Side { request, response };
    // What the webview gets: the whole answer; a 400 that ends the connection; the relay's 502
    // page, possible while nothing of the response has been passed on; or a 200 head and then a
    // reset, the one signal left once the head is gone.
    enum class Seen { passed, refused, error_page, cut_short };
    constexpr std::size_t flood_size = 64u << 20;
    const std::string chunked_post =
        "POST /upload HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked_ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string large_trailer;  // 300 KB in lines of 6 KB
    // Fifty lines with distinct names, about 300 KB in all: large for a trailer, yet accepted.
    for (int i = 0; large_trailer.size() < 300000; ++i)
        large_trailer += "X-T" + std::to_string(i) + ": " + std::string(6000, 't') + "\r\n";
    struct Case {
        std::string name;
        Side side;
        std::string before;  // the body (request) or the answer (response) up to the flood
        char flood;          // 64 MiB of it follow, or nothing when 0
        Seen seen;
        std::string text;  // the 502 page's reason
    };
    // The two response floods differ by when they strike. The extension sits on the first chunk's
    // line, before anything has gone to the webview, so the 502 page can still replace the answer.
    // The trailer comes after "hello", when the 200 head has been forwarded, so the connection can
    // only be cut.
    const std::vector<Case> cases = {
        {"request: an extension of 64 MiB", Side::request, "3;ext=", 'e', Seen::refused, ""},
        {"request: a trailer of 64 MiB", Side::request, "3\r\nabc\r\n0\r\nX-Trailer: ", 'v',
         Seen::refused, ""},
        {"request: a line and a trailer within their bounds", Side::request,
         "3;" + std::string(4000, 'e') + "\r\nabc\r\n0\r\n" + large_trailer + "\r\n", 0,
         Seen::passed, ""},
        {"response: an extension of 64 MiB on its first chunk", Side::response,
         chunked_ok + "5;ext=", 'e', Seen::error_page, "ligne de fragment trop longue"},
        {"response: a trailer of 64 MiB after its body", Side::response,
         chunked_ok + "5\r\nhello\r\n0\r\nX-Trailer: ", 'v', Seen::cut_short, ""},
        {"response: a line and a trailer within their bounds", Side::response,
         chunked_ok + "5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\n" + large_trailer + "\r\n",
         0, Seen::passed, ""},
    };
    // Tells the handler, which runs on the server's side, which case is being played. It is set
    // before the case's request is sent and is atomic because the test and the server use it from
    // different threads.
    std::atomic<std::size_t> which{0};
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string& in) {
            // Requests for "/" are answered alike whatever the case, which the warm-up before the
            // loop and the check after each case rely on.
            if (in.rfind("GET / ", 0) == 0) {
                ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                return;
            }
            const Case& c = cases[which];
            if (c.side == Side::response) {
                ssl_write_all(ssl, c.before);
                const std::string block(1 << 20, c.flood);
                // A flood of 0 skips the loop, so such a case sends only its beginning. A failed
                // write means that the relay has hung up, which is the expected end of a flood.
                for (std::size_t sent = 0; c.flood && sent < flood_size; sent += block.size())
                    if (!ssl_write_all(ssl, block)) return;
                return;
            }
            // The request's body as the relay passes it on, answered once it has ended.
            std::string body = in.substr(in.find("\r\n\r\n") + 4);
            char buf[65536];
            // Waits for a last chunk followed at once by the empty line, so it also checks that
            // the relay drops the trailer: with trailer fields in between, this sequence would not
            // appear and the server would wait on. The body that came along with the head is
            // already in the string.
            while (body.find("0\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) return;
                body.append(buf, static_cast<std::size_t>(n));
            }
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::string own = authority(relay);
    {
        // What is made once (the allocator's arenas, the loops' first connections) is made here.
        Client warm(relay.port());
        warm.send(get("/", own));
        warm.response();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        which = i;
        const long before = vm_rss_kib();
        Client client(relay.port());
        // Declared after the client so that it goes first: its destructor uses the client's socket
        // and joins the thread that sends through it.
        std::optional<Flood> flood;
        if (c.side == Side::request) {
            // The braces in the text are a plain marker, replaced here by hand because the relay's
            // authority is known only once it has started.
            std::string head = chunked_post;
            head.replace(head.find("{}"), 2, own);
            client.send(head + c.before);
            if (c.flood) flood.emplace(client, c.flood, flood_size);
        } else {
            client.send(get("/download", own));
        }
        switch (c.seen) {
            case Seen::passed: {
                const auto res = client.response();
                EXPECT_EQ(res.result_int(), 200u) << c.name;
                // The echoed body shows what the relay sent upstream: "3", "abc" and the last
                // chunk, without the extension of 4000 bytes and without the trailer. For a
                // response, the reader has undone the chunks and only "hello" remains.
                if (c.side == Side::request)
                    EXPECT_EQ(res.body(), "3\r\nabc\r\n0\r\n\r\n") << c.name;
                else
                    EXPECT_EQ(res.body(), "hello") << c.name;
                break;
            }
            case Seen::refused: {
                const auto res = client.response();
                EXPECT_EQ(res.result_int(), 400u) << c.name;
                EXPECT_FALSE(res.keep_alive()) << c.name;
                break;
            }
            case Seen::error_page: {
                const auto res = client.response();
                EXPECT_EQ(res.result_int(), 502u) << c.name;
                EXPECT_NE(res.body().find("serveur injoignable : " + c.text), std::string::npos)
                    << c.name << ": " << res.body();
                break;
            }
            case Seen::cut_short: {
                EXPECT_EQ(client.raw_head().rfind("HTTP/1.1 200 OK", 0), 0u) << c.name;
                EXPECT_EQ(client.read_to_end().second, Client::End::reset) << c.name;
                break;
            }
        }
        // Measured before the flood is let go, while the connection may still hold what it has
        // taken in; afterwards the relay could already have freed it and the figure would prove
        // nothing. The limit of 24 MiB leaves room for the test's own blocks of 1 MiB and stays
        // well below the 64 MiB sent.
        const long held = vm_rss_kib() - before;
        flood.reset();
        // An unbounded line or trailer would be held whole: 64 MiB and more.
        EXPECT_LT(held, 24 * 1024) << c.name << ": KiB more than before";
        // The relay serves on.
        Client next(relay.port());
        next.send(get("/", own));
        EXPECT_EQ(next.response().result_int(), 200u) << "after " << c.name;
    }
}

// A chunked body that breaks after its head went upstream: the webview is told, and the server's
// connection closes, so that the server never reads the rest as a request of its own.
TEST_F(Forwarding, BodyFramingBrokenAfterTheHeadWentUpstream) {
    // Lets the test wait until the server has the head. If the broken chunk were sent sooner, the
    // relay could refuse the request before opening anything upstream, which
    // HeadLimitsAndMalformedHeads already covers.
    std::atomic<bool> head_seen{false};
    test::TlsTestServer server(test::test_certs().ecdsa,
                               http_server([&](SSL* ssl, const std::string&) {
                                   head_seen = true;
                                   char buf[4096];
                                   // The server keeps reading and gives no answer, so the 400 can
                                   // come only from the relay, and this loop ends only when the
                                   // relay closes the connection.
                                   while (SSL_read(ssl, buf, sizeof buf) > 0) {
                                   }
                               }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::vector<std::string> broken_chunks = {"zz\r\n", "3;\x01\r\nabc\r\n",
                                                    "fffffffffffffffffffff\r\n"};
    for (std::size_t i = 0; i < broken_chunks.size(); ++i) {
        head_seen = false;
        Client client(relay.port());
        // A first chunk that is correct, so that head and body start on their way up as for any
        // upload. The body is left open for the broken line that follows.
        client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
        test::wait_until([&] { return head_seen.load(); }, IO_TIMEOUT);
        ASSERT_TRUE(head_seen);
        client.send(broken_chunks[i] + get("/smuggled", authority(relay)));
        EXPECT_EQ(client.response().result_int(), 400u) << broken_chunks[i];
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT)) << broken_chunks[i];
        // Closed connections add up over the loop: the first round waits for one, the third for
        // three. A round that left its connection open would therefore fail here.
        EXPECT_TRUE(server.wait_closed(static_cast<int>(i) + 1, IO_TIMEOUT))
            << "the server's connection stayed open";
    }
}

TEST_F(Forwarding, PostBodyReachesServerWhileBeingSent) {
    std::atomic<std::size_t> body_seen{0};
    constexpr std::size_t total = 16u << 20;
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string& in) {
            // Part of the body may have arrived in the same read as the head, so counting starts
            // with what lies behind the empty line and not with 0.
            std::size_t got = in.size() - (in.find("\r\n\r\n") + 4);
            body_seen = got;
            char buf[65536];
            while (got < total) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
                body_seen = got;
            }
            const std::string count = std::to_string(got);
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(count.size()) + "\r\n\r\n" + count);
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    const std::string half(total / 2, 'u');
    client.send(half);
    // Only 8 of the 16 MiB have been sent at this point, and the server must have seen at least 4.
    // A relay that waited for the whole body would show nothing; the other 4 MiB may still be in
    // buffers on the way.
    test::wait_until([&] { return body_seen >= total / 4; }, IO_TIMEOUT);
    EXPECT_GE(body_seen, total / 4) << "the server saw nothing while the upload was under way";
    client.send(half);
    const auto res = client.response();
    EXPECT_EQ(res.body(), std::to_string(total));
}

TEST_F(Forwarding, ClientGoingAwayMidUploadClosesUpstream) {
    test::TlsTestServer server(test::test_certs().ecdsa);  // reads until the end, never answers
    // Held in an optional so that the test can end the relay itself, before the check on open
    // descriptors and not at the end of the scope.
    std::optional<RelayHandle> relay =
        start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::size_t baseline = open_fds();
    {
        Client client(relay->port());
        client.send("POST /upload HTTP/1.1\r\nHost: " + authority(*relay) +
                    "\r\nContent-Length: 100000000\r\n\r\n");
        // 1 MiB of the announced 100 MB, so the body is far from complete when the client is
        // destroyed at the end of this block. The server must have received something first, or
        // the close awaited below would say nothing about an upload under way.
        client.send(std::string(1 << 20, 'u'));
        test::wait_until([&] { return server.bytes_received() != 0; }, IO_TIMEOUT);
        ASSERT_GT(server.bytes_received(), 0u);
    }
    EXPECT_TRUE(server.wait_closed(1, IO_TIMEOUT));
    // Nothing is left once the relay and the connections it made ahead are gone too.
    relay.reset();
    EXPECT_TRUE(fds_back_to(baseline));
}

TEST_F(Forwarding, UpstreamClosingMidBodyCutsTheConnection) {
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
            // Announces 1000000 bytes, sends 1000 and returns. The relay has by then passed on a
            // head with that length, so it can no longer switch to an error page; it must deliver
            // the 1000 bytes and then close, which shows the webview that the rest is missing.
            ssl_write_all(
                ssl, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send(get("/", authority(relay)));
    const std::string head = client.raw_head();
    EXPECT_NE(head.find("Content-Length: 1000000"), std::string::npos);
    EXPECT_EQ(client.read_exact(1000), std::string(1000, 'x'));
    EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
}

// Every way a pinned server can fail after the handshake. Each request gets an answer (the 502
// page while no byte of the response has reached the webview), and the relay keeps serving.
TEST_F(Forwarding, BrokenServerAnswers) {
    enum class Seen { error_page, cut_short };
    struct Case {
        std::string name;
        std::function<void(SSL*)> answer;
        Seen seen;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // What decides between the two outcomes is whether a response head could be forwarded. A head
    // that is missing, unreadable, ambiguous in its length or too large is replaced whole by the
    // 502 page. Only the last case sends a valid head first, so only that one ends as a cut body.
    const std::vector<Case> cases = {
        {"closes without answering", [](SSL*) {}, Seen::error_page},
        {"closes with close_notify", [](SSL* ssl) { SSL_shutdown(ssl); }, Seen::error_page},
        {"resets", reset_connection, Seen::error_page},
        {"answers bytes that are not HTTP",
         [](SSL* ssl) { ssl_write_all(ssl, "\x16\x03\x01 not http at all\r\n\r\n"s); },
         Seen::error_page},
        {"sends Content-Length and Transfer-Encoding",
         [](SSL* ssl) {
             ssl_write_all(ssl,
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: "
                           "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
         },
         Seen::error_page},
        {"sends two different Content-Lengths",
         [](SSL* ssl) {
             ssl_write_all(
                 ssl, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
         },
         Seen::error_page},
        {"sends a NUL in a field",
         [](SSL* ssl) {
             // The s suffix makes this a std::string that keeps its length. As a plain literal it
             // would end at the NUL, and the server would send half a head instead of a field with
             // a NUL in it.
             ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"s);
         },
         Seen::error_page},
        {"sends a head of 600 KB",
         [](SSL* ssl) {
             std::string head = "HTTP/1.1 200 OK\r\n";
             // A hundred lines of about 6 KB each, so the head is too large as a whole and not
             // through one huge field.
             for (int i = 0; head.size() < 600000; ++i)
                 head += "X-F" + std::to_string(i % 90) + ": " + std::string(6000, 'h') + "\r\n";
             ssl_write_all(ssl, head + "Content-Length: 0\r\n\r\n");
         },
         Seen::error_page},
        {"cuts its body short with a reset",
         [](SSL* ssl) {
             ssl_write_all(
                 ssl, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
             // A reset can discard data not yet sent, so the pause lets the head and the 1000
             // bytes leave first. Without it the relay might see the reset alone and answer with
             // the error page.
             std::this_thread::sleep_for(100ms);
             reset_connection(ssl);
         },
         Seen::cut_short},
    };
    std::atomic<std::size_t> which{0};
    test::TlsTestServer server(test::test_certs().ecdsa,
                               http_server([&](SSL* ssl, const std::string& in) {
                                   // The check after each case asks for /ok, which is answered
                                   // properly whatever the current case is. It shows that a broken
                                   // answer leaves no trace in the relay.
                                   if (in.rfind("GET /ok ", 0) == 0) {
                                       ssl_write_all(ssl, ok);
                                       SSL_shutdown(ssl);
                                       return;
                                   }
                                   cases[which].answer(ssl);
                               }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        which = i;
        {
            Client client(relay.port());
            client.send(get("/broken", authority(relay)));
            if (c.seen == Seen::error_page) {
                const auto res = client.response();
                EXPECT_EQ(res.result_int(), 502u) << c.name;
                EXPECT_NE(res.body().find("<h1>Serveur Qor injoignable</h1>"), std::string::npos)
                    << c.name;
            } else {
                EXPECT_NE(client.raw_head().find("Content-Length: 100000"), std::string::npos)
                    << c.name;
                EXPECT_EQ(client.read_exact(1000), std::string(1000, 'x')) << c.name;
                EXPECT_TRUE(client.closed_within(IO_TIMEOUT)) << c.name;
            }
        }
        Client next(relay.port());
        next.send(get("/ok", authority(relay)));
        EXPECT_EQ(next.response().body(), "ok") << "after the server " << c.name;
    }
}

TEST_F(Forwarding, UpstreamStoppedGives502) {
    // Nothing listens on this port, so the connection is refused at once, with the Linux error 111
    // that the page quotes.
    auto relay = start({"127.0.0.1", test::free_port()}, test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send(get("/", authority(relay)));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 502u);
    // The page describes a passing state: stored by the webview, it could be shown again after the
    // server is back.
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_FALSE(res[http::field::date].empty());
    EXPECT_NE(res.body().find("<h1>Serveur Qor injoignable</h1><p>serveur injoignable : Connection "
                              "refused (os error 111)</p>"),
              std::string::npos)
        << res.body();
    // The connection stays usable.
    client.send(get("/", authority(relay)));
    EXPECT_EQ(client.response().result_int(), 502u);
    EXPECT_EQ(cert_calls_, 0) << "an unreachable server is no certificate verdict";
}

TEST_F(Forwarding, ReplacedCertificateGivesItsPageOnEveryRequest) {
    // The pin is the fingerprint of another certificate than the one nginx presents, so every
    // handshake fails the check. The second round on the same client connection shows that the
    // verdict is given again and does not end the connection.
    auto relay = start(nginx().address(), test::test_certs().other.fingerprint);
    Client client(relay.port());
    for (int i = 0; i < 2; ++i) {
        client.send(get("/hello", authority(relay)));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), 502u);
        EXPECT_NE(res.body().find("<h1>Certificat du serveur différent</h1>"), std::string::npos);
        std::string shown = test::test_certs().ecdsa.fingerprint;
        // Builds the fingerprint as the page prints it, with a place to break the line after each
        // colon: "AB:CD" becomes "AB:<wbr>CD". The step of 6 passes the colon and the five
        // characters just inserted.
        for (std::size_t at = 0; (at = shown.find(':', at)) != std::string::npos; at += 6)
            shown.insert(at + 1, "<wbr>");
        EXPECT_NE(res.body().find("Nouvelle empreinte : <code>" + shown + "</code>"),
                  std::string::npos);
    }
}

// Every request answered with the certificate page is told to the window, except the window's
// own navigation to a page, which shows that page itself.
TEST_F(Forwarding, CertificateVerdictForEveryRequestButTheWindowsNavigation) {
    auto relay = start(nginx().address(), test::test_certs().other.fingerprint);
    struct Case {
        std::string what, fields;
        bool told;
    };
    const std::vector<Case> cases = {
        {"the window's navigation",
         "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n", false},
        {"a frame's navigation", "Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"a script's fetch",
         "Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"an image", "Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\n", true},
        {"a WebSocket",
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
         "dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-Fetch-Dest: websocket\r\nSec-Fetch-Mode: websocket\r\n",
         true},
        {"a request that does not say", "", true},
    };
    for (const auto& c : cases) {
        // The calls are counted as a difference because the counter runs on through the cases. It
        // is read as soon as the answer is in, so the relay has to report the verdict before that,
        // and exactly once per request.
        const int before = cert_calls_;
        Client client(relay.port());
        client.send(get("/", authority(relay), c.fields));
        EXPECT_EQ(client.response().result_int(), 502u) << c.what;
        EXPECT_EQ(cert_calls_ - before, c.told ? 1 : 0) << c.what;
    }
}

TEST_F(Forwarding, SilentUpstreamHitsTheTimeLimit) {
    test::TlsServerOptions silent;
    silent.mode = test::TlsServerOptions::Mode::silent;
    test::TlsTestServer server(test::test_certs().ecdsa, silent);
    // This server takes the connection but stays silent, so the connecting succeeds and the TLS
    // handshake is what runs out of time, as the page says. The limits are cut to 300 ms to keep
    // the test short.
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {300ms, 300ms});
    Client client(relay.port());
    client.send(get("/", authority(relay)));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_NE(res.body().find("serveur injoignable : délai dépassé pendant la poigné"
                              "e de main TLS"),
              std::string::npos)
        << res.body();
}

// A response (or tunnel) that the server ends before it is complete must never look complete to
// the webview: the relay then ends its connection with a reset. Only an end the protocol allows
// (close_notify after a body that ends at the close, or after a tunnel) is an orderly close.
TEST_F(Forwarding, CutAnswersEndWithAReset) {
    enum class Framing { close_delimited, content_length, chunked, tunnel };
    enum class Ending { close_notify, no_close_notify, reset };
    const std::string part(50000, 'p');
    // Each beginning is valid but leaves something open: 50000 of 100000 bytes, a chunk without
    // the last one after it (c350 is 50000 in hex), or a body or tunnel that has no end of its own
    // but the close.
    const auto beginning = [&](Framing framing) -> std::string {
        switch (framing) {
            case Framing::close_delimited:
                return "HTTP/1.1 200 OK\r\n\r\n" + part;
            case Framing::content_length:
                return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + part;
            case Framing::chunked:
                return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc350\r\n" + part +
                       "\r\n";
            case Framing::tunnel:
                return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                       "Upgrade\r\n\r\n" +
                       part;
        }
        return {};
    };
    struct Case {
        std::string name;
        Framing framing;
        Ending ending;
        Client::End seen;
    };
    // Two of the twelve combinations end in an orderly close, both with close_notify and with a
    // framing that ends at the close. A missing close_notify means that the data may have been cut
    // on the way, and a known length or a missing last chunk shows a cut even with one.
    const std::vector<Case> cases = {
        {"close-delimited, close_notify", Framing::close_delimited, Ending::close_notify,
         Client::End::fin},
        {"close-delimited, no close_notify", Framing::close_delimited, Ending::no_close_notify,
         Client::End::reset},
        {"close-delimited, reset", Framing::close_delimited, Ending::reset, Client::End::reset},
        {"Content-Length, close_notify", Framing::content_length, Ending::close_notify,
         Client::End::reset},
        {"Content-Length, no close_notify", Framing::content_length, Ending::no_close_notify,
         Client::End::reset},
        {"Content-Length, reset", Framing::content_length, Ending::reset, Client::End::reset},
        {"chunked, close_notify", Framing::chunked, Ending::close_notify, Client::End::reset},
        {"chunked, no close_notify", Framing::chunked, Ending::no_close_notify, Client::End::reset},
        {"chunked, reset", Framing::chunked, Ending::reset, Client::End::reset},
        {"tunnel, close_notify", Framing::tunnel, Ending::close_notify, Client::End::fin},
        {"tunnel, no close_notify", Framing::tunnel, Ending::no_close_notify, Client::End::reset},
        {"tunnel, reset", Framing::tunnel, Ending::reset, Client::End::reset},
    };
    std::atomic<std::size_t> which{0};
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string&) {
            const Case& c = cases[which];
            ssl_write_all(ssl, beginning(c.framing));
            switch (c.ending) {
                case Ending::close_notify:
                    SSL_shutdown(ssl);
                    break;
                case Ending::no_close_notify:
                    break;
                case Ending::reset:
                    std::this_thread::sleep_for(
                        100ms);  // what was written has left before the reset
                    reset_connection(ssl);
                    break;
            }
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        which = i;
        Client client(relay.port());
        // A tunnel needs a real upgrade request, since a 101 answers only that; the other framings
        // are answers to a plain GET.
        client.send(c.framing == Framing::tunnel ? upgrade_request("/ws", authority(relay))
                                                 : get("/cut", authority(relay)));
        const std::string head = client.raw_head();
        EXPECT_EQ(head.rfind(c.framing == Framing::tunnel ? "HTTP/1.1 101" : "HTTP/1.1 200", 0), 0u)
            << c.name;
        // Counting the letter p works for all four framings: chunk lines hold only hex digits and
        // line ends, so the relay may divide the body as it likes without changing the count.
        const auto [rest, end] = client.read_to_end();
        EXPECT_EQ(end, c.seen) << c.name;
        // Whatever the server sent before its end reached the webview (a chunked body in chunks of
        // the relay's own).
        EXPECT_EQ(std::count(rest.begin(), rest.end(), 'p'), 50000)
            << c.name << ": " << rest.size() << " bytes";
    }
}

// A server that answers before it has read the whole request (too large, not logged in, moved)
// and stops reading: its answer reaches the webview, not the relay's 502. A server that stops
// without answering gets the 502 page with the system's words for what happened.
TEST_F(Forwarding, EarlyAnswerToAnUploadIsForwarded) {
    struct Case {
        std::string name;
        std::string answer;  // "" for none
        bool close_notify;
        unsigned status;
        std::string body;
    };
    // In the answered cases the upload is left unread when the server closes, so the relay may
    // find its writes failing before it has read the answer. It has to look for that answer first
    // and turn to the 502 page only when there is none, as in the last case.
    const std::vector<Case> cases = {
        {"413 then a plain close",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo "
         "large",
         false, 413, "too large"},
        {"401 then close_notify", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\nlog in",
         true, 401, "log in"},
        {"302 without a body",
         "HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n", false, 302, ""},
        {"no answer", "", false, 502,
         "serveur injoignable : Connection reset by peer (os error 104)"},
    };
    std::atomic<std::size_t> which{0};
    test::TlsTestServer server(test::test_certs().ecdsa,
                               http_server([&](SSL* ssl, const std::string&) {
                                   const Case& c = cases[which];
                                   if (!c.answer.empty()) ssl_write_all(ssl, c.answer);
                                   if (c.close_notify) SSL_shutdown(ssl);
                                   // Closing with the upload unread resets the connection.
                                   if (c.answer.empty()) reset_connection(ssl);
                               }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        which = i;
        Client client(relay.port());
        // 64 MiB is meant to be more than the sockets on the way can hold, so the upload is still
        // under way when the server answers.
        constexpr std::size_t upload = 64u << 20;
        client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                    "\r\nContent-Length: " + std::to_string(upload) + "\r\n\r\n");
        // The upload needs a thread of its own: once the relay stops reading, a send blocks, and
        // the test could not read the answer that is already there. The failure of a send is
        // caught inside the thread because leaving it would end the process.
        std::thread uploader([&] {
            const std::string block(1 << 20, 'u');
            try {
                for (std::size_t sent = 0; sent < upload; sent += block.size()) client.send(block);
            } catch (const std::exception&) {
                // The relay stops reading once it has the answer: expected.
            }
        });
        const auto res = client.response();
        ::shutdown(client.fd(), SHUT_RDWR);  // ends the uploader at once
        uploader.join();
        EXPECT_EQ(res.result_int(), c.status) << c.name;
        // The rest of the upload is still coming: the connection ends with this answer.
        EXPECT_FALSE(res.keep_alive()) << c.name;
        // The relay's page wraps the reason in a paragraph of its own, so the text is searched for
        // there; a forwarded answer must match the server's body exactly, including the empty one
        // of the 302.
        if (c.status == 502) {
            EXPECT_NE(res.body().find("<p>" + c.body + "</p>"), std::string::npos)
                << c.name << ": " << res.body();
        } else {
            EXPECT_EQ(res.body(), c.body) << c.name;
        }
    }
}

}  // namespace
}  // namespace qor::relay::testing
