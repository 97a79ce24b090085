// Connections made ahead of requests, against a real TLS server that counts its connections and
// the requests each one carries.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/supply/warm_connections.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace qor::relay::testing {
namespace {

class Warm : public RelayTest {};

// What the server does with a connection on which nothing comes for a while.
enum class Idle { wait, close_notify, close, junk };

struct ServerPlan {
    Idle idle = Idle::wait;
    std::chrono::milliseconds idle_after{100};
};

// The requests a server saw: on which connection (numbered in the order of their handshakes),
// and the request line's method and target. And what the test has the server do: connections up
// to `drop_up_to` are closed as soon as they carry a request (the server gave up on them as they
// were taken).
class Requests {
public:
    std::atomic<int> drop_up_to{0};
    std::atomic<int> idled{0};  // connections on which the server has done its Idle thing

    void add(int connection, std::string line) {
        std::lock_guard lock(mutex_);
        seen_.push_back({connection, std::move(line)});
    }
    void second_on(int connection) {
        std::lock_guard lock(mutex_);
        reused_.push_back(connection);
    }
    std::size_t count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.line == line;
        return n;
    }
    // Requests carried by connections whose handshake was among the first `made`.
    std::size_t on_connections_up_to(int made) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.connection <= made;
        return n;
    }
    std::vector<int> reused() const {
        std::lock_guard lock(mutex_);
        return reused_;
    }

private:
    struct Seen {
        int connection;
        std::string line;
    };
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<int> reused_;
};

bool readable_within(SSL* ssl, std::chrono::milliseconds limit) {
    if (SSL_pending(ssl) > 0) return true;
    pollfd p{SSL_get_fd(ssl), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Reads one request head; "" when the connection ends first.
std::string read_head(SSL* ssl) {
    std::string in;
    char c;
    while (in.size() < 4 || in.compare(in.size() - 4, 4, "\r\n\r\n") != 0) {
        if (SSL_read(ssl, &c, 1) != 1) return "";
        in += c;
    }
    return in;
}

test::TlsServerOptions counting_server(const ServerPlan& plan, Requests& requests,
                                       std::atomic<int>& sequence) {
    test::TlsServerOptions options;
    options.after_handshake = [plan, &requests, &sequence](SSL* ssl) {
        const int connection = ++sequence;
        if (plan.idle != Idle::wait && !readable_within(ssl, plan.idle_after)) {
            if (plan.idle == Idle::close_notify) SSL_shutdown(ssl);
            if (plan.idle == Idle::junk) ssl_write_all(ssl, "junk");
            ++requests.idled;
            if (plan.idle != Idle::junk) return;
        }
        const std::string head = read_head(ssl);
        if (head.empty()) return;
        const std::string line = head.substr(0, head.find(" HTTP/"));
        requests.add(connection, line);
        if (connection <= requests.drop_up_to.load()) return;
        const auto length = head.find("Content-Length: ");
        if (length != std::string::npos) {
            std::string body(std::stoul(head.substr(length + 16)), '\0');
            for (std::size_t got = 0; got < body.size();) {
                const int n = SSL_read(ssl, body.data() + got, static_cast<int>(body.size() - got));
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
        }
        ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                               "\r\n\r\n" + line);
        if (!read_head(ssl).empty()) requests.second_on(connection);
    };
    return options;
}

std::string post_second(const std::string& host) {
    return "POST /second HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\nhi";
}

// The relay prepares a connection for each of its loops' demand; that many have finished their
// handshake at the server.
bool handshakes_reach(const test::TlsTestServer& server, int n) {
    return test::wait_until([&] { return server.handshakes() >= n; }, IO_TIMEOUT);
}

TEST_F(Warm, ConnectionsMadeAheadOfRequests) {
    // One loop, so that its set is the one every request draws from.
    struct Case {
        std::string name;
        ServerPlan plan;
        std::function<void(Warm&, test::TlsTestServer&, Requests&, std::optional<RelayHandle>&)>
            run;
    };
    const auto own = [](const std::optional<RelayHandle>& relay) {
        return "127.0.0.1:" + std::to_string(relay->port());
    };
    const auto fetch = [&](const std::optional<RelayHandle>& relay, const std::string& request) {
        Client client(relay->port());
        client.send(request);
        return client.response();
    };
    // Whether the server closed them with close_notify or without.
    const auto closed_ones_passed_over = [&](Warm&, test::TlsTestServer& server, Requests&,
                                             std::optional<RelayHandle>& relay) {
        EXPECT_EQ(fetch(relay, get("/first", own(relay))).body(), "GET /first");
        ASSERT_TRUE(handshakes_reach(server, 3));
        // All closed: the one the first request used, and both made ahead, by the server.
        ASSERT_TRUE(server.wait_closed(3, IO_TIMEOUT));
        // A POST is never sent twice: only a connection checked before use can carry it.
        EXPECT_EQ(fetch(relay, post_second(own(relay))).body(), "POST /second");
    };
    const std::vector<Case> cases = {
        {"a burst finds the connections made after the first request",
         {},
         [&](Warm&, test::TlsTestServer& server, Requests& requests,
             std::optional<RelayHandle>& relay) {
             EXPECT_EQ(fetch(relay, get("/first", own(relay))).body(), "GET /first");
             // The first request made its own, and two more were made for what follows.
             ASSERT_TRUE(handshakes_reach(server, 3));
             const int made = server.handshakes();
             std::vector<std::thread> burst;
             std::atomic<int> answered{0};
             for (int i = 0; i < 6; ++i)
                 burst.emplace_back([&, i] {
                     const std::string path = "/burst" + std::to_string(i);
                     if (fetch(relay, get(path, own(relay))).body() == "GET " + path) ++answered;
                 });
             for (auto& t : burst) t.join();
             EXPECT_EQ(answered, 6);
             EXPECT_GE(requests.on_connections_up_to(made), 3u)
                 << "no request found a connection made ahead";
         }},
        {"ready connections the server closed (close_notify) are passed over",
         {Idle::close_notify},
         closed_ones_passed_over},
        {"ready connections the server closed (no close_notify) are passed over",
         {Idle::close},
         closed_ones_passed_over},
        {"ready connections on which the server sent bytes are passed over",
         {Idle::junk},
         [&](Warm&, test::TlsTestServer& server, Requests& requests,
             std::optional<RelayHandle>& relay) {
             EXPECT_EQ(fetch(relay, get("/first", own(relay))).body(), "GET /first");
             ASSERT_TRUE(handshakes_reach(server, 3));
             ASSERT_TRUE(test::wait_until([&] { return requests.idled == 2; }, IO_TIMEOUT))
                 << "the junk has arrived on both made ahead";
             // A POST is never sent twice: only a connection checked before use can carry it.
             EXPECT_EQ(fetch(relay, post_second(own(relay))).body(), "POST /second");
             EXPECT_EQ(requests.count("POST /second"), 1u);
         }},
        {"closed just as it was taken: a GET goes again on a new connection, a POST does not",
         {},
         [&](Warm&, test::TlsTestServer& server, Requests& requests,
             std::optional<RelayHandle>& relay) {
             EXPECT_EQ(fetch(relay, get("/first", own(relay))).body(), "GET /first");
             ASSERT_TRUE(handshakes_reach(server, 3));
             requests.drop_up_to = 3;  // the two ready ones
             EXPECT_EQ(fetch(relay, get("/again", own(relay))).body(), "GET /again");
             EXPECT_EQ(requests.count("GET /again"), 2u);
             // The GET's second try and one made ahead to replace what it took.
             ASSERT_TRUE(handshakes_reach(server, 5));
             requests.drop_up_to = 5;
             const auto post = fetch(relay, "POST /post HTTP/1.1\r\nHost: " + own(relay) +
                                                "\r\nContent-Length: 1\r\n\r\nx");
             EXPECT_EQ(post.result_int(), 502u);
             EXPECT_NE(post.body().find("<h1>Serveur Qor injoignable</h1>"), std::string::npos);
             EXPECT_EQ(requests.count("POST /post"), 1u);
         }},
        {"stopping the relay closes every connection it made ahead",
         {},
         [&](Warm&, test::TlsTestServer& server, Requests&, std::optional<RelayHandle>& relay) {
             EXPECT_EQ(fetch(relay, get("/first", own(relay))).body(), "GET /first");
             ASSERT_TRUE(handshakes_reach(server, 3));
             relay.reset();
             EXPECT_TRUE(server.wait_closed(server.accepted(), IO_TIMEOUT));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Requests requests;
        std::atomic<int> sequence{0};
        test::TlsTestServer server(test::test_certs().ecdsa,
                                   counting_server(c.plan, requests, sequence));
        std::optional<RelayHandle> relay =
            start_on_one_loop(server.address(), test::test_certs().ecdsa.fingerprint);
        c.run(*this, server, requests, relay);
        EXPECT_EQ(requests.reused(), std::vector<int>{}) << "a connection carried a second request";
    }
}

// A server may begin to write on a connection before any request came (a 408 before it closes an
// idle connection, a close_notify), and its record may have only begun to arrive when a request
// takes the connection: that request must neither get the stale answer nor go out more than once
// more. The server answers any request on a connection that waited with the rest of that record,
// or, for a 408 that crossed the request, with a whole 408, then closes.
TEST_F(Warm, AnAnswerBegunBeforeTheRequestIsNeverItsAnswer) {
    enum class Stale { first_bytes, close_notify, crossed_408 };
    struct Case {
        std::string name;
        Stale stale;
        std::size_t bytes;  // of the stale record that arrive before the request
        std::string method;
        unsigned status;    // what the webview gets
        std::size_t sends;  // how often the server sees the request
    };
    const std::vector<Case> cases = {
        {"3 bytes of a 408, GET", Stale::first_bytes, 3, "GET", 200, 1},
        {"9 bytes of a 408, GET", Stale::first_bytes, 9, "GET", 200, 1},
        {"half a close_notify, GET", Stale::close_notify, 0, "GET", 200, 1},
        {"3 bytes of a 408, POST", Stale::first_bytes, 3, "POST", 200, 1},
        {"9 bytes of a 408, POST", Stale::first_bytes, 9, "POST", 200, 1},
        {"half a close_notify, POST", Stale::close_notify, 0, "POST", 200, 1},
        // Only the answer tells: a GET goes once more, a POST cannot.
        {"a 408 that crossed the request, GET", Stale::crossed_408, 0, "GET", 200, 2},
        {"a 408 that crossed the request, POST", Stale::crossed_408, 0, "POST", 502, 1},
    };
    const std::string timeout =
        "HTTP/1.1 408 Request Timeout\r\nContent-Length: 7\r\nConnection: close\r\n\r\ntimeout";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Requests requests;
        test::TlsServerOptions options;
        options.after_handshake = [&](SSL* ssl) {
            if (readable_within(ssl, 100ms)) {
                const std::string head = read_head(ssl);
                const std::string line = head.substr(0, head.find(" HTTP/"));
                requests.add(0, line);
                if (head.find("Content-Length: 2") != std::string::npos) {
                    char body[2];
                    if (SSL_read(ssl, body, 2) != 2) return;
                }
                ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(line.size()) + "\r\n\r\n" + line);
                return;
            }
            // Idle: the server gives up on this connection.
            std::string record;
            if (c.stale != Stale::crossed_408) {
                record = test::framed(ssl, [&] {
                    if (c.stale == Stale::close_notify)
                        SSL_shutdown(ssl);
                    else
                        ssl_write_all(ssl, timeout);
                });
                const std::size_t first = c.bytes ? c.bytes : record.size() / 2;
                send_all(SSL_get_fd(ssl), record.substr(0, first));
                record.erase(0, first);
            }
            ++requests.idled;
            const std::string head = read_head(ssl);
            if (head.empty()) return;
            requests.add(0, head.substr(0, head.find(" HTTP/")));
            if (c.stale == Stale::crossed_408)
                ssl_write_all(ssl, timeout);
            else
                send_all(SSL_get_fd(ssl), record);
        };
        test::TlsTestServer server(test::test_certs().ecdsa, options);
        auto relay = start_on_one_loop(server.address(), test::test_certs().ecdsa.fingerprint);
        const std::string own = "127.0.0.1:" + std::to_string(relay.port());
        {
            Client client(relay.port());
            client.send(get("/first", own));
            EXPECT_EQ(client.response().body(), "GET /first");
        }
        // Both connections made ahead have waited, and the stale bytes have arrived.
        ASSERT_TRUE(handshakes_reach(server, 3));
        ASSERT_TRUE(test::wait_until([&] { return requests.idled == 2; }, IO_TIMEOUT));
        Client client(relay.port());
        client.send(c.method == "GET" ? get("/again", own)
                                      : "POST /again HTTP/1.1\r\nHost: " + own +
                                            "\r\nContent-Length: 2\r\n\r\nhi");
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body(), c.method + " /again");
        } else {
            EXPECT_NE(res.body().find("serveur injoignable : réponse antérieure à la requête"),
                      std::string::npos)
                << res.body();
        }
        EXPECT_EQ(requests.count(c.method + " /again"), c.sends);
    }
}

// With no request for a while, nothing is kept or opened at the server.
TEST_F(Warm, NothingHeldOnceRequestsStop) {
    Requests requests;
    std::atomic<int> sequence{0};
    test::TlsTestServer server(test::test_certs().ecdsa, counting_server({}, requests, sequence));
    WarmPolicy warm;
    warm.keep_for = 600ms;
    warm.ready_for = 200ms;  // replaced a few times meanwhile
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {}, {}, warm);
    Client client(relay.port());
    client.send(get("/only", authority(relay)));
    EXPECT_EQ(client.response().body(), "GET /only");
    ASSERT_TRUE(handshakes_reach(server, 3));
    // Replacements come and go meanwhile: until the keep time is over, something is open.
    EXPECT_TRUE(
        test::wait_until([&] { return server.wait_closed(server.accepted(), 0ms); }, IO_TIMEOUT));
    const int accepted = server.accepted();
    std::this_thread::sleep_for(2 * warm.keep_for);
    EXPECT_EQ(server.accepted(), accepted) << "connections were opened with no request";
    EXPECT_EQ(requests.reused(), std::vector<int>{});
}

// A connection made ahead whose certificate is not the pinned one is never used: the request makes
// its own and gets the certificate page. The server is not asked again until the next request.
TEST_F(Warm, PinMismatchWhileMakingAheadGivesTheCertificatePage) {
    Requests requests;
    std::atomic<int> sequence{0};
    test::TlsTestServer server(test::test_certs().ecdsa, counting_server({}, requests, sequence));
    auto relay = start(server.address(), test::test_certs().other.fingerprint);
    for (int round = 1; round <= 2; ++round) {
        Client client(relay.port());
        client.send(get("/", authority(relay)));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), 502u);
        EXPECT_NE(res.body().find("<h1>Certificat du serveur différent</h1>"), std::string::npos);
        EXPECT_NE(res.body().find(":<wbr>"), std::string::npos);
        // This request's own attempt and the two made ahead for it, all refused.
        ASSERT_TRUE(test::wait_until([&] { return server.accepted() >= 3 * round; }, IO_TIMEOUT));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.accepted(), 3 * round)
            << "a refused server is asked again without a request";
    }
    EXPECT_EQ(requests.count("GET /"), 0u);
}

// The server's certificate changes behind connections made before: a request or so may still be
// served on one of them (the server they reach had the pinned certificate when their own handshake
// checked it), but as soon as one made ahead meets the new certificate, every loop lets go of its
// own and each request that follows gets the certificate page.
TEST_F(Warm, ACertificateChangeMetAheadIsSeenByEveryLoop) {
    Requests before_requests, after_requests;
    std::atomic<int> before_sequence{0}, after_sequence{0};
    test::TlsTestServer before(test::test_certs().ecdsa,
                               counting_server({}, before_requests, before_sequence));
    test::TlsTestServer after(test::test_certs().other,
                              counting_server({}, after_requests, after_sequence));
    test::SwitchingProxy proxy(before.port());
    auto relay = start({"127.0.0.1", proxy.port()}, test::test_certs().ecdsa.fingerprint);
    const auto fetch = [&](const std::string& path) {
        Client client(relay.port());  // a new connection each time: the loops take turns
        client.send(get(path, authority(relay)));
        return client.response();
    };
    // Both loops have connections ready: each request made its own and two more.
    EXPECT_EQ(fetch("/a").body(), "GET /a");
    EXPECT_EQ(fetch("/b").body(), "GET /b");
    ASSERT_TRUE(handshakes_reach(before, 6));

    proxy.switch_to(after.port());
    fetch("/first");  // served, or already refused: either is right
    // Its loop prepares more, which meet the new certificate and are refused.
    ASSERT_TRUE(test::wait_until(
        [&] { return after.accepted() >= 1 && after.wait_closed(after.accepted(), 0ms); },
        IO_TIMEOUT));
    // The loops have had the news: every one has let go of what it made before the change.
    ASSERT_TRUE(
        test::wait_until([&] { return before.wait_closed(before.accepted(), 0ms); }, IO_TIMEOUT));
    for (int i = 0; i < 4; ++i) {
        const auto res = fetch("/next" + std::to_string(i));
        EXPECT_EQ(res.result_int(), 502u) << i;
        EXPECT_NE(res.body().find("Nouvelle empreinte : <code>"), std::string::npos) << i;
    }
    EXPECT_LE(before_requests.count("GET /first"), 1u);
    EXPECT_EQ(before_requests.count("GET /next0") + before_requests.count("GET /next1"), 0u);
}

// On a machine with many cores, the relay still keeps two connections ready for each of the
// webview's connections: it serves on as many loops as its bound allows two each, not on all.
TEST_F(Warm, ManyLoopsStillKeepTwoReadyForEachConnection) {
    Requests requests;
    std::atomic<int> sequence{0};
    test::TlsTestServer server(test::test_certs().ecdsa, counting_server({}, requests, sequence));
    Runtime many(16);
    auto started = start_relay(many.executors(), server.address(),
                               test::test_certs().ecdsa.fingerprint, 0, {}, {}, admission_);
    ASSERT_TRUE(started);
    const RelayHandle relay = std::move(started).value();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {  // on four loops, as a page's connections are
        clients.push_back(std::make_unique<Client>(relay.port()));
        clients.back()->send(get("/" + std::to_string(i), authority(relay)));
        EXPECT_EQ(clients.back()->response().body(), "GET /" + std::to_string(i));
    }
    // Each request's own connection, and two made ahead on each of the four loops.
    EXPECT_TRUE(handshakes_reach(server, 4 + 4 * 2));
}

// The machine's own clock for ages, moved on by hand: a suspend that the loop's timers never see.
std::atomic<std::int64_t> slept_ns{0};
BootClock::time_point sleepy_clock() {
    return BootClock::now() + std::chrono::nanoseconds(slept_ns.load());
}

// Connections made just before a suspend are old after it, however little time the loop saw
// pass: the first request after a long sleep makes its own.
TEST_F(Warm, AgesRunOnWhileTheMachineSleeps) {
    Requests requests;
    std::atomic<int> sequence{0};
    test::TlsTestServer server(test::test_certs().ecdsa, counting_server({}, requests, sequence));
    WarmPolicy warm;
    warm.clock = sleepy_clock;
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {}, {}, warm);
    Client client(relay.port());  // one connection: one loop, whose set is the one both use
    client.send(get("/before", authority(relay)));
    EXPECT_EQ(client.response().body(), "GET /before");
    ASSERT_TRUE(handshakes_reach(server, 3));

    slept_ns += std::chrono::nanoseconds(std::chrono::hours(2)).count();
    client.send(get("/after", authority(relay)));
    EXPECT_EQ(client.response().body(), "GET /after");
    EXPECT_EQ(requests.on_connections_up_to(3), 1u) << "a connection made before the sleep served";
    EXPECT_EQ(requests.count("GET /after"), 1u);
    slept_ns = 0;
}

// The user is back at a page after the connections were let go: they are made again at once, as
// many as the last busy moment wanted, with no request; none when some are ready; and they go
// again when no request follows.
TEST_F(Warm, TheUsersReturnMakesConnectionsAsTheLastPageWanted) {
    Requests requests;
    std::atomic<int> sequence{0};
    // Answers once the whole burst has come, so that it is in flight at once.
    std::atomic<int> arrived{0};
    test::TlsServerOptions options = counting_server({}, requests, sequence);
    options.after_handshake = [inner = options.after_handshake, &arrived](SSL* ssl) {
        if (!readable_within(ssl, 5s)) return;
        ++arrived;
        test::wait_until([&] { return arrived.load() >= 4; }, 5s);
        inner(ssl);
    };
    test::TlsTestServer server(test::test_certs().ecdsa, options);
    WarmPolicy warm;
    warm.keep_for = 1s;
    warm.demand_window = 1s;  // as in the product, no longer than connections are kept
    warm.clock = sleepy_clock;
    auto relay = start_on_one_loop(server.address(), test::test_certs().ecdsa.fingerprint, warm);
    std::vector<std::thread> burst;
    for (int i = 0; i < 4; ++i)
        burst.emplace_back([&, i] {
            Client client(relay.port());
            client.send(get("/burst" + std::to_string(i), authority(relay)));
            client.response();
        });
    for (auto& t : burst) t.join();
    // Everything goes once requests have stopped.
    ASSERT_TRUE(test::wait_until(
        [&] { return server.wait_closed(server.accepted(), 0ms) && server.accepted() > 4; },
        IO_TIMEOUT));
    const int before = server.handshakes();
    slept_ns += std::chrono::nanoseconds(2s).count();  // the busy moment is past the window too

    relay.prepare_ahead();
    // Four requests were in flight at once: twice that many, as a request of that page would.
    ASSERT_TRUE(handshakes_reach(server, before + 8));
    const int prepared = server.handshakes();
    relay.prepare_ahead();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.handshakes(), prepared) << "connections were made while some were ready";
    EXPECT_TRUE(server.wait_closed(server.accepted(), 1s + IO_TIMEOUT));
    EXPECT_EQ(requests.on_connections_up_to(server.handshakes()), 4u) << "no request followed";
    slept_ns = 0;
}

// After a sleep or a change of network, what was made ahead may be dead: all of it goes at once,
// on every loop, and the next request makes its own.
TEST_F(Warm, ForgettingLetsGoOfEverythingMadeAhead) {
    Requests requests;
    std::atomic<int> sequence{0};
    test::TlsTestServer server(test::test_certs().ecdsa, counting_server({}, requests, sequence));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    for (const char* path : {"/a", "/b"}) {  // one on each loop
        Client client(relay.port());
        client.send(get(path, authority(relay)));
        EXPECT_EQ(client.response().body(), std::string("GET ") + path);
    }
    ASSERT_TRUE(handshakes_reach(server, 6));
    EXPECT_FALSE(server.wait_closed(6, 300ms)) << "the ones made ahead stay until forgotten";
    relay.forget_made_ahead();
    EXPECT_TRUE(server.wait_closed(6, IO_TIMEOUT));
    relay.prepare_ahead();
    ASSERT_TRUE(handshakes_reach(server, 10));
    relay.forget_made_ahead();
    EXPECT_TRUE(server.wait_closed(10, IO_TIMEOUT));
}

// A console whose server ends its tunnel asks for nothing more, so no request would meet a
// certificate the server changed meanwhile: the relay's own connection does, and tells it as a
// request's answer would, once for tunnels that end together.
TEST_F(Warm, ATunnelEndedByAServerWithANewCertificateGivesTheVerdict) {
    std::atomic<int> ends{0};
    const auto tunnel_server = [&ends](SSL* ssl, const std::string&) {
        ssl_write_all(ssl,
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                      "Upgrade\r\n\r\n");
        while (ends.load() == 0) std::this_thread::sleep_for(5ms);
    };
    test::TlsTestServer before(test::test_certs().ecdsa, http_server(tunnel_server));
    std::atomic<int> after_connections{0};
    test::TlsServerOptions changed;
    changed.on_client_hello = [&after_connections](SSL*) { ++after_connections; };
    test::TlsTestServer after(test::test_certs().other, changed);
    test::SwitchingProxy proxy(before.port());
    auto relay = start({"127.0.0.1", proxy.port()}, test::test_certs().ecdsa.fingerprint);
    std::vector<std::unique_ptr<Client>> consoles;
    for (int i = 0; i < 2; ++i) {
        consoles.push_back(std::make_unique<Client>(relay.port()));
        consoles.back()->send(upgrade_request("/ws", authority(relay)));
        ASSERT_EQ(consoles.back()->raw_head().rfind("HTTP/1.1 101", 0), 0u);
    }
    // Both loops have made theirs ahead, before the change.
    ASSERT_TRUE(handshakes_reach(before, 6));
    proxy.switch_to(after.port());
    EXPECT_EQ(cert_calls_.load(), 0);
    ends = 1;  // the server restarts with its new certificate
    for (auto& console : consoles) EXPECT_NE(console->end_within(IO_TIMEOUT), Client::End::open);
    EXPECT_TRUE(test::wait_until([&] { return cert_calls_.load() == 1; }, IO_TIMEOUT));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cert_calls_.load(), 1);
    EXPECT_EQ(after_connections.load(), 1) << "one check for both tunnels";
}

// The plan of checks after one that found the server unreachable: each wait in turn from the
// moment the last began, then the last wait again; one plan at a time; none without a page; a
// server back with the pinned certificate said once.
TEST(CheckPlan, ChecksAgainOnAPlanUntilTheServerIsBack) {
    using Found = CheckGate::Found;
    using std::chrono::seconds;
    const WarmPolicy policy;
    CheckGate gate;
    BootClock::time_point now{};
    ASSERT_TRUE(gate.begin(now));
    EXPECT_FALSE(gate.begin(now)) << "one at a time";
    // Each check takes a second; the next is due that much sooner.
    std::vector<BootClock::duration> waits;
    for (int i = 0; i < 7; ++i) {
        const auto began = now;
        now += seconds(1);
        const auto outcome = gate.end(began, now, Found::unreachable, true, policy);
        EXPECT_FALSE(outcome.server_back);
        ASSERT_TRUE(outcome.again);
        waits.push_back(*outcome.again + seconds(1));
        now += *outcome.again;
        ASSERT_TRUE(gate.begin_planned());
    }
    EXPECT_EQ(waits,
              (std::vector<BootClock::duration>{seconds(2), seconds(5), seconds(10), seconds(30),
                                                seconds(60), seconds(60), seconds(60)}));
    auto outcome = gate.end(now, now, Found::unreachable, true, policy);
    ASSERT_TRUE(outcome.again);
    // A check of the relay's own accord meanwhile (none within GAP of the last) plans nothing
    // more while one is planned.
    EXPECT_FALSE(gate.begin(now + CheckGate::GAP / 2));
    ASSERT_TRUE(gate.begin(now + CheckGate::GAP));
    EXPECT_FALSE(gate.end(now, now + CheckGate::GAP, Found::unreachable, true, policy).again);
    // The planned one, whose time comes while another runs, gives its turn to that one's end.
    ASSERT_TRUE(gate.begin(now + seconds(200)));
    EXPECT_FALSE(gate.begin_planned());
    outcome = gate.end(now, now + seconds(200), Found::unreachable, true, policy);
    ASSERT_TRUE(outcome.again);
    EXPECT_EQ(*outcome.again, BootClock::duration::zero()) << "overdue";

    // Back with the pinned certificate: said once, and the plan starts over next time.
    ASSERT_TRUE(gate.begin_planned());
    EXPECT_TRUE(gate.end(now, now, Found::pinned, true, policy).server_back);
    ASSERT_TRUE(gate.begin(now + seconds(20)));
    EXPECT_FALSE(gate.end(now, now + seconds(20), Found::pinned, true, policy).server_back);
    ASSERT_TRUE(gate.begin(now + seconds(40)));
    outcome = gate.end(now + seconds(40), now + seconds(40), Found::unreachable, true, policy);
    EXPECT_EQ(outcome.again, seconds(2));
    // Without a page of the relay in a window, nothing is planned; a changed certificate is no
    // return.
    gate.drop_plan();
    ASSERT_TRUE(gate.begin(now + seconds(60)));
    EXPECT_FALSE(gate.end(now, now + seconds(60), Found::unreachable, false, policy).again);
    ASSERT_TRUE(gate.begin(now + seconds(80)));
    EXPECT_FALSE(gate.end(now, now + seconds(80), Found::changed, true, policy).server_back);
}

// A console's tunnel through the relay and the proxy to its server, which ends it as the proxy
// stops leading anywhere: the server is down as the tunnel ends, and the relay's own check finds
// it unreachable.
class TunnelEndedWhileDown {
public:
    TunnelEndedWhileDown()
        : server_(test::test_certs().ecdsa, http_server([this](SSL* ssl, const std::string&) {
                      ssl_write_all(ssl,
                                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\n\r\n");
                      while (!ended_) std::this_thread::sleep_for(5ms);
                  })),
          proxy_(server_.port()) {}
    std::uint16_t port() const { return proxy_.port(); }
    void end(const RelayHandle& relay) {
        Client console(relay.port());
        console.send(upgrade_request("/ws", "127.0.0.1:" + std::to_string(relay.port())));
        ASSERT_EQ(console.raw_head().rfind("HTTP/1.1 101", 0), 0u);
        proxy_.switch_to(test::free_port());
        ended_ = true;
        EXPECT_NE(console.end_within(IO_TIMEOUT), Client::End::open);
    }
    // The server is back, at `port`.
    void back_at(std::uint16_t port) { proxy_.switch_to(port); }

private:
    std::atomic<bool> ended_{false};
    test::TlsTestServer server_;
    test::SwitchingProxy proxy_;
};

// A server restarted with another certificate was down when the console's tunnel ended, and is
// back 8 s later: the relay, checking again on the product's plan, tells the verdict within a
// minute of its return, with no request from the page; and then stops looking.
TEST_F(Warm, AServerDownAsItsTunnelEndsIsLookedAtAgainUntilItIsBack) {
    std::atomic<int> checks{0};
    test::TlsServerOptions changed;
    changed.on_client_hello = [&checks](SSL*) { ++checks; };
    test::TlsTestServer after(test::test_certs().other, changed);
    TunnelEndedWhileDown server;
    auto relay = start({"127.0.0.1", server.port()}, test::test_certs().ecdsa.fingerprint);
    server.end(relay);
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(cert_calls_.load(), 0);
    server.back_at(after.port());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::wait_until([&] { return cert_calls_.load() == 1; }, 70s));
    EXPECT_LE(std::chrono::steady_clock::now() - back, 60s);
    EXPECT_EQ(checks.load(), 1);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(checks.load(), 1) << "no check after the verdict";
    EXPECT_EQ(server_back_calls_.load(), 0);
}

// On a short plan: back with the pinned certificate, which is said once, and nothing more is
// looked at; while no window shows a page of the relay, nothing is looked at again.
TEST_F(Warm, TheServerBackWithThePinnedCertificateIsSaidOnceAndOnlyWhileAPageIsOpen) {
    WarmPolicy warm;
    warm.check_again_after = {100ms, 100ms, 100ms, 100ms, 200ms};
    for (const bool pages : {true, false}) {
        SCOPED_TRACE(pages ? "a page open" : "no page open");
        pages_open_ = pages;
        server_back_calls_ = 0;
        test::TlsTestServer pinned(test::test_certs().ecdsa);
        TunnelEndedWhileDown server;
        auto relay = start({"127.0.0.1", server.port()}, test::test_certs().ecdsa.fingerprint, 0,
                           {}, {}, warm);
        server.end(relay);
        std::this_thread::sleep_for(500ms);
        server.back_at(pinned.port());
        if (!pages) {
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(pinned.handshakes(), 0);
            EXPECT_EQ(server_back_calls_.load(), 0);
            continue;
        }
        ASSERT_TRUE(test::wait_until([&] { return server_back_calls_.load() == 1; }, IO_TIMEOUT));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(server_back_calls_.load(), 1);
        EXPECT_EQ(pinned.handshakes(), 1) << "nothing more is looked at";
    }
}

}  // namespace
}  // namespace qor::relay::testing
