// TlsStream over real loopback connections with the in-process OpenSSL server.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "relay/tls/asio_wording.hpp"
#include "relay/tls/tls_stream.hpp"
#include "relay/tls/upstream.hpp"
#include "tests/support/support.hpp"

namespace qor::relay {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::test_certs;
using test::TlsServerOptions;
using test::TlsTestServer;

// Beast's HTTP reads and writes take the stream directly, which requires these two interfaces; a
// change to a method's signature fails here rather than deep inside a template. The move must not
// throw, since a connected stream is handed on by moving.
static_assert(boost::beast::is_async_read_stream<TlsStream>::value);
static_assert(boost::beast::is_async_write_stream<TlsStream>::value);
static_assert(std::is_nothrow_move_constructible_v<TlsStream>);

// Runs on the server's side until the client stops sending. A close_notify from the client shows
// up as SSL_ERROR_ZERO_RETURN and is answered with one of our own; after any other failure nothing
// more is sent. SSL_get_error needs the return value of the very call that failed, hence ret is
// kept.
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
    // The body is stored in this coroutine's frame. That matters because a coroutine made from a
    // lambda refers to its captures through the closure object, so the closure has to outlive the
    // awaited call.
    auto task = [](ServerAddress address, Body body) -> asio::awaitable<Result> {
        std::optional<std::string> pin = test_certs().ecdsa.fingerprint;
        auto connected = co_await connect_upstream(address, std::move(pin));
        // Thrown rather than returned, because Result belongs to the body and has no room for a
        // connection error.
        if (!connected) throw std::runtime_error(connected.error().display());
        // Moved into the frame, so the stream outlives the body and is destroyed, with its
        // connection, when the task ends.
        TlsStream stream = std::move(connected->stream);
        auto executor = stream.get_executor();
        // Reads and writes that are pending together touch the same TLS state; running the body on
        // the stream's strand keeps their handlers from running at the same time.
        co_return co_await asio::co_spawn(executor, body(stream), asio::use_awaitable);
    };
    return test::run_await(runtime, task(address, std::move(body)));
}

class TlsStreamTest : public ::testing::Test {
protected:
    Runtime runtime{1};
};

TEST_F(TlsStreamTest, ReadAndWritePendingTogether) {
    TlsServerOptions options;
    options.after_handshake = echo;
    TlsTestServer server(test_certs().ecdsa, options);
    std::string sent(1 << 20, '\0');
    // The pattern repeats every 256 bytes, so i * 7 alone would make all blocks of 4096 alike.
    // Adding i / 4096 shifts each block by one, and the 256 blocks of this megabyte all differ: a
    // lost or swapped block can't go unnoticed.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);

    auto received = with_stream(
        runtime, server.address(), [&sent](TlsStream& stream) -> asio::awaitable<std::string> {
            // Room for the full echo, filled while the write is still going on. Writing everything
            // first could stall: the echo server stops reading while its own write is blocked, and
            // that write needs us to read.
            std::string back(sent.size(), '\0');
            // The echo server writes while we are still writing: both directions are in flight.
            co_await (asio::async_write(stream, asio::buffer(sent), asio::use_awaitable) &&
                      asio::async_read(stream, asio::buffer(back), asio::use_awaitable));
            // Shutting down ends only our sending side. The read after it must still work and
            // finds the server's close_notify, reported as eof with no bytes.
            co_await stream.async_shutdown(asio::use_awaitable);
            char extra = 0;
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(&extra, 1), use_tuple);
            // The server answers our close_notify with its own.
            if (ec != asio::error::eof || n != 0) co_return "end: " + ec.message();
            co_return back;
        });
    // Compared as a bool so that a failure doesn't print a megabyte twice; 80 characters are
    // enough for the "end: " message.
    EXPECT_TRUE(received == sent) << received.substr(0, 80);
}

TEST_F(TlsStreamTest, GatheredBuffersArriveInOrderInOneRecord) {
    std::atomic<std::size_t> first_record{0};
    TlsServerOptions options;
    // OpenSSL hands over one record per read: the first read is the first record.
    options.after_handshake = [&first_record](SSL* ssl) {
        char buffer[4096];
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) return;
        // Stored before the answer is written, so it is already set when the client has read the
        // answer back.
        first_record = n;
        std::size_t written = 0;
        if (SSL_write_ex(ssl, buffer, n, &written) != 1) return;
        echo(ssl);
    };
    TlsTestServer server(test_certs().ecdsa, options);
    // The second part is empty on purpose: it must neither end the write early nor cost a record.
    // The others are 16, 9 and 2 bytes, so a single record holds 27.
    const std::string a = "GET / HTTP/1.1\r\n", b, c = "Host: x\r\n", d = "\r\n";
    auto received = with_stream(
        runtime, server.address(), [&](TlsStream& stream) -> asio::awaitable<std::string> {
            std::vector<asio::const_buffer> parts = {asio::buffer(a), asio::buffer(b),
                                                     asio::buffer(c), asio::buffer(d)};
            co_await asio::async_write(stream, parts, asio::use_awaitable);
            std::string back(a.size() + c.size() + d.size(), '\0');
            co_await asio::async_read(stream, asio::buffer(back), asio::use_awaitable);
            co_return back;
        });
    EXPECT_EQ(received, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Had each buffer gone out as a record of its own, the server's first read would have returned
    // 16 bytes and not 27.
    EXPECT_EQ(first_record.load(), received.size());
}

TEST_F(TlsStreamTest, RecordLargerThanTheReadersBufferIsReadWithoutWaiting) {
    // Two records, the first larger than each read, both on the wire before the first read.
    std::string big(12000, '\0');
    // 1000 is no multiple of 23, so a chunk delivered twice or out of place doesn't line up with
    // the pattern.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    const std::string tail = "fin.";
    std::promise<void> sent;
    TlsServerOptions options;
    options.after_handshake = [&](SSL* ssl) {
        std::size_t written = 0;
        SSL_write_ex(ssl, big.data(), big.size(), &written);
        SSL_write_ex(ssl, tail.data(), tail.size(), &written);
        sent.set_value();
        char buffer[16];
        std::size_t n = 0;
        // Keeps the connection open until the client leaves, so the end of the stream can't
        // interfere with the reads.
        while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
        }
    };
    TlsTestServer server(test_certs().ecdsa, options);
    std::future<void> on_the_wire = sent.get_future();
    struct Reads {
        std::string data;
        int waits = 0;  // steps that asked to wait although bytes were pending
        bool pending_at_end = true;
    };
    auto reads =
        with_stream(runtime, server.address(), [&](TlsStream& stream) -> asio::awaitable<Reads> {
            Reads r;
            // Blocks the loop's thread on purpose: nothing is read until both records have been
            // written. The server fulfils the promise from its own side and doesn't need this
            // loop.
            on_the_wire.wait();
            char buffer[1000];
            // The first bytes through the stream's own wait; then step by step.
            auto [first_ec, first] =
                co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
            if (first_ec) co_return r;
            r.data.append(buffer, first);
            while (r.data.size() < big.size() + tail.size()) {
                // Asked before the step, because the step itself uses up pending bytes.
                const bool pending = stream.has_pending();
                const detail::Step step = stream.read_step(buffer, sizeof buffer);
                // The step could not finish without the socket. That is legitimate between the two
                // records, when nothing is pending, and is then left to the stream's own wait;
                // only a request to wait while bytes were pending is counted.
                if (step.want != detail::Want::done) {
                    if (pending) ++r.waits;
                    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
                    if (ec) break;
                    r.data.append(buffer, n);
                    continue;
                }
                if (step.ec) break;
                r.data.append(buffer, step.bytes);
            }
            r.pending_at_end = stream.has_pending();
            co_return r;
        });
    EXPECT_TRUE(reads.data == big + tail) << reads.data.size();
    EXPECT_EQ(reads.waits, 0);
    EXPECT_FALSE(reads.pending_at_end);
}

// The hello's extension body as bytes, empty when absent.
std::vector<std::uint8_t> hello_extension(SSL* ssl, unsigned type) {
    // The pointer refers to memory owned by OpenSSL and is valid only during the hello callback,
    // so the bytes are copied out before returning.
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) return {};
    return {data, data + length};
}

// Big-endian 16-bit values from `from` on.
std::vector<unsigned> pairs(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    std::vector<unsigned> out;
    // The caller uses `from` to step over a list's own length field. For 00 04 00 1D 00 17 and
    // from 2, the loop runs at 2 and 4 and gives 0x001D and 0x0017. A single byte left at the end
    // is ignored.
    for (std::size_t i = from; i + 1 < bytes.size(); i += 2)
        out.push_back(unsigned(bytes[i]) << 8 | bytes[i + 1]);
    return out;
}

TEST_F(TlsStreamTest, ClientHelloOffersExactlyTheConfiguredTable) {
    // Filled by the server's callback and read after the connection is up. The handshake can't
    // finish before the hello has been handled, so the two never overlap.
    struct Hello {
        std::vector<unsigned> ciphers, groups, schemes, versions, key_shares;
        std::vector<int> extensions;
    } hello;
    TlsServerOptions options;
    options.on_client_hello = [&hello](SSL* ssl) {
        const unsigned char* ciphers = nullptr;
        const std::size_t length = SSL_client_hello_get0_ciphers(ssl, &ciphers);
        hello.ciphers = pairs({ciphers, ciphers + length}, 0);
        // Groups and schemes start with a two-byte length and versions with a single byte, hence
        // the different offsets; the cipher list above comes without one.
        hello.groups = pairs(hello_extension(ssl, 10), 2);
        hello.schemes = pairs(hello_extension(ssl, 13), 2);
        hello.versions = pairs(hello_extension(ssl, 43), 1);
        const auto shares = hello_extension(ssl, 51);
        // Entries vary in size: two bytes of group, two of key length, then the key. An x25519
        // share has 32 bytes, so from 2 the index moves to 38, the end of the extension, and the
        // loop stops after one entry.
        for (std::size_t i = 2; i + 4 <= shares.size();
             i += 4 + (std::size_t(shares[i + 2]) << 8 | shares[i + 3]))
            hello.key_shares.push_back(unsigned(shares[i]) << 8 | shares[i + 1]);
        int* present = nullptr;
        std::size_t count = 0;
        // Unlike the pointers above, this array is allocated for the caller, who must free it.
        if (SSL_client_hello_get1_extensions_present(ssl, &present, &count) == 1) {
            hello.extensions.assign(present, present + count);
            OPENSSL_free(present);
        }
    };
    TlsTestServer server(test_certs().ecdsa, options);
    auto task = [](ServerAddress address) -> asio::awaitable<bool> {
        std::optional<std::string> no_pin;
        auto connected = co_await connect_upstream(address, std::move(no_pin));
        co_return connected.has_value();
    };
    // Dialled by name, because an address literal sends no server_name and the check for it below
    // would fail.
    ASSERT_TRUE(test::run_await(runtime, task({"localhost", server.port()})));

    // Whole vectors are compared: the order is the client's preference and belongs to the table,
    // and an extra entry fails the test just like a missing one.
    EXPECT_EQ(hello.ciphers,
              (std::vector<unsigned>{
                  0x1302, 0x1301, 0x1303,  // TLS 1.3: AES-256-GCM, AES-128-GCM, ChaCha20
                  0xC02C, 0xC02B, 0xCCA9,  // ECDHE-ECDSA: the same three
                  0xC030, 0xC02F, 0xCCA8,  // ECDHE-RSA: the same three
              }));
    EXPECT_EQ(hello.groups,
              (std::vector<unsigned>{0x001D, 0x0017, 0x0018}));  // x25519, P-256, P-384
    EXPECT_EQ(hello.schemes, (std::vector<unsigned>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804,
                                                    0x0601, 0x0501, 0x0401}));
    // TLS 1.3 first, then 1.2, and nothing older.
    EXPECT_EQ(hello.versions, (std::vector<unsigned>{0x0304, 0x0303}));
    EXPECT_EQ(hello.key_shares, std::vector<unsigned>{0x001D});  // one share: the first group
    const auto offers = [&hello](int type) {
        return std::find(hello.extensions.begin(), hello.extensions.end(), type) !=
               hello.extensions.end();
    };
    EXPECT_TRUE(offers(0));    // server_name
    EXPECT_FALSE(offers(16));  // application_layer_protocol_negotiation
    EXPECT_FALSE(offers(35));  // session_ticket
    EXPECT_FALSE(offers(41));  // pre_shared_key
    EXPECT_FALSE(offers(42));  // early_data
}

TEST_F(TlsStreamTest, EndOfStream) {
    struct Case {
        bool close_notify;
        error_code expected;
    };
    // The same three bytes, then two ways to end: with close_notify it is a regular eof, while a
    // connection that just closes is reported as truncated. Only the first tells a reader that
    // nothing was cut off.
    for (const Case& c : {Case{true, asio::error::eof}, Case{false, stream_truncated()}}) {
        TlsServerOptions options;
        options.after_handshake = [close_notify = c.close_notify](SSL* ssl) {
            std::size_t written = 0;
            SSL_write_ex(ssl, "bye", 3, &written);
            if (close_notify) SSL_shutdown(ssl);
        };
        TlsTestServer server(test_certs().ecdsa, options);
        auto ends = with_stream(runtime, server.address(),
                                [](TlsStream& stream) -> asio::awaitable<std::vector<error_code>> {
                                    std::vector<error_code> codes;
                                    char buffer[16];
                                    std::string data;
                                    // Five reads are enough in the worst case: "bye" arriving byte
                                    // by byte takes three, and the end is asked for twice.
                                    for (int i = 0; i < 5; ++i) {
                                        auto [ec, n] = co_await stream.async_read_some(
                                            asio::buffer(buffer), use_tuple);
                                        data.append(buffer, n);
                                        if (ec) codes.push_back(ec);
                                        if (codes.size() == 2) break;
                                    }
                                    // Wrong data empties the list, so the comparison after the run
                                    // fails for that reason too.
                                    if (data != "bye") codes.clear();
                                    co_return codes;
                                });
        // The end is reported again on the next read, not turned into something else.
        EXPECT_EQ(ends, (std::vector<error_code>{c.expected, c.expected})) << c.close_notify;
    }
}

// A connection counts as quiet only when what the server sent since the handshake ends at a
// record's end; whatever has begun to arrive before the first write is known as such after it.
TEST_F(TlsStreamTest, QuietOnlyAtARecordsEnd) {
    enum class Sent { nothing, part, whole };
    struct Case {
        std::string name;
        bool alert;  // close_notify rather than data
        Sent sent;
        std::size_t part;  // bytes of the record sent, for Sent::part; half when 0
        bool quiet;
    };
    // Only the connection on which nothing was sent is quiet. Three bytes don't even fill the
    // five-byte record header, nine are the header and four bytes of the body, and a complete
    // record counts as well, whether data or alert.
    const std::vector<Case> cases = {
        {"nothing", false, Sent::nothing, 0, true},
        {"3 bytes of a record", false, Sent::part, 3, false},
        {"9 bytes of a record", false, Sent::part, 9, false},
        {"a whole record", false, Sent::whole, 0, false},
        {"half a close_notify", true, Sent::part, 0, false},
        {"a whole close_notify", true, Sent::whole, 0, false},
    };
    for (const Case& c : cases) {
        std::atomic<bool> sent{false};
        TlsServerOptions options;
        options.after_handshake = [&](SSL* ssl) {
            if (c.sent != Sent::nothing) {
                // The record is built by the real session, so its encryption is valid, but it is
                // held back as bytes; that allows it to be cut at a chosen place before it is sent
                // over the raw socket.
                std::string record = test::framed(ssl, [&] {
                    std::size_t written = 0;
                    if (c.alert)
                        SSL_shutdown(ssl);
                    else
                        SSL_write_ex(ssl, "HTTP/1.1 408 Request Timeout\r\n\r\n", 32, &written);
                });
                if (c.sent == Sent::part) record.resize(c.part ? c.part : record.size() / 2);
                ::send(SSL_get_fd(ssl), record.data(), record.size(), MSG_NOSIGNAL);
            }
            // Set only after the send, so the client doesn't look before the bytes have left.
            sent = true;
            char buffer[16];
            std::size_t n = 0;
            // Holds the connection open until the client writes; a close would itself be something
            // to notice and spoil the "nothing" case.
            SSL_read_ex(ssl, buffer, sizeof buffer, &n);
        };
        TlsTestServer server(test_certs().ecdsa, options);
        const auto seen =
            with_stream(runtime, server.address(),
                        [&](TlsStream& stream) -> asio::awaitable<std::pair<bool, bool>> {
                            // Polls with a timer instead of blocking, so the loop stays free to
                            // run the stream's work.
                            while (!sent) {
                                asio::steady_timer pause(stream.get_executor(), 5ms);
                                co_await pause.async_wait(use_tuple);
                            }
                            // The flag says that the bytes were sent, not that they have arrived;
                            // the extra 100 ms covers that gap.
                            asio::steady_timer arrive(stream.get_executor(), 100ms);
                            co_await arrive.async_wait(use_tuple);
                            // Asked before the write, as the second answer is about what had come
                            // in by then. The two must be opposites in every row.
                            const bool quiet = stream.quiet();
                            co_await asio::async_write(stream, asio::buffer("x", 1), use_tuple);
                            co_return std::pair{quiet, stream.heard_before_writing()};
                        });
        EXPECT_EQ(seen.first, c.quiet) << c.name;
        EXPECT_EQ(seen.second, !c.quiet) << c.name << ": heard before writing";
    }
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyWithoutWaiting) {
    std::atomic<int> server_saw{-1};
    TlsServerOptions options;
    // The server never answers with its own close_notify.
    options.after_handshake = [&server_saw](SSL* ssl) {
        char buffer[16];
        std::size_t n = 0;
        // The single read returns no data: the close_notify ends it, and the error code tells this
        // orderly end from a connection that merely dropped.
        const int ret = SSL_read_ex(ssl, buffer, sizeof buffer, &n);
        server_saw = SSL_get_error(ssl, ret);
    };
    TlsTestServer server(test_certs().ecdsa, options);
    auto ec = with_stream(runtime, server.address(),
                          [](TlsStream& stream) -> asio::awaitable<error_code> {
                              auto [ec] = co_await stream.async_shutdown(use_tuple);
                              co_return ec;
                          });
    EXPECT_FALSE(ec) << ec.message();
    // The client's success alone would not show that the alert was delivered. Once the connection
    // has closed, the callback has stored what it saw.
    ASSERT_TRUE(server.wait_closed(1, 5s));
    EXPECT_EQ(server_saw.load(), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsStreamTest, CancelAndClose) {
    TlsTestServer server(test_certs().ecdsa);  // reads until we are gone, never writes
    auto codes = with_stream(
        runtime, server.address(),
        [](TlsStream& stream) -> asio::awaitable<std::vector<error_code>> {
            std::vector<error_code> codes;
            char buffer[16];
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            // The server never writes, so the read can't finish and the 50 ms timer wins; the read
            // is then cancelled and has ended before the next step.
            auto raced = co_await (stream.async_read_some(asio::buffer(buffer), use_tuple) ||
                                   timer.async_wait(use_tuple));
            // This code is the test's own marker for the timer having won, not one that the stream
            // returned; fault would mean that the read ended first.
            codes.push_back(raced.index() == 1 ? asio::error::operation_aborted
                                               : error_code(asio::error::fault));
            // Closing doesn't destroy the stream. Later reads and writes must still complete, with
            // bad_descriptor, instead of hanging or touching a closed socket.
            stream.close();
            auto [read_ec, read_n] =
                co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
            codes.push_back(read_ec);
            auto [write_ec, write_n] =
                co_await stream.async_write_some(asio::buffer("x", 1), use_tuple);
            codes.push_back(write_ec);
            co_return codes;
        });
    EXPECT_EQ(codes,
              (std::vector<error_code>{asio::error::operation_aborted, asio::error::bad_descriptor,
                                       asio::error::bad_descriptor}));
    EXPECT_TRUE(server.wait_closed(1, 5s));
    EXPECT_EQ(server.bytes_received(), 0u);
}

TEST_F(TlsStreamTest, MismatchKeepsTheRefusedFingerprint) {
    TlsTestServer server(test_certs().ecdsa);
    // The config holds its verifier by pointer. The copy given to the coroutine therefore shares
    // it with this one, and what the handshake recorded can be read here after the stream is gone.
    const ClientConfig config = client_config(std::string_view(test_certs().other.fingerprint));
    auto task = [](ServerAddress address, ClientConfig config) -> asio::awaitable<error_code> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address.host), address.port);
        co_await socket.async_connect(endpoint, asio::use_awaitable);
        // Drives the stream without connect_upstream, so the plain error code of the handshake is
        // seen before it is turned into a ConnectError.
        TlsStream stream(std::move(socket), config, "");
        auto [ec] = co_await stream.async_handshake(use_tuple);
        co_return ec;
    };
    const error_code ec = test::run_await(runtime, task(server.address(), config));
    EXPECT_EQ(ec, make_error_code(TlsErrc::cert_mismatch));
    // The handshake failed, yet the fingerprint is there: it is recorded before the pin is
    // compared, which is what allows an error to name the new certificate.
    EXPECT_EQ(config.verifier->seen.get(), test_certs().ecdsa.fingerprint);
    // Each attempt has its own verifier, over one shared context.
    const ClientConfig next = client_config(std::nullopt);
    // Shared verifiers would let one attempt overwrite what another had seen. The context has
    // nothing that depends on the pin here, so both configs can point to the same one.
    EXPECT_NE(next.verifier, config.verifier);
    EXPECT_EQ(next.context, config.context);
    EXPECT_FALSE(next.verifier->seen.get());
}

}  // namespace
}  // namespace qor::relay
