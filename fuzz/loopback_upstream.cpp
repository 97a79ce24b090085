/*
 * Serves canned HTTP answers over TLS on a loopback port that the kernel picks. The constructor
 * finishes the TLS context, its certificate and the listening socket before it starts the accept
 * thread, so later threads find them ready. That thread passes each accepted descriptor to a
 * thread of its own, which reads one request head, picks an answer from it and closes the
 * descriptor. The threads are detached and use the object's context and listener, so the object
 * has to outlive them.
 */
#include "fuzz/loopback_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qor::fuzz {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("loopback upstream: ") + what);
}

// P-256 key and a self-signed certificate for "localhost", valid for a day.
void make_identity(SSL_CTX* ctx, std::string& fingerprint) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts an hour in the past, so a small clock difference does not make the certificate not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. Every field has to be set before X509_sign,
    // whose signature covers them.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("sign");
    // The context takes its own references to both, which is why they can be freed at the end.
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        fail("identity");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Appends to the string, so it must arrive empty. Bytes 0x0A 0xFF become "0A:FF"; a 32-byte
    // digest gives 95 characters.
    for (unsigned i = 0; i < length; ++i) {
        if (i) fingerprint += ':';
        fingerprint += HEX[digest[i] >> 4];
        fingerprint += HEX[digest[i] & 0xF];
    }
    X509_free(cert);
    EVP_PKEY_free(key);
}

// True once everything is written. Empty input succeeds without calling SSL_write, which the echo
// relies on when nothing follows the head.
bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The request line's target.
std::string_view target_of(std::string_view head) {
    // For "GET /big HTTP/1.1" the space is at 3 and the end at 8, giving the four characters
    // "/big". Without a space the target is empty and gets the plain answer. The view points into
    // the head.
    const auto sp = head.find(' ');
    if (sp == std::string_view::npos) return {};
    const auto end = head.find_first_of(" \r\n", sp + 1);
    return head.substr(sp + 1,
                       end == std::string_view::npos ? std::string_view::npos : end - sp - 1);
}

constexpr std::string_view PLAIN_ANSWER =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Strict-Transport-Security: max-age=63072000\r\n"
    "Set-Cookie: __Host-qor_session=abc; Path=/; Secure; HttpOnly; SameSite=Lax\r\n"
    "Set-Cookie: lang=fr; Secure\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'\r\n"
    "Content-Security-Policy: img-src *\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "hello";

// Two chunks, of 5 and 6 bytes, make "hello world"; the first carries a chunk extension. Each size
// must match its text.
constexpr std::string_view CHUNKED_ANSWER =
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Trailer: X-Done\r\n"
    "\r\n"
    "5;ext=1\r\nhello\r\n"
    "6\r\n world\r\n"
    "0\r\nX-Done: yes\r\n\r\n";

constexpr std::string_view UPGRADE_ANSWER =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

void serve(SSL_CTX* ctx, int fd) {
    // Bounds each blocking read or write to two seconds, so a silent client cannot hold its thread
    // forever.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Whether the connection ends with a TLS close_notify.
    bool orderly = true;
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[16384];
        std::size_t end = std::string::npos;
        while (end == std::string::npos && head.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
            // Searches the whole head again, so a blank line split between two reads is still
            // found.
            end = head.find("\r\n\r\n");
        }
        if (end != std::string::npos) {
            const std::string_view target = target_of(head);
            // Keeps the last field's line end and drops the rest. Only this copy is lowercased;
            // the target keeps its case.
            const std::string fields = lower(std::string_view(head).substr(0, end + 2));
            // The leading line break ties the match to the start of a field, so "X-Upgrade:" does
            // not count. This test precedes the paths: "/close" with an Upgrade field gets the
            // 101.
            if (fields.find("\r\nupgrade:") != std::string::npos) {
                // Echo, starting with whatever came after the head.
                if (write_all(ssl, UPGRADE_ANSWER) &&
                    write_all(ssl, std::string_view(head).substr(end + 4))) {
                    for (;;) {
                        const int n = SSL_read(ssl, buf, sizeof buf);
                        if (n <= 0 ||
                            !write_all(ssl, std::string_view(buf, static_cast<std::size_t>(n))))
                            break;
                    }
                }
            } else if (target.starts_with("/close")) {
                orderly = false;
            } else if (target.starts_with("/reset")) {
                // Lingering for zero seconds makes close() send a reset instead of a normal end.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                orderly = false;
            } else {
                bool sent;
                if (target.starts_with("/chunked")) {
                    sent = write_all(ssl, CHUNKED_ANSWER);
                } else if (target.starts_with("/big")) {
                    const std::string body(256 * 1024, 'b');
                    sent = write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n") &&
                           write_all(ssl, body);
                } else {
                    sent = write_all(ssl, PLAIN_ANSWER);
                }
                // Whatever body the relay still sends is read and dropped until it closes.
                while (sent && SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            }
        }
        if (orderly) SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace

LoopbackUpstream::LoopbackUpstream() {
    // OpenSSL writes with write(2): a client the relay has already dropped must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) fail("context");
    make_identity(ctx, fingerprint_);
    ctx_ = ctx;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which asks the kernel for a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("listen");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
}

void LoopbackUpstream::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failing accept, for example when descriptors run out, is retried after a pause
            // instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The descriptor is captured by value, and serve closes it.
        std::thread([ctx = static_cast<SSL_CTX*>(ctx_), fd] { serve(ctx, fd); }).detach();
    }
}

std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket was bound but never listened, so connecting to this port is refused while nobody
    // else takes it.
    return ntohs(addr.sin_port);
}

}  // namespace qor::fuzz
