// Upgraded connections through the relay: WebSocket tunnels through nginx and the in-process TLS
// server, bytes either side had already read, and how tunnels end.

#include <atomic>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace qor::relay::testing {
namespace {

class Tunnels : public RelayTest {};

TEST_F(Tunnels, WebSocketEchoThroughNginx) {
    auto relay = start_nginx();
    Client client(relay.port());
    client.send(upgrade_request("/ws/echo", authority(relay)));
    const std::string head = client.raw_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    std::string several(5u << 20, '\0');
    for (std::size_t i = 0; i < several.size(); ++i)
        several[i] = static_cast<char>(i * 7 + i / 8191);
    for (const std::string& message : {std::string("x"), std::string(8192, 'm'), several})
        expect_echo(client, message);
}

TEST_F(Tunnels, TunnelKeepsBytesBufferedByEitherSide) {
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
            // The first frame travels in the same record as the 101 head.
            ssl_write_all(ssl,
                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                          "Upgrade\r\n\r\nFIRST");
            char buf[8192];
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                if (!ssl_write_all(ssl, std::string_view(buf, static_cast<std::size_t>(n)))) return;
            SSL_shutdown(ssl);
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    // The webview's first frame follows its request head in the same packet.
    client.send(upgrade_request("/ws", authority(relay)) + "EARLY");
    const std::string head = client.raw_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    EXPECT_EQ(client.read_exact(10), "FIRSTEARLY");
    expect_echo(client, "again");
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
}

// A server that speaks first (a VNC or SSH banner) and then waits: its first message, sent in the
// same write as the 101 head, reaches the webview whole with nothing more from either side.
TEST_F(Tunnels, ServerFirstMessageArrivesWholeWithoutMoreTraffic) {
    std::atomic<std::size_t> size{0};
    test::TlsTestServer server(test::test_certs().ecdsa,
                               http_server([&](SSL* ssl, const std::string&) {
                                   std::string first(size.load(), '\0');
                                   for (std::size_t i = 0; i < first.size(); ++i)
                                       first[i] = static_cast<char>('a' + i % 26);
                                   ssl_write_all(ssl,
                                                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
                                                 "websocket\r\nConnection: Upgrade\r\n\r\n" +
                                                     first);
                                   char buf[64];
                                   while (SSL_read(ssl, buf, sizeof buf) > 0) {
                                   }
                               }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    // A few bytes; more than the head parser's first read; more than one 16 KiB TLS record.
    for (const std::size_t n : {5u, 3000u, 40000u}) {
        size = n;
        Client client(relay.port());
        client.send(upgrade_request("/ws", authority(relay)));
        EXPECT_EQ(client.raw_head().rfind("HTTP/1.1 101", 0), 0u);
        std::string got;
        try {
            got = client.read_exact(n, 1s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << n << "-byte first message: " << e.what();
            continue;
        }
        EXPECT_EQ(got.size(), n);
        EXPECT_EQ(got.substr(0, 3), "abc");
        EXPECT_EQ(got.back(), static_cast<char>('a' + (n - 1) % 26));
    }
}

TEST_F(Tunnels, TunnelEndsWhenEitherSideCloses) {
    std::optional<RelayHandle> relay = start_nginx();
    const std::size_t baseline = open_fds();
    {
        // The server closes: the webview sees the close.
        Client client(relay->port());
        client.send(upgrade_request("/ws/close", authority(*relay)));
        client.raw_head();
        EXPECT_EQ(client.read_exact(3), "bye");
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
    }
    {
        // The webview closes its side: the server sees the end, then closes too.
        const int eofs = backend().eofs();
        Client client(relay->port());
        client.send(upgrade_request("/ws/echo", authority(*relay)));
        client.raw_head();
        expect_echo(client, "ping");
        ::shutdown(client.fd(), SHUT_WR);
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
        test::wait_until([&] { return backend().eofs() != eofs; }, IO_TIMEOUT);
        EXPECT_EQ(backend().eofs(), eofs + 1);
    }
    // Nothing is left once the relay and the connections it made ahead are gone too.
    relay.reset();
    EXPECT_TRUE(fds_back_to(baseline));
}

TEST_F(Tunnels, RefusedUpgradeIsAnOrdinaryResponse) {
    std::optional<RelayHandle> relay = start_nginx();
    const std::size_t baseline = open_fds();
    {
        Client client(relay->port());
        client.send(upgrade_request("/ws-refused", authority(*relay)));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), 403u);
        EXPECT_EQ(res.body(), "refused");
        client.send(get("/hello", authority(*relay)));
        EXPECT_EQ(client.response().body(), "hello");
    }
    // Nothing is left once the relay and the connections it made ahead are gone too.
    relay.reset();
    EXPECT_TRUE(fds_back_to(baseline));
}

}  // namespace
}  // namespace qor::relay::testing
