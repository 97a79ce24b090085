#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "relay/tls/asio_wording.hpp"
#include "tls_upstream.hpp"

namespace qor::soak {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

using qor::relay::use_tuple;

// P-256 key and a self-signed certificate for "localhost"; returns its display fingerprint.
std::string make_identity(SSL_CTX* ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) throw std::runtime_error("soak upstream: key");
    // X.509 version numbers start at zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject and the key signs its own certificate, which makes it self-signed.
    // Signing has to follow every field change, because the signature covers them all.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // X509_sign returns the signature size, hence the comparison with 0. The SSL_CTX takes its own
    // references to certificate and key, so the two frees at the end leave it intact.
    if (X509_sign(cert, key, EVP_sha256()) == 0 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1)
        throw std::runtime_error("soak upstream: certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string fingerprint;
    // Each byte gives two hex digits with a colon between bytes: 0x0A, 0xFF becomes "0A:FF", and
    // the 32 bytes of SHA-256 make 95 characters.
    for (unsigned i = 0; i < length; ++i) {
        if (i) fingerprint += ':';
        fingerprint += HEX[digest[i] >> 4];
        fingerprint += HEX[digest[i] & 0xF];
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return fingerprint;
}

// Only a view is passed, so the caller must keep the bytes alive until the co_await ends. Errors
// come back as false rather than as an exception.
asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
    co_return !ec;
}

// Reads until the relay closes its side: the end of every connection that is not reset.
asio::awaitable<void> drain(Stream& stream) {
    std::vector<char> buf(16384);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<void> echo(Stream& stream, boost::beast::flat_buffer& already) {
    // The Sec-WebSocket-Accept value is a constant, the same whatever key the request carries.
    static constexpr std::string_view head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    if (!co_await send(stream, head)) co_return;
    // Reading the request head may have pulled in bytes that follow it. They go out first,
    // otherwise the echo would lose the start of the stream.
    if (already.size() != 0) {
        const std::string first(static_cast<const char*>(already.data().data()), already.size());
        if (!co_await send(stream, first)) co_return;
    }
    std::vector<char> buf(16384);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
        // The write must finish before the next read reuses buf. It also means that a peer that
        // stops reading stops this side from reading too.
        auto [wec, written] =
            co_await asio::async_write(stream, asio::buffer(buf.data(), n), use_tuple);
        if (wec) co_return;
    }
}

asio::awaitable<void> download(Stream& stream) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(DOWNLOAD_SIZE) + "\r\n\r\n";
    if (!co_await send(stream, head)) co_return;
    const std::string chunk(64 * 1024, 'd');
    // Whole chunks only, so the body matches the announced length as long as DOWNLOAD_SIZE is a
    // multiple of 64 KiB; 8 MiB makes 128 writes.
    for (std::size_t sent = 0; sent < DOWNLOAD_SIZE; sent += chunk.size())
        if (!co_await send(stream, chunk)) co_return;
    co_await drain(stream);
}

asio::awaitable<void> reset_mid_body(Stream& stream) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(RESET_ANNOUNCED) + "\r\n\r\n";
    const std::string part(RESET_SENT, 'r');
    if (co_await send(stream, head)) co_await send(stream, part);
    auto& socket = stream.next_layer();
    boost::system::error_code ec;
    // Linger with a zero timeout makes close drop unsent data and send a TCP reset instead of an
    // orderly end. Closing the inner socket directly also skips the TLS shutdown, so the peer sees
    // the body cut short.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// The answer to a request whose body has been read.
asio::awaitable<void> answer(Stream& stream, const std::string& target) {
    if (target == "/download") {
        co_await download(stream);
    } else if (target == "/reset") {
        co_await reset_mid_body(stream);
    } else if (target == "/upload") {
        if (co_await send(stream, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
            co_await drain(stream);
    } else {
        const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(PAGE_SIZE) + "\r\n\r\n" +
                                 std::string(PAGE_SIZE, 'p');
        if (co_await send(stream, page)) co_await drain(stream);
    }
}

// The stream lives in this coroutine's frame, so the helpers can take it by reference as long as
// they are awaited here. Returning from any point destroys it and closes the socket.
asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& tls) {
    Stream stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (hec) co_return;

    boost::beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    // Beast's default limit for request bodies would fail large uploads.
    parser.body_limit(boost::none);
    auto [rec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)head_bytes;
    if (rec) co_return;
    const std::string target(parser.get().target());
    const bool upgrade = parser.get().find(http::field::upgrade) != parser.get().end();

    if (target == "/ws" && upgrade) {
        co_await echo(stream, buffer);
        co_return;
    }
    // Every body is read and dropped, so that uploads cross the relay whole.
    std::vector<char> body(64 * 1024);
    while (!parser.is_done()) {
        // buffer_body writes into memory supplied by the caller and updates pointer and size as it
        // goes, so both are set again before each read. A full buffer is reported as need_buffer,
        // which means "carry on" and not a failure.
        parser.get().body().data = body.data();
        parser.get().body().size = body.size();
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec && ec != http::error::need_buffer) co_return;
    }

    co_await answer(stream, target);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& tls,
                                  std::atomic<int>& open) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // A closed acceptor ends the loop; another accept error concerns one connection attempt,
        // so the loop goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) continue;
        socket.set_option(tcp::no_delay(true), ec);
        // Counted before the coroutine starts; the completion handler takes it off again whether
        // serve returns or throws.
        ++open;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls),
                       [&open](std::exception_ptr) { --open; });
    }
}

}  // namespace

TlsUpstream::TlsUpstream()
    : context_(1), tls_(asio::ssl::context::tls_server), acceptor_(context_) {
    fingerprint_ = make_identity(tls_.native_handle());
    // Port 0 lets the system choose a free port, which is read back once the socket is bound.
    const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen(4096);
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, so run() finds work and does not return at once.
    asio::co_spawn(context_, accept_loop(acceptor_, tls_, open_), qor::relay::spawned_end);
    thread_ = std::thread([this] { context_.run(); });
}

TlsUpstream::~TlsUpstream() {
    asio::post(context_, [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
    });
    // Stopping makes run() return without waiting for unfinished connections. The join must come
    // before the members are destroyed, since the thread uses them.
    context_.stop();
    thread_.join();
}

}  // namespace qor::soak
