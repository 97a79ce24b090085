// A server behind a link that fails: in a network namespace of its own, joined to this one by a
// veth pair whose far end is taken down, so that the server drops off without a word, as across a
// sleep or a change of network. What the relay has open to it must end, the way a cut answer ends,
// so that the page's own recovery runs; what it has open to a live server must not.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/tls/liveness.hpp"
#include "tests/relay/relay_fixture.hpp"
#include "tests/support/far_host.hpp"

using namespace std::chrono_literals;

namespace qor::relay::testing {
namespace {

class Far : public RelayTest {
protected:
    void SetUp() override {
        if (auto why = test::FarHost::unavailable()) GTEST_SKIP() << "no link to cut: " << *why;
    }
};

constexpr std::string_view SWITCHING =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Answers an upgrade with a 101 and then echoes; any other request with a download that sends
// its first 64 KiB and then nothing more (a large file on a slow server); a POST with "posted".
test::TlsServerOptions far_server(const test::FarHost& host, std::atomic<int>& requests) {
    auto options = http_server([&requests](SSL* ssl, const std::string& head) {
        ++requests;
        if (head.find("Upgrade: websocket") != std::string::npos) {
            ssl_write_all(ssl, SWITCHING);
            char buf[4096];
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                if (!ssl_write_all(ssl, std::string_view(buf, static_cast<std::size_t>(n)))) return;
            return;
        }
        if (head.starts_with("POST")) {
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nposted");
            return;
        }
        ssl_write_all(
            ssl, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'd'));
        char c;
        while (SSL_read(ssl, &c, 1) > 0) {
        }
    });
    options.far = &host;
    return options;
}

// A silent peer is found after a few seconds here, against about a minute in the product.
Liveness quick_liveness() {
    return {std::chrono::seconds(1), std::chrono::seconds(1), 2000ms, 1000ms};
}

std::string post(std::string_view host) {
    return "POST /p HTTP/1.1\r\nHost: " + std::string(host) + "\r\nContent-Length: 2\r\n\r\nhi";
}

// A request that finds a connection made before the link went down gets an answer within the
// limit on an unacknowledged request (and, for a GET, one more try on a connection of its own),
// not after the minutes the system's TCP would take.
TEST_F(Far, ARequestOnAConnectionMadeAheadOfADeadLinkIsAnsweredInTime) {
    struct Case {
        std::string name;
        bool get;
    };
    for (const Case& c : {Case{"GET", true}, Case{"POST", false}}) {
        SCOPED_TRACE(c.name);
        test::FarHost host;
        std::atomic<int> requests{0};
        test::TlsTestServer server(test::test_certs().ecdsa, far_server(host, requests));
        WarmPolicy warm;
        warm.unacknowledged_for = 500ms;
        auto relay =
            start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {1s, 1s}, {}, warm);
        // One connection of the webview, so that both requests are on the loop that made
        // connections ahead for the second.
        Client client(relay.port());
        client.send(post(authority(relay)));
        EXPECT_EQ(client.response().body(), "posted");
        ASSERT_TRUE(test::wait_until([&] { return server.handshakes() >= 3; }, IO_TIMEOUT));
        host.cut();
        client.send(c.get ? get("/after", authority(relay)) : post(authority(relay)));
        ASSERT_TRUE(wait_readable(client.fd(), 5s)) << "no answer while the link is down";
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), 502u);
        EXPECT_NE(res.body().find("serveur injoignable : délai dépassé"), std::string::npos)
            << res.body();
        EXPECT_EQ(requests.load(), 1) << "nothing reached the server after the cut";
    }
}

TEST_F(Far, WhatIsOpenToAServerThatDropsOffEndsWithAReset) {
    test::FarHost host;
    std::atomic<int> requests{0};
    test::TlsTestServer server(test::test_certs().ecdsa, far_server(host, requests));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {}, {}, {},
                       quick_liveness());
    Client tunnel(relay.port());
    tunnel.send(upgrade_request("/ws", authority(relay)));
    ASSERT_EQ(tunnel.raw_head().rfind("HTTP/1.1 101", 0), 0u);
    expect_echo(tunnel, "console");
    Client download(relay.port());
    download.send(get("/big", authority(relay)));
    ASSERT_EQ(download.raw_head().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(download.read_exact(65536).size(), 65536u);

    host.cut();
    EXPECT_EQ(tunnel.end_within(15s), Client::End::reset) << "the idle tunnel";
    EXPECT_EQ(download.end_within(15s), Client::End::reset) << "the download";
}

TEST_F(Far, ALivePeersIdleTunnelStaysOpenPastItsProbes) {
    test::FarHost host;
    std::atomic<int> requests{0};
    test::TlsTestServer server(test::test_certs().ecdsa, far_server(host, requests));
    const Liveness liveness = quick_liveness();
    auto relay =
        start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {}, {}, {}, liveness);
    Client tunnel(relay.port());
    tunnel.send(upgrade_request("/ws", authority(relay)));
    ASSERT_EQ(tunnel.raw_head().rfind("HTTP/1.1 101", 0), 0u);
    // Idle for several rounds of probes and past the limit on unanswered ones.
    EXPECT_EQ(tunnel.end_within(liveness.idle + 3 * liveness.interval + liveness.unacknowledged),
              Client::End::open);
    expect_echo(tunnel, "still there");
}

// After a resume or a change of network, a check asks every server at once: the one that dropped
// off is let go within the check's time, although its connection would otherwise be probed only
// after the product's idle time; the live one stays.
TEST_F(Far, ACheckNowEndsWhatDiedAndKeepsWhatLives) {
    test::FarHost host;
    std::atomic<int> requests{0};
    test::TlsTestServer far(test::test_certs().ecdsa, far_server(host, requests));
    test::TlsTestServer near(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
            ssl_write_all(ssl, SWITCHING);
            char buf[4096];
            for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
                ssl_write_all(ssl, std::string_view(buf, static_cast<std::size_t>(n)));
        }));
    Liveness product;
    product.check_time = 1500ms;
    auto far_relay =
        start(far.address(), test::test_certs().ecdsa.fingerprint, 0, {}, {}, {}, product);
    auto near_relay =
        start(near.address(), test::test_certs().ecdsa.fingerprint, 0, {}, {}, {}, product);
    Client dead(far_relay.port());
    dead.send(upgrade_request("/ws", authority(far_relay)));
    ASSERT_EQ(dead.raw_head().rfind("HTTP/1.1 101", 0), 0u);
    Client alive(near_relay.port());
    alive.send(upgrade_request("/ws", authority(near_relay)));
    ASSERT_EQ(alive.raw_head().rfind("HTTP/1.1 101", 0), 0u);
    std::this_thread::sleep_for(1500ms);  // both have been quiet for a while

    host.cut();
    EXPECT_EQ(dead.end_within(2s), Client::End::open) << "nothing finds it out on its own yet";
    check_upstreams_now(runtime_.executors());
    EXPECT_EQ(dead.end_within(product.check_time + 3s), Client::End::reset);
    expect_echo(alive, "still there");
}

}  // namespace
}  // namespace qor::relay::testing
