// Who may use the relay: only requests that carry its secret, as the application's windows do
// from their web data, whatever else they say; nothing of the others reaches the server, and the
// secret itself never does.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/http/error_pages.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace qor::relay::testing {
namespace {

class OwnWindows : public RelayTest {
protected:
    OwnWindows() { admission_ = relay::Admission::own_windows; }

    static std::string cookie(const std::string& value) { return "Cookie: " + value + "\r\n"; }
};

TEST_F(OwnWindows, EachRelayHasASecretOfItsOwn) {
    auto first = start_nginx();
    auto second = start_nginx();
    const std::string& secret = first.state().secret;
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_NE(second.state().secret, secret);
}

// A request without the secret gets the relay's refusal, whatever its Host, Origin or Sec-Fetch
// fields say; the server sees no connection at all, not even one made ahead.
TEST_F(OwnWindows, WithoutTheSecretNothingReachesTheServer) {
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::string own = authority(relay);
    const std::string& secret = relay.state().secret;
    const std::string forged = "Origin: http://" + own +
                               "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
                               "Sec-Fetch-Dest: document\r\n";
    struct Case {
        const char* what;
        std::string fields;
    };
    const std::vector<Case> refused = {
        {"no cookie", ""},
        {"the fields of the window's own navigation", forged},
        {"a session cookie set by a page of another port", cookie("qor_session=fixed")},
        {"another secret", cookie("__qor_app_relay=" + std::string(64, '0'))},
        {"the secret cut short", cookie("__qor_app_relay=" + secret.substr(0, 63))},
        {"the secret and more", cookie("__qor_app_relay=" + secret + "0")},
        {"the secret under another name", cookie("qor_app_relay=" + secret)},
        {"the secret as another cookie's value", cookie("x=__qor_app_relay=" + secret)},
    };
    Client client(relay.port());
    for (const auto& c : refused) {
        for (const std::string path : {"/", "/__qor_app/settings"}) {
            client.send(get(path, own, c.fields));
            const auto res = client.response();
            EXPECT_EQ(res.result_int(), 403u) << c.what << " " << path;
            EXPECT_EQ(res.body(), OWN_WINDOWS_ONLY_TEXT) << c.what;
            EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
        }
    }
    // A body is never read, let alone sent on.
    Client poster(relay.port());
    poster.send("POST /form HTTP/1.1\r\nHost: " + own + "\r\n" + forged +
                "Content-Length: 5\r\n\r\nhello");
    EXPECT_EQ(poster.response().result_int(), 403u);
    // The Host check still comes first.
    client.send(
        get("/", "localhost:" + std::to_string(relay.port()), cookie("__qor_app_relay=" + secret)));
    EXPECT_EQ(client.response().body(), HOST_REFUSED_TEXT);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.accepted(), 0);

    // The window's road: the secret, alone or among other cookies, in any Cookie field.
    for (const std::string& fields :
         {cookie("__qor_app_relay=" + secret), cookie("lang=fr; __qor_app_relay=" + secret),
          cookie("lang=fr") + cookie(" __qor_app_relay=" + secret + " ")}) {
        client.send(get("/", own, fields));
        EXPECT_EQ(client.response().body(), "ok") << fields;
    }
}

// The server never sees the secret: the relay's own cookie leaves the Cookie field, which goes
// when nothing else was in it; the others pass as before, the session cookie renamed.
TEST_F(OwnWindows, TheSecretNeverLeavesTheRelay) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    const std::string secret = "__qor_app_relay=" + relay.state().secret;
    struct Case {
        std::string cookies;
        std::string seen;  // by the server, in nginx's $http_cookie
    };
    const std::vector<Case> cases = {
        {cookie(secret), ""},
        {cookie(secret + ";"), ""},
        {cookie("lang=fr; " + secret + "; qor_session=s1"), "lang=fr; __Host-qor_session=s1"},
        {cookie(secret + "; a=1; ; b=2"), "a=1; ; b=2"},
        {cookie("a=1; ; b=2") + cookie(secret), "a=1; ; b=2"},
    };
    Client client(relay.port());
    for (const auto& c : cases) {
        client.send(get("/echo", own, c.cookies));
        // The echo is "method target|host|origin|referer|cookie|x-test".
        const std::string body = client.response().body();
        std::vector<std::string> echoed;
        for (std::size_t start = 0;;) {
            const auto bar = body.find('|', start);
            echoed.push_back(body.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        ASSERT_EQ(echoed.size(), 6u) << body;
        EXPECT_EQ(echoed[4], c.seen) << c.cookies;
    }
}

// A WebSocket without the secret gets no tunnel, and the server hears nothing of it; with it,
// the console's road is the same as ever.
TEST_F(OwnWindows, AWebSocketNeedsTheSecretToo) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    std::string upgrade = upgrade_request("/ws/echo", own);
    const int before = backend().accepted();
    Client stranger(relay.port());
    stranger.send(upgrade);
    const auto refused = stranger.response();
    EXPECT_EQ(refused.result_int(), 403u);
    EXPECT_EQ(refused.body(), OWN_WINDOWS_ONLY_TEXT);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend().accepted(), before);

    upgrade.insert(upgrade.size() - 2, cookie("__qor_app_relay=" + relay.state().secret));
    Client console(relay.port());
    console.send(upgrade);
    EXPECT_EQ(console.raw_head().rfind("HTTP/1.1 101", 0), 0u);
    expect_echo(console, "console bytes");
    EXPECT_EQ(backend().accepted(), before + 1);
}

}  // namespace
}  // namespace qor::relay::testing
