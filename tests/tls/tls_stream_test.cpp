// TlsStream over real loopback connections with the in-process OpenSSL server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <openssl/ssl.h>

#include "relay/tls_stream.hpp"
#include "relay/upstream.hpp"
#include "tests/support/support.hpp"

namespace qor {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::test_certs;
using test::TlsServerOptions;
using test::TlsTestServer;

static_assert(boost::beast::is_async_read_stream<TlsStream>::value);
static_assert(boost::beast::is_async_write_stream<TlsStream>::value);
static_assert(std::is_nothrow_move_constructible_v<TlsStream>);

void echo(SSL* ssl) {
    char buffer[4096];
    std::size_t n = 0;
    int ret = 0;
    while ((ret = SSL_read_ex(ssl, buffer, sizeof buffer, &n)) == 1) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl, buffer, n, &written) != 1) return;
    }
    if (SSL_get_error(ssl, ret) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl);
}

// Connects with the pin, then runs body(stream) on the stream's own executor (a strand).
template <class Body>
auto with_stream(Runtime& runtime, const ServerAddress& address, Body body) {
    using Result = typename decltype(body(std::declval<TlsStream&>()))::value_type;
    auto task = [](ServerAddress address, Body body) -> asio::awaitable<Result> {
        std::optional<std::string> pin = test_certs().ecdsa.fingerprint;
        auto connected = co_await connect_upstream(address, std::move(pin));
        if (!connected) throw std::runtime_error(connected.error().display());
        TlsStream stream = std::move(connected->stream);
        auto executor = stream.get_executor();
        co_return co_await asio::co_spawn(executor, body(stream), asio::use_awaitable);
    };
    return test::run_await(runtime, task(address, std::move(body)));
}

class TlsStreamTest : public ::testing::Test {
protected:
    Runtime runtime{2};
};

TEST_F(TlsStreamTest, ReadAndWritePendingTogether) {
    TlsServerOptions options;
    options.after_handshake = echo;
    TlsTestServer server(test_certs().ecdsa, options);
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);

    auto received = with_stream(runtime, server.address(), [&sent](TlsStream& stream) -> asio::awaitable<std::string> {
        std::string back(sent.size(), '\0');
        // The echo server writes while we are still writing: both directions are in flight.
        co_await (asio::async_write(stream, asio::buffer(sent), asio::use_awaitable) &&
                  asio::async_read(stream, asio::buffer(back), asio::use_awaitable));
        co_await stream.async_shutdown(asio::use_awaitable);
        char extra = 0;
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
        // The server answers our close_notify with its own.
        if (ec != asio::error::eof || n != 0) co_return "end: " + ec.message();
        co_return back;
    });
    EXPECT_TRUE(received == sent) << received.substr(0, 80);
}

TEST_F(TlsStreamTest, GatheredBuffersArriveInOrder) {
    TlsServerOptions options;
    options.after_handshake = echo;
    TlsTestServer server(test_certs().ecdsa, options);
    auto received = with_stream(runtime, server.address(), [](TlsStream& stream) -> asio::awaitable<std::string> {
        const std::string a = "GET / HTTP/1.1\r\n", b, c = "Host: x\r\n\r\n";
        std::vector<asio::const_buffer> parts = {asio::buffer(a), asio::buffer(b), asio::buffer(c)};
        co_await asio::async_write(stream, parts, asio::use_awaitable);
        std::string back(a.size() + c.size(), '\0');
        co_await asio::async_read(stream, asio::buffer(back), asio::use_awaitable);
        co_return back;
    });
    EXPECT_EQ(received, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST_F(TlsStreamTest, EndOfStream) {
    struct Case {
        bool close_notify;
        error_code expected;
    };
    for (const Case& c : {Case{true, asio::error::eof}, Case{false, asio::ssl::error::stream_truncated}}) {
        TlsServerOptions options;
        options.after_handshake = [close_notify = c.close_notify](SSL* ssl) {
            std::size_t written = 0;
            SSL_write_ex(ssl, "bye", 3, &written);
            if (close_notify) SSL_shutdown(ssl);
        };
        TlsTestServer server(test_certs().ecdsa, options);
        auto ends = with_stream(runtime, server.address(), [](TlsStream& stream) -> asio::awaitable<std::vector<error_code>> {
            std::vector<error_code> codes;
            char buffer[16];
            std::string data;
            for (int i = 0; i < 5; ++i) {
                auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                data.append(buffer, n);
                if (ec) codes.push_back(ec);
                if (codes.size() == 2) break;
            }
            if (data != "bye") codes.clear();
            co_return codes;
        });
        // The end is reported again on the next read, not turned into something else.
        EXPECT_EQ(ends, (std::vector<error_code>{c.expected, c.expected})) << c.close_notify;
    }
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyWithoutWaiting) {
    std::atomic<int> server_saw{-1};
    TlsServerOptions options;
    // The server never answers with its own close_notify.
    options.after_handshake = [&server_saw](SSL* ssl) {
        char buffer[16];
        std::size_t n = 0;
        const int ret = SSL_read_ex(ssl, buffer, sizeof buffer, &n);
        server_saw = SSL_get_error(ssl, ret);
    };
    TlsTestServer server(test_certs().ecdsa, options);
    auto ec = with_stream(runtime, server.address(), [](TlsStream& stream) -> asio::awaitable<error_code> {
        auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return ec;
    });
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(server.wait_closed(1, 5s));
    EXPECT_EQ(server_saw.load(), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsStreamTest, CancelAndClose) {
    TlsTestServer server(test_certs().ecdsa);  // reads until we are gone, never writes
    auto codes = with_stream(runtime, server.address(), [](TlsStream& stream) -> asio::awaitable<std::vector<error_code>> {
        std::vector<error_code> codes;
        char buffer[16];
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto raced = co_await (stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        codes.push_back(raced.index() == 1 ? asio::error::operation_aborted : error_code(asio::error::fault));
        stream.close();
        auto [read_ec, read_n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        codes.push_back(read_ec);
        auto [write_ec, write_n] = co_await stream.async_write_some(asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
        codes.push_back(write_ec);
        co_return codes;
    });
    EXPECT_EQ(codes, (std::vector<error_code>{asio::error::operation_aborted, asio::error::bad_descriptor,
                                              asio::error::bad_descriptor}));
    EXPECT_TRUE(server.wait_closed(1, 5s));
    EXPECT_EQ(server.bytes_received(), 0u);
}

TEST_F(TlsStreamTest, MismatchKeepsTheRefusedFingerprint) {
    TlsTestServer server(test_certs().ecdsa);
    const ClientConfig config = client_config(std::string_view(test_certs().other.fingerprint));
    auto task = [](ServerAddress address, ClientConfig config) -> asio::awaitable<error_code> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address(address.host), address.port}, asio::use_awaitable);
        TlsStream stream(std::move(socket), config, "");
        auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    const error_code ec = test::run_await(runtime, task(server.address(), config));
    EXPECT_EQ(ec, make_error_code(TlsErrc::cert_mismatch));
    EXPECT_EQ(config.verifier->seen.get(), test_certs().ecdsa.fingerprint);
    // Each attempt has its own verifier, over one shared context.
    const ClientConfig next = client_config(std::nullopt);
    EXPECT_NE(next.verifier, config.verifier);
    EXPECT_EQ(next.context, config.context);
    EXPECT_FALSE(next.verifier->seen.get());
}

}  // namespace
}  // namespace qor
