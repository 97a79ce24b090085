// The relay's life: stopping and replacing it, its port, running out of descriptors, many
// connections at once, and the limits it keeps on connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/tls/descriptors.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace qor::relay::testing {
namespace {

class Lifecycle : public RelayTest {};

TEST_F(Lifecycle, StoppingRefusesNewConnectionsAndRetiresKeptAliveOnes) {
    std::optional<RelayHandle> relay = start_nginx();
    const std::uint16_t port = relay->port();
    const std::string own = authority(*relay);
    Client keep_alive(port);
    keep_alive.send(get("/hello", own));
    EXPECT_EQ(keep_alive.response().body(), "hello");
    Client tunnel(port);
    tunnel.send(upgrade_request("/ws/echo", own));
    tunnel.raw_head();

    relay.reset();
    const int refused = test::connect_to(port);
    EXPECT_EQ(refused, -1);
    if (refused >= 0) ::close(refused);

    // An idle kept-alive connection would otherwise carry the webview's next request to the old
    // pin and server, even once a new relay holds the same port.
    EXPECT_TRUE(keep_alive.closed_within(IO_TIMEOUT));
    expect_echo(tunnel, std::string(100000, 't'));

    // The port can be taken again at once, so a new relay keeps the origin.
    auto again = start(nginx().address(), test::test_certs().ecdsa.fingerprint, port);
    EXPECT_EQ(again.port(), port);
}

// The webview opens connections before it needs them. One opened to a relay that is then replaced
// on the same port must never carry a request to the old server with the old pin.
TEST_F(Lifecycle, UnusedConnectionOfAReplacedRelayIsRetired) {
    auto answering = [](std::string body) {
        return http_server([body](SSL* ssl, const std::string&) {
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body);
            SSL_shutdown(ssl);
        });
    };
    test::TlsTestServer old_server(test::test_certs().ecdsa, answering("old"));
    test::TlsTestServer new_server(test::test_certs().other, answering("new"));
    std::optional<RelayHandle> relay =
        start(old_server.address(), test::test_certs().ecdsa.fingerprint);
    const std::uint16_t port = relay->port();
    const std::size_t baseline = open_fds();
    // One early connection per loop: each loop retires its own.
    std::vector<std::unique_ptr<Client>> early;
    for (std::size_t i = 0; i < runtime_.size(); ++i)
        early.push_back(std::make_unique<Client>(port));
    // Accepted by the relay: its sockets and the test's are all open in this process.
    const std::size_t both_ends = 2 * early.size();
    test::wait_until([&] { return open_fds() >= baseline + both_ends; }, IO_TIMEOUT);
    ASSERT_GE(open_fds(), baseline + both_ends);

    relay.reset();
    auto replacing = start(new_server.address(), test::test_certs().other.fingerprint, port);
    ASSERT_EQ(replacing.port(), port);
    for (auto& client : early) {
        try {
            client->send(get("/", "127.0.0.1:" + std::to_string(port)));
        } catch (const std::exception&) {
            // Already reset: just as good.
        }
        EXPECT_TRUE(client->closed_within(IO_TIMEOUT));
    }
    EXPECT_EQ(old_server.handshakes(), 0);

    Client fresh(port);
    fresh.send(get("/", authority(replacing)));
    EXPECT_EQ(fresh.response().body(), "new");
}

TEST_F(Lifecycle, RequestInFlightWhenStoppingIsAnsweredThenTheConnectionCloses) {
    std::atomic<int> requests_seen{0};
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string&) {
            ++requests_seen;
            std::this_thread::sleep_for(500ms);  // a slow server
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
        }));
    std::optional<RelayHandle> relay =
        start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::string own = authority(*relay);
    Client client(relay->port());
    client.send(get("/hello", own));
    EXPECT_EQ(client.response().body(), "late");
    client.send(get("/slow", own));
    // Stopped while the relay waits for the server's answer.
    ASSERT_TRUE(test::wait_until([&] { return requests_seen == 2; }, IO_TIMEOUT));
    relay.reset();
    EXPECT_EQ(client.response().body(), "late");
    EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
}

TEST_F(Lifecycle, PreferredPort) {
    const std::uint16_t free = test::free_port();
    auto on_free = start(nginx().address(), "x", free);
    EXPECT_EQ(on_free.port(), free);
    EXPECT_EQ(on_free.url(), "http://127.0.0.1:" + std::to_string(free) + "/");
    EXPECT_EQ(on_free.state().local_authority, "127.0.0.1:" + std::to_string(free));

    // Taken (by the relay just started): another port, no error.
    auto on_taken = start(nginx().address(), "x", free);
    EXPECT_NE(on_taken.port(), free);
    EXPECT_NE(on_taken.port(), 0);

    auto any = start(nginx().address(), "x", 0);
    EXPECT_NE(any.port(), 0);
    EXPECT_EQ(any.local_addr().address().to_string(), "127.0.0.1");
}

TEST_F(Lifecycle, AcceptSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens a pipe to check memory before it reports; with no descriptor
    // left it reports every dynamic type check as a fault.
    GTEST_SKIP() << "needs a build without the sanitizers";
#endif
    auto relay = start_nginx();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(relay.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor is left for the relay to accept with: the connection waits in the backlog.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open_fds());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const auto cpu_before = process_cpu();
    std::this_thread::sleep_for(500ms);
    const auto cpu_spent = process_cpu() - cpu_before;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    // A retry loop without a pause would keep a thread busy all along.
    EXPECT_LT(cpu_spent, 100ms);
    send_all(fd, get("/hello", authority(relay)));
    char buf[4096];
    ASSERT_TRUE(wait_readable(fd, IO_TIMEOUT));
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(RelayDescriptors, SoftLimitRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

TEST_F(Lifecycle, ManySimultaneousConnections) {
    auto relay = start_nginx();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 48; ++i) {
        clients.push_back(std::make_unique<Client>(relay.port()));
        clients.back()->send(get("/echo?n=" + std::to_string(i), authority(relay)));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string prefix = "GET /echo?n=" + std::to_string(i) + "|";
        EXPECT_EQ(clients[i]->response().body().substr(0, prefix.size()), prefix);
    }
}

// Any local process can connect to the relay: a head sent slowly, a connection never used or left
// idle, and many unfinished heads all end within the relay's limits (short here, passed by the
// test; the product's are fixed). Each case starts its own relay.
TEST_F(Lifecycle, LimitsOnHeadsAndIdleConnections) {
    RelayLimits limits;
    limits.head_time = 300ms;
    limits.idle_time = 300ms;
    const std::string partial = "GET /hello HTTP/1.1\r\nHost: ";
    {
        // A head that never ends, whether it stops or trickles in a byte at a time.
        auto relay = start(nginx().address(), test::test_certs().ecdsa.fingerprint, 0, {}, limits);
        Client stopped(relay.port());
        stopped.send(partial);
        Client trickling(relay.port());
        trickling.send(partial);
        bool closed = false;
        for (int i = 0; i < 200 && !closed; ++i) {
            std::this_thread::sleep_for(20ms);
            try {
                trickling.send("a");
            } catch (const std::exception&) {
                closed = true;
            }
        }
        EXPECT_TRUE(closed) << "a head trickling in a byte at a time was never ended";
        EXPECT_EQ(stopped.end_within(IO_TIMEOUT), Client::End::fin);
    }
    {
        // Idle: a connection never used, and one kept alive after an answer, close quietly.
        auto relay = start(nginx().address(), test::test_certs().ecdsa.fingerprint, 0, {}, limits);
        Client unused(relay.port());
        Client kept(relay.port());
        kept.send(get("/hello", authority(relay)));
        EXPECT_EQ(kept.response().body(), "hello");
        EXPECT_EQ(unused.end_within(IO_TIMEOUT), Client::End::fin);
        EXPECT_EQ(kept.end_within(IO_TIMEOUT), Client::End::fin);
    }
}

// A request whose head is complete may still stop sending its body: a body that sends nothing for
// the idle limit ends like an idle connection (both connections close), while an upload that keeps
// moving, however long it takes in all, goes through.
TEST_F(Lifecycle, BodiesThatStopEndLikeIdleConnections) {
    RelayLimits limits;
    limits.idle_time = 500ms;
    struct Case {
        std::string name;
        std::string framing;  // the body's header field
        std::vector<std::string> pieces;
        bool silent_after;  // false: the body ends
    };
    std::vector<std::string> moving;
    for (int i = 0; i < 15; ++i) moving.push_back("0123456789");
    const std::vector<Case> cases = {
        {"a body of known length that stops", "Content-Length: 100", {std::string(10, 'b')}, true},
        {"a body that never begins", "Content-Length: 100", {}, true},
        {"a chunked body that stops", "Transfer-Encoding: chunked", {"5\r\nhello\r\n"}, true},
        {"an upload that keeps moving past the limit", "Content-Length: 150", moving, false},
    };
    test::TlsTestServer server(
        test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string& in) {
            std::size_t got = in.size() - (in.find("\r\n\r\n") + 4);
            char buf[4096];
            while (got < 150) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n150");
        }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {}, limits);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Client client(relay.port());
        client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) + "\r\n" + c.framing +
                    "\r\n\r\n");
        for (const auto& piece : c.pieces) {
            client.send(piece);
            // A quarter of the limit between pieces: the body always moves.
            if (!c.silent_after) std::this_thread::sleep_for(limits.idle_time / 4);
        }
        if (c.silent_after) {
            EXPECT_EQ(client.end_within(IO_TIMEOUT), Client::End::fin) << c.name;
        } else {
            EXPECT_EQ(client.response().body(), "150") << c.name;
        }
        EXPECT_TRUE(server.wait_closed(static_cast<int>(i) + 1, IO_TIMEOUT))
            << c.name << ": the server's connection stayed open";
    }
}

TEST_F(Lifecycle, UnfinishedHeadsShareABudgetAndTheOldestGoesFirst) {
    RelayLimits limits;
    limits.heads_memory = 128 * 1024;  // 64 KiB for each of the two loops
    auto relay = start(nginx().address(), test::test_certs().ecdsa.fingerprint, 0, {}, limits);
    const std::string own = authority(relay);
    // Twelve heads of 21 KB each (in lines nginx takes), unfinished, one after the other; the loops
    // take them in turn.
    std::vector<std::unique_ptr<Client>> heads;
    for (int i = 0; i < 12; ++i) {
        heads.push_back(std::make_unique<Client>(relay.port()));
        std::string head = "GET /hello HTTP/1.1\r\nHost: " + own + "\r\n";
        for (int line = 0; line < 3; ++line)
            head += "X-Pad" + std::to_string(line) + ": " + std::string(7000, 'x') + "\r\n";
        heads.back()->send(head);
        std::this_thread::sleep_for(30ms);  // read by the relay before the next one comes
    }
    EXPECT_TRUE(heads.front()->closed_within(IO_TIMEOUT)) << "the oldest head was kept";
    // The newest is still being read: it ends its head and is answered.
    heads.back()->send("\r\n");
    EXPECT_EQ(heads.back()->response().body(), "hello");
}

}  // namespace
}  // namespace qor::relay::testing
