// connect_upstream and probe_fingerprint against real TLS servers on loopback: Debian's nginx
// and the in-process OpenSSL server of the test support.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/probe.hpp"
#include "relay/tls/upstream.hpp"
#include "tests/support/support.hpp"

namespace qor::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Kind = ConnectError::Kind;
using test::test_certs;
using test::TlsServerOptions;
using test::TlsTestServer;

// Normalising first drops the separators and folds to upper case, so only ASCII hex digits reach
// std::tolower: "BA:78" becomes "BA78", then "ba78". It gives the spelling furthest from the
// display form that must still match.
std::string lower_bare(std::string fingerprint) {
    std::string out = normalize_fingerprint(fingerprint);
    for (char& c : out) c = static_cast<char>(std::tolower(c));
    return out;
}

// The runtime belongs to the fixture, so each test starts with its own, and the servers declared
// inside a test body are destroyed before it.
class ConnectTest : public ::testing::Test {
protected:
    Runtime runtime{1};

    // Blocks the test thread until the coroutine has finished and hands back its value or its
    // ConnectError. Leaving the pin out means that any certificate is accepted, which is not the
    // same as an empty pin: that one matches nothing. On success the caller owns the open
    // connection, and it lasts as long as the returned object.
    Expected<UpstreamConnection, ConnectError> connect(
        const ServerAddress& address, std::optional<std::string> pin = std::nullopt,
        ConnectTimeouts timeouts = {}) {
        return test::run_await(runtime, connect_upstream(address, std::move(pin), timeouts));
    }
    // Takes no pin and yields the fingerprint alone. No stream comes back, so the connection has
    // to be closed by the probe itself; several tests wait on the server side for that.
    Expected<std::string, ConnectError> probe(const ServerAddress& address,
                                              ConnectTimeouts timeouts = {}) {
        return test::run_await(runtime, probe_fingerprint(address, timeouts));
    }
    // A pinned connection, then one HTTP/1.1 request over it with Beast; the response body.
    std::string pinned_get(const ServerAddress& address, std::string pin) {
        // The lambda captures nothing and takes its arguments by value: they are copied into the
        // coroutine frame and stay valid across every suspension, whatever becomes of the caller's
        // references.
        auto task = [](ServerAddress address, std::string pin) -> asio::awaitable<std::string> {
            std::optional<std::string> pinned = std::move(pin);
            auto connected = co_await connect_upstream(address, std::move(pinned));
            // A refused connection comes back as text, so the caller's comparison with the
            // expected body fails and prints the reason. Errors in the write or the read below are
            // thrown instead, because use_awaitable turns them into exceptions.
            if (!connected) co_return "connect: " + connected.error().display();
            http::request<http::empty_body> request{http::verb::get, "/", 11};
            // HTTP/1.1 requires a Host field, and nginx answers 400 to a request without one.
            request.set(http::field::host, address.authority());
            co_await http::async_write(connected->stream, request, asio::use_awaitable);
            // The buffer may end up holding bytes past the response, so it must live for the whole
            // read. It is dropped afterwards, which is fine for a connection that carries a single
            // request.
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> response;
            co_await http::async_read(connected->stream, buffer, response, asio::use_awaitable);
            co_return response.body();
        };
        return test::run_await(runtime, task(address, std::move(pin)));
    }
};

// Compares the raw text, without the sentence that display() puts around it. The fatal assertion
// keeps error() from being called on a success; it leaves only this function, so the calling test
// carries on after it.
void expect_failure(const Expected<std::string, ConnectError>& result, Kind kind,
                    const std::string& text) {
    ASSERT_FALSE(result) << "unexpected success: " << *result;
    EXPECT_EQ(result.error().kind, kind) << result.error().display();
    EXPECT_EQ(result.error().text, text);
}

TEST_F(ConnectTest, NginxProbeThenPinnedRequest) {
    const auto& cert = test_certs().ecdsa;
    // Under TLS 1.3 nginx sends session tickets ahead of the answer, which the reader skips.
    for (std::string protocol : {"TLSv1.2", "TLSv1.3"}) {
        SCOPED_TRACE(protocol);
        test::NginxServer nginx(
            cert, "ssl_protocols " + protocol + ";\nlocation / { return 200 \"bonjour\"; }");
        // Two probes in a row show that the first one leaves the server able to answer, and that
        // the fingerprint depends on the certificate and not on the connection.
        auto first = probe(nginx.address());
        auto second = probe(nginx.address());
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_EQ(*first, cert.fingerprint);
        EXPECT_EQ(*second, *first);
        // The pin goes in as lower-case digits without colons, so this one request covers the
        // normalising of the pin, the handshake and the data after it.
        EXPECT_EQ(pinned_get(nginx.address(), lower_bare(cert.fingerprint)), "bonjour");
    }
}

TEST_F(ConnectTest, NginxCertificateKindsAndVersions) {
    // Two keys times two versions give four servers. In TLS 1.2 the cipher suite names the key
    // type, so ECDSA and RSA need different suites from our offer; in TLS 1.3 only the signature
    // scheme differs. A gap in either list would show up in just one of the four combinations.
    for (const auto* cert : {&test_certs().ecdsa, &test_certs().rsa}) {
        for (std::string protocol : {"TLSv1.2", "TLSv1.3"}) {
            SCOPED_TRACE(cert->cert_file.filename().string() + " " + protocol);
            test::NginxServer nginx(
                *cert, "ssl_protocols " + protocol + ";\nlocation / { return 200 \"ok\"; }");
            auto probed = probe(nginx.address());
            ASSERT_TRUE(probed) << probed.error().display();
            EXPECT_EQ(*probed, cert->fingerprint);
            // Pins the certificate in the same display form that the probe returns: the output of
            // a probe can be stored and used as a pin unchanged.
            auto pinned = connect(nginx.address(), cert->fingerprint);
            ASSERT_TRUE(pinned) << pinned.error().display();
            EXPECT_EQ(pinned->fingerprint, cert->fingerprint);
        }
    }
}

// Under TLS 1.3 a client has finished its side once its Finished is sent, before the server has
// judged the empty certificate. The refusal then arrives as an alert on a connection that looks
// established, so the connector must still be listening at that point to report a failure here.
TEST_F(ConnectTest, ServerDemandingAClientCertificateFails) {
    const auto& cert = test_certs().ecdsa;
    // TLS 1.2: the server aborts its own handshake; TLS 1.3: it refuses after our Finished.
    for (auto [protocol, alert] :
         {std::pair<std::string, std::string>{"TLSv1.2", "handshake failure"},
          std::pair<std::string, std::string>{"TLSv1.3", "certificate required"}}) {
        SCOPED_TRACE(protocol);
        test::NginxServer nginx(cert, "ssl_protocols " + protocol + ";\nssl_verify_client on;\n" +
                                          "ssl_client_certificate " + cert.cert_file.string() +
                                          ";\n" +
                                          // nginx alone would finish the handshake and answer 400
                                          "ssl_conf_command VerifyMode Require;");
        // The two entry points go through the same assertions. The lambda, called on the spot,
        // reduces the connection to its fingerprint so that both results have one type. The list
        // is evaluated left to right: the probe runs first, then the pinned attempt.
        for (auto result : {probe(nginx.address()), [&]() -> Expected<std::string, ConnectError> {
                                auto pinned = connect(nginx.address(), cert.fingerprint);
                                if (pinned) return pinned->fingerprint;
                                return unexpected(pinned.error());
                            }()}) {
            ASSERT_FALSE(result) << "handshake accepted, fingerprint " << *result;
            EXPECT_EQ(result.error().kind, Kind::TlsFailed) << result.error().display();
            // The wording after the prefix is the alert's registered name with spaces, so the two
            // versions are told apart by what the server really sent.
            EXPECT_EQ(result.error().text, "received fatal alert: " + alert);
        }
    }
}

TEST_F(ConnectTest, ServerAskingForAnOptionalClientCertificateConnects) {
    // TLS 1.3: after the handshake the connector waits a moment for the server's verdict on the
    // empty certificate; a server that accepts it must not be refused.
    const auto& cert = test_certs().ecdsa;
    // With optional_no_ca nginx asks for a certificate but goes on without one, so the client sees
    // the same request as in the refusing case and only the verdict differs.
    test::NginxServer nginx(cert,
                            "ssl_protocols TLSv1.3;\nssl_verify_client optional_no_ca;\n"
                            "location / { return 200 \"optional\"; }");
    auto probed = probe(nginx.address());
    ASSERT_TRUE(probed) << probed.error().display();
    EXPECT_EQ(*probed, cert.fingerprint);
    // Fetching a body shows that the connection is still usable after the wait for the verdict,
    // not merely that the handshake went through.
    EXPECT_EQ(pinned_get(nginx.address(), cert.fingerprint), "optional");
}

// Whether a plain OpenSSL client can make a TLS 1.1 handshake with the server.
bool old_client_handshakes(std::uint16_t port) {
    // The version range is closed at both ends, 1.0 to 1.1, so a server that offers only newer
    // versions makes the handshake fail instead of being met higher up.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    // Current OpenSSL refuses TLS 1.0 and 1.1 above security level 0, so without this the client
    // would fail on its own account and say nothing about the server.
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    // A negative descriptor means that TCP itself failed and counts as no handshake. SSL_set_fd
    // does not pass ownership, so SSL_free leaves the descriptor open and it is closed by hand.
    const int fd = test::connect_to(port);
    bool ok = false;
    if (fd >= 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1 && SSL_version(ssl) <= TLS1_1_VERSION;
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    return ok;
}

TEST_F(ConnectTest, ServerOfferingOnlyOldProtocolsFails) {
    // The cipher string lowers the security level on the server too; both ends need it for the
    // control handshake below.
    test::NginxServer nginx(test_certs().rsa,
                            "ssl_protocols TLSv1 TLSv1.1;\nssl_ciphers DEFAULT:@SECLEVEL=0;");
    // The control comes first: a server that refused everybody would otherwise satisfy the
    // assertions that follow without having offered an old version at all.
    ASSERT_TRUE(old_client_handshakes(nginx.port())) << "nginx does not offer TLS 1.1:\n"
                                                     << nginx.error_log();
    auto probed = probe(nginx.address());
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().kind, Kind::TlsFailed) << probed.error().display();
    // Our hello offers only TLS 1.2 and 1.3, so no version is shared and the server answers with
    // this alert. The text comes from the peer, not from a check on our side.
    EXPECT_EQ(probed.error().text, "received fatal alert: protocol version");
}

TEST_F(ConnectTest, PinForms) {
    const auto& cert = test_certs().rsa;
    TlsTestServer server(cert);
    std::string spaced = cert.fingerprint;
    for (char& c : spaced)
        if (c == ':') c = ' ';
    // Three spellings of one digest: upper case with colons, bare lower case, and spaces for
    // colons. The loop above swaps characters in place, so the spaced form keeps its 95
    // characters.
    for (const std::string& pin : {cert.fingerprint, lower_bare(cert.fingerprint), spaced}) {
        auto connected = connect(server.address(), pin);
        ASSERT_TRUE(connected) << pin << ": " << connected.error().display();
        // The result carries the display form whatever the spelling of the pin, so the two can't
        // be compared as plain strings.
        EXPECT_EQ(connected->fingerprint, cert.fingerprint);
    }
}

TEST_F(ConnectTest, PinThatDoesNotMatchIsACertificateChange) {
    const auto& cert = test_certs().ecdsa;
    TlsTestServer server(cert);
    // The last two pins normalise to nothing. They are still pins: converting the string gives an
    // optional that holds a value, even when empty, and such a pin must refuse every certificate
    // instead of behaving like std::nullopt.
    for (const std::string& pin :
         {test_certs().other.fingerprint, std::string("zz::--"), std::string()}) {
        auto result = connect(server.address(), pin);
        ASSERT_FALSE(result) << pin;
        EXPECT_EQ(result.error().kind, Kind::CertChanged);
        // The error's text is the bare fingerprint of the certificate just presented, not the
        // expected one, so a caller can use it without taking the sentence apart.
        EXPECT_EQ(result.error().text, cert.fingerprint);
        EXPECT_EQ(
            result.error().display(),
            "le certificat du serveur a changé (nouvelle empreinte : " + cert.fingerprint + ")");
    }
}

TEST_F(ConnectTest, AnyCertificateWithoutPin) {
    for (const auto* cert : {&test_certs().expired, &test_certs().wrong_name, &test_certs().rsa}) {
        TlsTestServer server(*cert);
        // Dialling "localhost" rather than the address gives the client a DNS name, so a name
        // check would have something to compare and fail on.
        auto probed = probe({"localhost", server.port()});
        ASSERT_TRUE(probed) << probed.error().display();
        EXPECT_EQ(*probed, cert->fingerprint);
        // The pin alone decides: neither the name nor the dates are looked at.
        auto pinned = connect({"localhost", server.port()}, cert->fingerprint);
        ASSERT_TRUE(pinned) << pinned.error().display();
    }
}

TEST_F(ConnectTest, ServerNameIndication) {
    TlsTestServer server(test_certs().ecdsa);
    ASSERT_TRUE(probe({"127.0.0.1", server.port()}));
    ASSERT_TRUE(probe({"localhost", server.port()}));
    // The pin still applies to an address literal.
    auto changed = connect({"127.0.0.1", server.port()}, test_certs().other.fingerprint);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, Kind::CertChanged);
    EXPECT_EQ(server.server_names(), (std::vector<std::string>{"", "localhost", ""}));
}

TEST_F(ConnectTest, Ipv6LiteralSendsNoServerName) {
    // Held by pointer so that the server can be built inside the try block and live on after it; a
    // host without IPv6 makes the constructor throw and the test is skipped.
    std::unique_ptr<TlsTestServer> server;
    try {
        TlsServerOptions options;
        options.ipv6 = true;
        server = std::make_unique<TlsTestServer>(test_certs().ecdsa, options);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    auto connected = connect({"::1", server->port()}, test_certs().ecdsa.fingerprint);
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(server->server_names(), std::vector<std::string>{""});
}

TEST_F(ConnectTest, SilentServerHitsTheTcpDeadline) {
    test::FullBacklogListener listener;
    const auto start = std::chrono::steady_clock::now();
    // The first limit covers the TCP connection, the second the handshake. With 300 ms against 10
    // s, limits that were swapped would make the test take the long way round, and the text has no
    // mention of TLS.
    auto result = probe({"127.0.0.1", listener.port()}, {300ms, 10s});
    expect_failure(result, Kind::Unreachable, "délai dépassé");
    // Only a lower bound is checked: it proves that the deadline was waited for, while a slow
    // machine can't make it fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(result.error().display(), "serveur injoignable : délai dépassé");
}

TEST_F(ConnectTest, MuteServerHitsTheTlsDeadline) {
    TlsServerOptions options;
    // In this mode the server accepts TCP but leaves the hello unanswered, so only the second
    // limit, 300 ms here, can end the attempt. It is reported as Unreachable and not as TlsFailed,
    // although TCP went through.
    options.mode = TlsServerOptions::Mode::silent;
    TlsTestServer server(test_certs().ecdsa, options);
    const auto start = std::chrono::steady_clock::now();
    expect_failure(probe(server.address(), {10s, 300ms}), Kind::Unreachable,
                   "délai dépassé pendant la poignée de main TLS");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(server.wait_closed(1, 5s)) << "the abandoned connection stayed open";
}

TEST_F(ConnectTest, RefusedConnection) {
    // Nothing listens on the port, so loopback refuses at once and no deadline plays a part. 111
    // is ECONNREFUSED on Linux.
    auto result = probe({"127.0.0.1", test::free_port()});
    expect_failure(result, Kind::Unreachable, "Connection refused (os error 111)");
    EXPECT_EQ(result.error().display(), "serveur injoignable : Connection refused (os error 111)");
}

TEST_F(ConnectTest, UnresolvableNames) {
    // A name that is not even a valid server name is still reported as unreachable: TCP first.
    for (std::string host : {"nonexistent.invalid", "foo!bar.invalid"}) {
        auto result = probe({host, 443}, {5s, 5s});
        ASSERT_FALSE(result) << host;
        EXPECT_EQ(result.error().kind, Kind::Unreachable) << result.error().display();
        // rfind with position 0 tests for a prefix. The rest of the message comes from the
        // system's resolver and may differ between machines, so it is left out of the comparison.
        EXPECT_EQ(result.error().text.rfind("failed to lookup address information: ", 0), 0u)
            << result.error().text;
    }
}

TEST_F(ConnectTest, InvalidServerNameIsCheckedAfterTcp) {
    // getaddrinfo reads "127.1" as 127.0.0.1, but it is neither an address literal nor a name.
    TlsTestServer server(test_certs().ecdsa);
    expect_failure(probe({"127.1", server.port()}), Kind::TlsFailed, "nom de serveur invalide");
    // Waiting for the close comes before the counters are read, since the server updates them on
    // its own side. One accepted connection and no handshake place the name check between the two
    // steps.
    EXPECT_TRUE(server.wait_closed(1, 5s));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.handshakes(), 0);
}

TEST_F(ConnectTest, ServerClosingDuringTheHandshake) {
    TlsServerOptions options;
    options.mode = TlsServerOptions::Mode::close_on_hello;
    TlsTestServer server(test_certs().ecdsa, options);
    // The connection ends in the middle of the handshake, after TCP has succeeded, so it counts as
    // TlsFailed and has a wording of its own instead of the plain end of a stream.
    expect_failure(probe(server.address()), Kind::TlsFailed, "tls handshake eof");
}

TEST_F(ConnectTest, CertificateWithoutItsKeyFailsEvenWithTheRightPin) {
    for (const auto* cert : {&test_certs().ecdsa, &test_certs().rsa}) {
        TlsServerOptions options;
        options.mode = TlsServerOptions::Mode::mismatched_key;
        TlsTestServer server(*cert, options);
        // In this mode the server presents a certificate other than the one passed in, so the pin
        // for the loop must come from presented_fingerprint(); pinning cert would only test a
        // wrong pin.
        ASSERT_NE(server.presented_fingerprint(), cert->fingerprint);
        for (const std::optional<std::string>& pin :
             {std::optional(server.presented_fingerprint()), std::optional<std::string>()}) {
            // A matching pin, or none, lets the certificate itself through, so only the check of
            // the handshake signature is left to fail. Without that check anyone holding a copy of
            // the public certificate would pass for the server.
            auto result = connect(server.address(), pin);
            ASSERT_FALSE(result) << "handshake accepted a certificate whose key the server lacks";
            EXPECT_EQ(result.error().kind, Kind::TlsFailed) << result.error().display();
            // CERT_MISMATCH is the wording of a refused pin; its absence shows that the failure
            // came from the signature.
            EXPECT_EQ(result.error().text.find("CERT_MISMATCH"), std::string::npos);
        }
    }
}

TEST_F(ConnectTest, ProbeSendsNoApplicationData) {
    TlsTestServer server(test_certs().ecdsa);
    ASSERT_TRUE(probe(server.address()));
    // The byte count is final only once the connection has closed; read earlier, a zero would
    // prove nothing.
    ASSERT_TRUE(server.wait_closed(1, 5s));
    EXPECT_EQ(server.handshakes(), 1);
    EXPECT_EQ(server.bytes_received(), 0u);
}

TEST_F(ConnectTest, AbandonedAttemptClosesItsConnection) {
    using namespace asio::experimental::awaitable_operators;
    TlsServerOptions options;
    options.mode = TlsServerOptions::Mode::silent;
    TlsTestServer server(test_certs().ecdsa, options);
    auto task = [](ServerAddress address) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        std::optional<std::string> no_pin;
        // The operator cancels the loser and waits for it to finish. A connect_upstream that
        // returned, even with an error, would win with index 0, so index 1 means that the timer
        // fired first, after 200 ms, and the attempt was cancelled from outside.
        auto winner =
            co_await (connect_upstream(address, std::move(no_pin)) || timer.async_wait(use_tuple));
        co_return winner.index();
    };
    EXPECT_EQ(test::run_await(runtime, task(server.address())), 1u);
    EXPECT_TRUE(server.wait_closed(1, 5s)) << "the abandoned connection stayed open";
}

TEST_F(ConnectTest, ConcurrentAttempts) {
    TlsServerOptions options;
    options.threads = 4;
    TlsTestServer server(test_certs().ecdsa, options);
    auto task = [](ServerAddress address,
                   std::string pin) -> asio::awaitable<std::optional<std::string>> {
        std::optional<std::string> pinned = std::move(pin);
        auto connected = co_await connect_upstream(address, std::move(pinned));
        // A refusal is returned as text in the same type as a fingerprint, so both outcomes are
        // compared in one loop.
        if (!connected) co_return connected.error().display();
        co_return connected->fingerprint;
    };
    std::vector<std::future<std::optional<std::string>>> results;
    // All 16 attempts are started before the first get(), so they overlap. Even numbers carry the
    // right pin and odd ones the wrong one: attempt 0 must return the fingerprint and attempt 1
    // the French sentence. A verifier shared between them would mix up the eight acceptances and
    // eight refusals.
    for (int i = 0; i < 16; ++i) {
        // Every other attempt is refused by its pin: verifiers are never shared.
        const std::string pin =
            i % 2 ? test_certs().other.fingerprint : test_certs().ecdsa.fingerprint;
        results.push_back(
            asio::co_spawn(runtime.executor(), task(server.address(), pin), asio::use_future));
    }
    const std::string changed = "le certificat du serveur a changé (nouvelle empreinte : " +
                                test_certs().ecdsa.fingerprint + ")";
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i].get(), i % 2 ? changed : test_certs().ecdsa.fingerprint) << i;
}

}  // namespace
}  // namespace qor::relay
