/*
 * Gives the relay's tests both ends of a connection and the means to start a relay between them.
 * On the near side a blocking socket client gathers bytes in one buffer, from which whole answers,
 * heads or exact lengths are cut, so what arrives beyond one read is kept for the next. On the far
 * side stand a shared nginx, a plain echo server it proxies tunnels to, and TLS servers scripted
 * by a callback. The fixture's start functions join the two and turn a failed start into an
 * exception. Counts of descriptors, processor time and memory cover the whole process, test
 * threads and servers included.
 */
#include "tests/relay/relay_fixture.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/beast/http/parser.hpp>

namespace qor::relay::testing {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// True also when the peer has hung up or the socket has an error, since poll reports those as
// events too: the recv that follows tells which. False on a timeout or when poll itself fails.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, thrown below; the
        // default SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

Client::Client(std::uint16_t port) : fd_(test::connect_to(port)) {
    if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so a second call does nothing and cannot close a number the
    // system has since given to another socket.
    fd_ = -1;
}

// Waits for one read and appends it to pending_. False means the stream ended or recv failed;
// silence for the whole timeout throws instead, so callers can tell a closed connection from a
// stuck one.
bool Client::fill(std::chrono::milliseconds timeout) {
    if (!wait_readable(fd_, timeout)) throw std::runtime_error("timed out waiting for the relay");
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

http::response<http::string_body> Client::response(bool head_request) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    // An answer to HEAD may announce a length but carries no body; without this the parser would
    // wait for bytes that never come.
    if (head_request) parser.skip(true);
    for (;;) {
        boost::system::error_code ec;
        if (!pending_.empty()) {
            const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            pending_.erase(0, used);
            if (parser.is_done()) return parser.release();
            if (ec && ec != http::error::need_more)
                throw std::runtime_error("bad response: " + ec.message());
            // The parser can stop after the head while the body already lies in pending_. Parsing
            // again before reading keeps the loop from waiting for bytes that have already come.
            if (used > 0) continue;
        }
        if (!fill()) {
            // A body with neither a length nor chunks ends with the connection, so the end of the
            // stream may be what completes the answer.
            parser.put_eof(ec);
            if (parser.is_done()) return parser.release();
            throw std::runtime_error("connection closed before a whole response");
        }
    }
}

// Cuts the head off, blank line included, and leaves what follows in pending_, where read_exact
// and read_to_end find the first bytes of a tunnel or body.
std::string Client::raw_head() {
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        if (!fill()) throw std::runtime_error("connection closed before a whole head");
    }
}

// The timeout bounds each wait for more bytes, not the whole read: a stream that keeps trickling
// may take longer in all.
std::string Client::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    while (pending_.size() < n)
        if (!fill(timeout))
            throw std::runtime_error("connection closed after " + std::to_string(pending_.size()));
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

bool Client::closed_within(std::chrono::milliseconds timeout) {
    return end_within(timeout) != End::open;
}

// Reads and drops whatever still arrives until the connection ends, so nothing sent meanwhile can
// be checked afterwards. Only ECONNRESET counts as a reset; other read errors count as fin.
// Waiting in slices of 100 ms, it may pass the deadline by about one slice.
Client::End Client::end_within(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (!wait_readable(fd_, 100ms)) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return End::fin;
        if (n < 0) return errno == ECONNRESET ? End::reset : End::fin;
    }
    return End::open;
}

std::pair<std::string, Client::End> Client::read_to_end(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Bytes that came along with an earlier head are the start of the stream, so they go first.
    std::string out = std::move(pending_);
    pending_.clear();
    while (std::chrono::steady_clock::now() < end) {
        if (!wait_readable(fd_, 100ms)) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return {std::move(out), End::fin};
        if (n < 0) return {std::move(out), errno == ECONNRESET ? End::reset : End::fin};
        out.append(buf, static_cast<std::size_t>(n));
    }
    return {std::move(out), End::open};
}

// `extra` holds whole header lines, each with its own CRLF; the last CRLF here is the blank line
// that ends the head. With no extra, the Host line is followed directly by that blank line.
std::string get(std::string_view path, std::string_view host, std::string_view extra) {
    return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\n" + std::string(extra) + "\r\n";
}

std::string upgrade_request(std::string_view path, std::string_view host) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

void expect_echo(Client& client, const std::string& message) {
    // Sending and reading must overlap: with a large message the echo fills the buffers on the way
    // back, the echoing side stops reading, and a send on this thread would never finish.
    std::thread writer([&] { client.send(message); });
    const std::string back = client.read_exact(message.size());
    writer.join();
    EXPECT_TRUE(back == message) << "echo of " << message.size() << " bytes differs";
}

// The count includes the descriptor the directory listing itself holds open. It is there on each
// call, so differences between two counts are right.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Polls because sockets are closed on other threads, some time after the test lets go of them.
bool fds_back_to(std::size_t baseline) {
    return test::wait_until([&] { return open_fds() <= baseline; }, 3s);
}

std::chrono::microseconds process_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

long vm_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

Backend::Backend() {
    acceptor_ = std::thread([this] { accept_loop(); });
}

Backend::~Backend() {
    // Set before the shutdown wakes accept, so that the loop takes the failure as its end and not
    // as an error to retry. Once the acceptor is joined no connection can be added, and the list
    // of threads can be walked without the lock.
    stopping_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    acceptor_.join();
    {
        // Held only while waking the connections: each thread takes the same lock in serve before
        // it ends, so joining under it would deadlock.
        std::lock_guard lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
}

void Backend::accept_loop() {
    for (;;) {
        const int fd = listener_.accept();
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        ++accepted_;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}
void Backend::serve(int fd) {
    talk(fd);
    // Removing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and reused.
    std::lock_guard lock(mutex_);
    std::erase(fds_, fd);
    ::close(fd);
}
void Backend::talk(int fd) {
    std::string in;
    char buf[65536];
    while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
    }
    // Bytes sent right behind the head already belong to the tunnel and are echoed first, in
    // order.
    const std::string rest = in.substr(in.find("\r\n\r\n") + 4);
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    if (in.rfind("GET /ws/close ", 0) == 0) {
        send_all(fd, head);
        send_all(fd, "bye");
        return;
    }
    send_all(fd, head);
    if (!rest.empty()) send_all(fd, rest);
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Counts orderly ends only; a reset gives a negative result and just leaves the loop.
        if (n == 0) ++eofs_;
        if (n <= 0) break;
        try {
            send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
        } catch (const std::exception&) {
            break;
        }
    }
    ::shutdown(fd, SHUT_WR);
}

// Runs after_head once a whole head has been read. The string it gets may also hold the first
// bytes of the body, which the callback must count itself; if the connection ends earlier, it is
// not called.
test::TlsServerOptions http_server(std::function<void(SSL*, const std::string&)> after_head) {
    test::TlsServerOptions options;
    options.after_handshake = [after_head](SSL* ssl) {
        std::string in;
        char buf[16384];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        after_head(ssl, in);
    };
    return options;
}

bool ssl_write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void reset_connection(SSL* ssl) {
    // Lingering for zero seconds makes the later close send a reset and drop unsent data. Nothing
    // is closed here.
    const linger abort_close{1, 0};
    ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

std::unique_ptr<SharedUpstreams> RelayTest::upstreams_;

// The inner block closes the file, and so flushes it, before nginx can serve it. nginx comes last
// because its configuration names both that file and the backend's port.
SharedUpstreams::SharedUpstreams() {
    {
        std::ofstream big(files.path() / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'b');
        for (std::size_t i = 0; i < BIG_SIZE / block.size(); ++i) big << block;
    }
    const std::string backend_url = "http://127.0.0.1:" + std::to_string(backend.port());
    const std::string body =
        "location = /hello { return 200 \"hello\"; }\n"
        "location = /echo { return 200 \"$request_method $request_uri|$http_host|$http_origin|"
        "$http_referer|$http_cookie|$http_x_test\"; }\n"
        "location = /headers {\n"
        "  add_header Set-Cookie \"__Host-qor_session=abc; Path=/; Secure; HttpOnly; "
        "SameSite=Lax\" always;\n"
        "  add_header Set-Cookie \"other=1; Path=/; Secure\" always;\n"
        "  add_header Strict-Transport-Security \"max-age=63072000\" always;\n"
        "  add_header Content-Security-Policy \"default-src 'self'; connect-src 'self'\" always;\n"
        "  add_header Content-Security-Policy \"img-src 'self'\" always;\n"
        "  add_header Content-Security-Policy-Report-Only \"connect-src 'self'\" always;\n"
        "  return 200 \"ok\";\n"
        "}\n"
        "location = /redirect { return 302 https://qor.example:8443/login?next=%2F; }\n"
        "location = /big { alias " +
        (files.path() / "big.bin").string() +
        "; }\n"
        "location = /ws-refused { return 403 \"refused\"; }\n"
        "location /ws/ {\n"
        "  proxy_pass " +
        backend_url +
        ";\n"
        "  proxy_http_version 1.1;\n"
        "  proxy_set_header Upgrade $http_upgrade;\n"
        "  proxy_set_header Connection \"upgrade\";\n"
        "  proxy_buffering off;\n"
        "}\n"
        "location / { return 200 \"upstream $request_uri\"; }\n";
    nginx = std::make_unique<test::NginxServer>(test::test_certs().ecdsa, body);
}

RelayHandle RelayTest::start(ServerAddress target, std::string pin, std::uint16_t port,
                             ConnectTimeouts timeouts, RelayLimits limits, WarmPolicy warm,
                             Liveness liveness) {
    // On every loop of the runtime, as the application runs it: connections take turns.
    RelayCallbacks callbacks{[this] { ++cert_calls_; }, [this] { ++server_back_calls_; },
                             [this] { return pages_open_.load(); }};
    auto relay = start_relay(runtime_.executors(), std::move(target), std::move(pin), port,
                             std::move(callbacks), {timeouts, limits, warm, liveness}, admission_);
    if (!relay) throw std::runtime_error(relay.error());
    return std::move(relay).value();
}

// With a single executor the listener and all connections share one loop, so a transfer that hogs
// it delays everything else. No callbacks are passed, so the fixture's counters stay untouched.
RelayHandle RelayTest::start_on_one_loop(ServerAddress target, std::string pin, WarmPolicy warm) {
    RelayTuning tuning;
    tuning.warm = warm;
    auto relay = start_relay(runtime_.executor(), std::move(target), std::move(pin), 0, {}, tuning,
                             admission_);
    if (!relay) throw std::runtime_error(relay.error());
    return std::move(relay).value();
}

RelayHandle RelayTest::start_nginx() {
    return start(nginx().address(), test::test_certs().ecdsa.fingerprint);
}

}  // namespace qor::relay::testing
