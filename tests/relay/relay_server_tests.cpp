// The relay on loopback in front of real TLS servers: nginx for HTTP and WebSocket proxying, the
// in-process TLS server where a test needs exact control of the bytes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/descriptors.hpp"
#include "relay/relay_server.hpp"
#include "relay/runtime.hpp"
#include "tests/support/support.hpp"

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace qor::relay {
namespace {

// A wait that should succeed ends as soon as its event comes, so this limit costs time only when
// something hangs. It is generous so that a slow machine does not fail a test.
constexpr auto IO_TIMEOUT = 10s;

using test::connect_to;

// True means that the next recv will not block, not that data is there: poll also reports a
// hang-up or a socket error as an event. A timeout gives false, and so does a failure of poll
// itself.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a connection
// the peer has closed into an error, thrown here, where SIGPIPE would end the whole test process.
// Tests in which the relay may close early catch that exception.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A plain blocking client of the relay, with a time limit on every wait.
class Client {
public:
    // Throwing here skips the destructor, which loses nothing, since a failed connect leaves no
    // descriptor to close.
    explicit Client(std::uint16_t port) : fd_(connect_to(port)) {
        if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ~Client() { close(); }
    // The object owns its descriptor. A copy would close the same number twice, the second time
    // perhaps after another thread had been given it for a new socket.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    // May be called more than once: the -1 makes a later call, such as the destructor's, do
    // nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(std::string_view data) { send_all(fd_, data); }

    // Reads some bytes into the pending text; false on end of stream.
    bool fill(std::chrono::milliseconds timeout = IO_TIMEOUT) {
        // A silent relay throws, while an ended connection returns false below. The callers need
        // the difference: an end can complete a response, a timeout cannot.
        if (!wait_readable(fd_, timeout)) throw std::runtime_error("timed out waiting for the relay");
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A reset (a negative result) counts as the end of the stream just like an orderly close.
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Feeds the parser from the pending text first and reads the socket only when that is not
    // enough. Bytes after the message stay in the pending text, so several responses can be read
    // one after the other from a kept-alive connection.
    http::response<http::string_body> response(bool head_request = false) {
        http::response_parser<http::string_body> parser;
        // Beast's default limits on body and header size would make the client refuse large
        // responses, and a test would then fail because of its own client and not the relay.
        parser.body_limit(boost::none);
        parser.header_limit(1 << 20);
        // The answer to HEAD may carry a Content-Length for a body that is not sent. Without skip
        // the parser would wait for those bytes until the timeout.
        if (head_request) parser.skip(true);
        for (;;) {
            boost::system::error_code ec;
            if (!pending_.empty()) {
                const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
                pending_.erase(0, used);
                if (parser.is_done()) return parser.release();
                // need_more only says that the pending text ends inside the message, so it leads
                // to another read. Any other error means the bytes are not a valid response.
                if (ec && ec != http::error::need_more) throw std::runtime_error("bad response: " + ec.message());
                // The parser can stop after the header although body bytes are already pending. As
                // long as it consumes something it is given the rest before the socket is read,
                // because the peer may have nothing more to send.
                if (used > 0) continue;
            }
            if (!fill()) {
                // A response with neither a length nor chunks ends where the connection ends, and
                // put_eof completes it. For one cut short the parser does not become done, and the
                // exception follows.
                parser.put_eof(ec);
                if (parser.is_done()) return parser.release();
                throw std::runtime_error("connection closed before a whole response");
            }
        }
    }

    // The raw head of a response, up to the blank line.
    std::string raw_head() {
        // Looks for the blank line in all the pending text after each read, so a separator split
        // between two reads is still found. What follows the head, such as the first bytes of a
        // tunnel, stays pending for read_exact.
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

    // Each wait for more bytes is bounded by `timeout`.
    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = IO_TIMEOUT) {
        // Bytes that arrived together with an earlier head count first. The timeout starts again
        // with each read, so a slow but steady sender can take longer than it in total. Anything
        // beyond n stays pending.
        while (pending_.size() < n)
            if (!fill(timeout)) throw std::runtime_error("connection closed after " + std::to_string(pending_.size()));
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }

    // True when the relay ends the connection (whatever it still sends is discarded).
    bool closed_within(std::chrono::milliseconds timeout) {
        // Here the timeout bounds the whole wait, unlike in read_exact. Polling in slices of 100
        // ms lets the loop look at the deadline again, so it may overrun by about one slice. A
        // reset counts as closed too.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (!wait_readable(fd_, 100ms)) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }

private:
    int fd_;
    std::string pending_;
};

// Each field in extra must bring its own CRLF, because the last CRLF added here is the blank line
// that ends the head. With extra empty, the Host line is followed directly by that blank line.
std::string get(std::string_view path, std::string_view host, std::string_view extra = {}) {
    return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
           std::string(extra) + "\r\n";
}

std::size_t open_fds() {
    std::size_t n = 0;
    // The iterator holds a descriptor on the directory while it counts, and that one is counted
    // too. A baseline and a later count both include it, so comparing them stays correct.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Descriptors of sockets and tasks come back within a short while once everything has ended.
bool fds_back_to(std::size_t baseline) {
    // Sockets are closed on other threads, possibly a little after the test has seen the
    // connection end, hence the wait. Fewer descriptors than the baseline are accepted as well.
    return test::wait_until([&] { return open_fds() <= baseline; }, 3s);
}

// User and system time of the whole process, all threads together. The microsecond parts may add
// up to more than a second, which the duration carries over: 1 s 900000 µs of user time and 0 s
// 200000 µs of system time give 2.1 s.
std::chrono::microseconds process_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

long vm_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line reads like "VmRSS:   12345 kB". substr(6) drops the label, and stol skips the
    // blanks and stops before the unit. Without such a line the result is -1.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A plain HTTP server behind nginx: a raw WebSocket-like echo that answers 101 and then echoes
// bytes, and a WebSocket that the server closes at once.
class Backend {
public:
    Backend() {
        // Started in the body and not in the initializer list, because the mutex and the vectors
        // are declared after the thread: at this point all members that accept_loop uses have been
        // constructed.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Backend() {
        // Set before the listener is shut down, so that the accept which then fails is taken as
        // the end and not as an error to try again.
        stopping_ = true;
        ::shutdown(listener_.fd(), SHUT_RDWR);
        // Once the acceptor has ended, nobody adds to connections_ any more, so the loop below can
        // walk it without the lock.
        acceptor_.join();
        {
            // Wakes the connection threads that are blocked in recv. The lock must be released
            // before they are joined, because serve takes it on its way out and would otherwise
            // wait forever. The descriptors are only shut down here; serve closes them.
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_) t.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    int eofs() const { return eofs_.load(); }

private:
    void accept_loop() {
        for (;;) {
            const int fd = listener_.accept();
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            // serve removes entries from fds_ on its own thread, so adding needs the lock. The
            // descriptor is listed before its thread exists, so serve finds it when it comes to
            // erase it.
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        talk(fd);
        // The descriptor leaves the list and is closed under one lock. Otherwise the destructor
        // could shut down a number that was already closed and had been given to another socket of
        // this process.
        std::lock_guard lock(mutex_);
        std::erase(fds_, fd);
        ::close(fd);
    }
    void talk(int fd) {
        std::string in;
        char buf[65536];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        // The request head and the first tunnel bytes may arrive in one read. What lies beyond the
        // blank line belongs to the tunnel and is echoed after the 101.
        const std::string rest = in.substr(in.find("\r\n\r\n") + 4);
        const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        // The space after the path makes this an exact match on the request target. Returning lets
        // serve close the socket, which is the server ending the tunnel first. Other targets get
        // the echo.
        if (in.rfind("GET /ws/close ", 0) == 0) {
            send_all(fd, head);
            send_all(fd, "bye");
            return;
        }
        send_all(fd, head);
        if (!rest.empty()) send_all(fd, rest);
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Only an orderly end counts, not a reset, so a test can tell that a half-close
            // travelled all the way through the relay and nginx to this server.
            if (n == 0) ++eofs_;
            if (n <= 0) break;
            // A peer that is gone ends this echo. Letting the exception out of the thread would
            // terminate the process.
            try {
                send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
            } catch (const std::exception&) {
                break;
            }
        }
        ::shutdown(fd, SHUT_WR);
    }

    test::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> eofs_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
};

// 32 MiB is four times the memory growth that the download test allows, so a relay that held the
// whole body would be noticed.
constexpr std::size_t BIG_SIZE = 32u << 20;

// The backend, the file and nginx are static and serve the whole suite, while the runtime and the
// counters are new for each test. A test may therefore expect absolute values of the counters, but
// must compare the backend's count of ends with an earlier one.
class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The backend comes first because nginx's configuration needs its port.
        backend_ = new Backend();
        files_ = new test::TempDir();
        {
            // The enclosing block closes the stream, so the whole file is on disk before nginx is
            // asked for it. The loop writes 32 blocks of 1 MiB.
            std::ofstream big(files_->path() / "big.bin", std::ios::binary);
            std::string block(1 << 20, 'b');
            for (std::size_t i = 0; i < BIG_SIZE / block.size(); ++i) big << block;
        }
        const std::string backend = "http://127.0.0.1:" + std::to_string(backend_->port());
        // /echo returns what nginx received, with bars between the values, so that tests can check
        // what the relay changed. The last location answers anything else with its own target,
        // which shows that a request was forwarded. /ws/ sets Upgrade and Connection itself
        // because nginx does not pass these hop-by-hop fields on.
        const std::string body =
            "location = /hello { return 200 \"hello\"; }\n"
            "location = /echo { return 200 \"$request_method $request_uri|$http_host|$http_origin|"
            "$http_referer|$http_cookie|$http_x_test\"; }\n"
            "location = /headers {\n"
            "  add_header Set-Cookie \"__Host-qor_session=abc; Path=/; Secure; HttpOnly; SameSite=Lax\" always;\n"
            "  add_header Set-Cookie \"other=1; Path=/; Secure\" always;\n"
            "  add_header Strict-Transport-Security \"max-age=63072000\" always;\n"
            "  add_header Content-Security-Policy \"default-src 'self'; connect-src 'self'\" always;\n"
            "  add_header Content-Security-Policy \"img-src 'self'\" always;\n"
            "  add_header Content-Security-Policy-Report-Only \"connect-src 'self'\" always;\n"
            "  return 200 \"ok\";\n"
            "}\n"
            "location = /redirect { return 302 https://qor.example:8443/login?next=%2F; }\n"
            "location = /big { alias " + (files_->path() / "big.bin").string() + "; }\n"
            "location = /ws-refused { return 403 \"refused\"; }\n"
            "location /ws/ {\n"
            "  proxy_pass " + backend + ";\n"
            "  proxy_http_version 1.1;\n"
            "  proxy_set_header Upgrade $http_upgrade;\n"
            "  proxy_set_header Connection \"upgrade\";\n"
            "  proxy_buffering off;\n"
            "}\n"
            "location / { return 200 \"upstream $request_uri\"; }\n";
        nginx_ = new test::NginxServer(test::test_certs().ecdsa, body);
    }
    static void TearDownTestSuite() {
        // nginx goes first, while the backend it connects to and the file it serves still exist.
        delete nginx_;
        delete backend_;
        delete files_;
    }

    RelayHandle start(ServerAddress target, std::string pin, std::uint16_t port = 0, ConnectTimeouts timeouts = {}) {
        // On every loop of the runtime, as the application runs it: connections take turns.
        auto relay = start_relay(runtime_.executors(), std::move(target), std::move(pin), port,
                                 [this] { ++settings_calls_; }, timeouts, [this] { ++cert_calls_; });
        // A test cannot do anything without a relay, so the error becomes an exception, which
        // gtest reports as a failure with its text.
        if (!relay) throw std::runtime_error(relay.error());
        return std::move(relay).value();
    }
    // The pin is the fingerprint of the certificate nginx was given in SetUpTestSuite. Tests of a
    // mismatch call start with another one.
    RelayHandle start_nginx() { return start(nginx_->address(), test::test_certs().ecdsa.fingerprint); }

    static std::string authority(const RelayHandle& r) { return "127.0.0.1:" + std::to_string(r.port()); }

    static Backend* backend_;
    static test::TempDir* files_;
    static test::NginxServer* nginx_;
    Runtime runtime_{2};
    // Atomic because the relay's callbacks raise the counters while the test's own thread reads
    // them.
    std::atomic<int> settings_calls_{0};
    std::atomic<int> cert_calls_{0};
};

Backend* RelayTest::backend_ = nullptr;
test::TempDir* RelayTest::files_ = nullptr;
test::NginxServer* RelayTest::nginx_ = nullptr;

TEST_F(RelayTest, HostTable) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    const std::string port = std::to_string(relay.port());
    struct Case {
        std::string host_fields;
        unsigned status;
    };
    // Only the exact address and port pass: another name for loopback, a missing or wrong port, a
    // trailing dot or no Host at all is refused. With two Host fields the first decides, so the
    // same pair gives 200 in one order and 403 in the other.
    const std::vector<Case> cases = {
        {"Host: " + own + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: 127.0.0.1:1\r\n", 403},
        {"Host: [::1]:" + port + "\r\n", 403},
        {"Host: " + own + ".\r\n", 403},
        {"", 403},
        {"Host: " + own + "\r\nHost: evil\r\n", 200},
        {"Host: evil\r\nHost: " + own + "\r\n", 403},
    };
    // All cases share one connection, so each refusal must also leave it usable for the next
    // request.
    Client client(relay.port());
    for (const auto& c : cases) {
        client.send("GET /hello HTTP/1.1\r\n" + c.host_fields + "\r\n");
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.status) << c.host_fields;
        if (c.status == 403) {
            EXPECT_EQ(res.body(), "Hôte refusé par le relais Qor.");
            EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
            EXPECT_FALSE(res[http::field::date].empty());
        } else {
            EXPECT_EQ(res.body(), "hello");
        }
    }
    EXPECT_EQ(settings_calls_, 0);
}

TEST_F(RelayTest, SettingsPath) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    Client client(relay.port());
    // The query does not keep the path from matching, and the relay answers by itself: this text
    // comes from none of nginx's locations.
    client.send(get("/__qor_app/settings?x=1", own));
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "Retour aux réglages…");
    EXPECT_FALSE(res[http::field::date].empty());
    EXPECT_EQ(settings_calls_, 1);

    client.send("POST /__qor_app/settings HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(client.response().body(), "Retour aux réglages…");
    EXPECT_EQ(settings_calls_, 2);

    // The remaining requests use a second connection, so they do not depend on what becomes of the
    // first after a POST with a body.
    Client other(relay.port());
    // The match is exact in case and without a trailing slash. These two paths go to nginx, whose
    // last location sends them back.
    for (const std::string path : {"/__qor_app/settings/", "/__QOR_APP/settings"}) {
        other.send(get(path, own));
        EXPECT_EQ(other.response().body(), "upstream " + path);
    }
    // The Host check comes first.
    other.send(get("/__qor_app/settings", "localhost"));
    EXPECT_EQ(other.response().result_int(), 403u);
    // Still 2: neither the two similar paths nor the request with the wrong Host reached the
    // callback.
    EXPECT_EQ(settings_calls_, 2);
}

TEST_F(RelayTest, RequestHeadersAsTheServerSeesThem) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    Client client(relay.port());
    client.send(get("/echo?a=b", own,
                    "Origin: http://" + own + "\r\nReferer: http://" + own +
                        "/page\r\nCookie: lang=fr;qor_session=s1\r\nX-Test: kept\r\n"));
    const auto res = client.response();
    // What the server sees follows from its own address: Host becomes its authority and Origin its
    // https origin. The Referer arrives empty, the session cookie gets its __Host- prefix back,
    // the cookies are separated by a semicolon and a space, and X-Test passes unchanged.
    const std::string upstream_authority = "127.0.0.1:" + std::to_string(nginx_->port());
    EXPECT_EQ(res.body(), "GET /echo?a=b|" + upstream_authority + "|https://" + upstream_authority +
                              "||lang=fr; __Host-qor_session=s1|kept");
}

// Only the relay's own pages speak for the server's origin or send the window back to the
// settings; any other sender stays visible to the server and cannot move the window.
TEST_F(RelayTest, ForeignSendersAreNotDisguised) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    const std::string server_origin = "https://127.0.0.1:" + std::to_string(nginx_->port());
    struct Case {
        std::string fields;
        std::string origin_seen;  // by the server for /echo
        unsigned settings_status;
    };
    // A request with neither field is accepted for the settings, as is one the user started
    // himself (Sec-Fetch-Site: none). localhost with the relay's own port is still a foreign
    // origin, because the names differ.
    const std::vector<Case> cases = {
        {"", "", 200},
        {"Origin: http://" + own + "\r\nSec-Fetch-Site: same-origin\r\n", server_origin, 200},
        {"Sec-Fetch-Site: none\r\n", "", 200},
        {"Origin: null\r\n", "null", 403},
        {"Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n", "https://evil.example", 403},
        {"Origin: http://localhost:" + std::to_string(relay.port()) + "\r\n", "http://localhost:" + std::to_string(relay.port()), 403},
        {"Sec-Fetch-Site: cross-site\r\n", "", 403},
    };
    Client client(relay.port());
    int calls = 0;
    for (const auto& c : cases) {
        client.send(get("/echo", own, c.fields));
        // The echo is "method target|host|origin|referer|cookie|x-test".
        const std::string body = client.response().body();
        std::vector<std::string> echoed;
        // Splits at each bar and keeps empty fields, which matter here: "GET /echo|h||||" gives
        // six parts, the last four empty. When no bar is left, the rest of the text is the last
        // part and the loop ends.
        for (std::size_t start = 0, bar; (bar = body.find('|', start)) != std::string::npos || start <= body.size();
             start = bar + 1) {
            echoed.push_back(body.substr(start, bar - start));
            if (bar == std::string::npos) break;
        }
        // Must stop the test on a mismatch, because the next check reads the third part.
        ASSERT_EQ(echoed.size(), 6u) << body;
        EXPECT_EQ(echoed[2], c.origin_seen) << c.fields;
        client.send(get("/__qor_app/settings", own, c.fields));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.settings_status) << c.fields;
        if (c.settings_status == 200) ++calls;
        else EXPECT_EQ(res.body(), "Requête refusée par le relais Qor.");
    }
    // Only the accepted requests may have reached the callback. A refusal that still called it
    // would make the totals differ.
    EXPECT_EQ(settings_calls_, calls);
}

TEST_F(RelayTest, ResponseRewrites) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    Client client(relay.port());
    client.send(get("/headers", own));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.count(http::field::strict_transport_security), 0u);
    std::vector<std::string> cookies, csp;
    // Set-Cookie may occur several times, and indexing the response by name would return just the
    // first, so the range is walked.
    for (auto [it, end] = res.equal_range(http::field::set_cookie); it != end; ++it) cookies.emplace_back(it->value());
    for (auto [it, end] = res.equal_range("Content-Security-Policy"); it != end; ++it) csp.emplace_back(it->value());
    // The page is reached over plain http, where the __Host- prefix and the Secure attribute do
    // not fit, so both go. The other attributes and the order stay.
    EXPECT_EQ(cookies, (std::vector<std::string>{"qor_session=abc; Path=/; HttpOnly; SameSite=Lax", "other=1; Path=/"}));
    EXPECT_EQ(csp, (std::vector<std::string>{"default-src 'self'; connect-src 'self' ws://" + own}));
    EXPECT_EQ(res["Content-Security-Policy-Report-Only"], "connect-src 'self'");

    client.send(get("/redirect", own));
    const auto redirect = client.response();
    EXPECT_EQ(redirect.result_int(), 302u);
    // This address is not the one the relay was started with, so the redirect keeps its host, its
    // port and its encoded query.
    EXPECT_EQ(redirect[http::field::location], "https://qor.example:8443/login?next=%2F");
}

TEST_F(RelayTest, HeadLimitsAndMalformedHeads) {
    auto relay = start_nginx();
    const std::string own = authority(relay);
    // Makes n fields with different names. With Host on top, 99 of them give 100 fields and pass,
    // while 100 give 101 and are answered with 431.
    auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
        return out;
    };
    auto post = [&](const std::string& framing) { return "POST /echo HTTP/1.1\r\nHost: " + own + "\r\n" + framing + "\r\n"; };
    const std::string smuggled = get("/smuggled", own);
    {
        Client client(relay.port());
        client.send(get("/hello", own, fields(99)));  // 100 with Host
        EXPECT_EQ(client.response().result_int(), 200u);
    }
    struct Case {
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {get("/hello", own, fields(100)), 431},
        {get("/hello", own, "X-Big: " + std::string(417792, 'a') + "\r\n"), 431},
        {"GET /hello HTTP/1.1\r\nHost: " + own + "\r\nNo colon here\r\n\r\n", 400},
        {"GET /hello HTTP/9.9\r\nHost: " + own + "\r\n\r\n", 400},
        {"\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400},
        // Body framings that two parsers could read differently: what follows must never become
        // a request of its own.
        {post("Transfer-Encoding: gzip\r\n") + "abc" + smuggled, 400},
        {post("Transfer-Encoding: chunked, gzip\r\n") + "3\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
        {post("Transfer-Encoding: chunked, chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
        {"POST /echo HTTP/1.0\r\nHost: " + own + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled, 400},
        {post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + "0\r\n\r\n" + smuggled, 400},
        {post("Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd" + smuggled, 400},
        {post("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
        {post("Transfer-Encoding: chunked\r\n") + "3;\x01\r\nabc\r\n0\r\n\r\n" + smuggled, 400},
    };
    for (const auto& c : cases) {
        // Each case needs a new connection, because the relay is expected to close it after the
        // error: it can no longer tell where the next request would start.
        Client client(relay.port());
        try {
            client.send(c.request);
        } catch (const std::exception&) {
            // The relay may answer and close before the whole head is sent.
        }
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), c.status) << c.request.substr(0, 40);
        EXPECT_FALSE(res[http::field::date].empty());
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
    }
    // The relay still serves afterwards.
    Client client(relay.port());
    client.send(get("/hello", own));
    EXPECT_EQ(client.response().body(), "hello");
}

TEST_F(RelayTest, LargeDownloadKeepsMemoryFlat) {
    auto relay = start_nginx();
    Client client(relay.port());
    // A first request warms the allocator, the thread pools and OpenSSL up.
    client.send(get("/hello", authority(relay)));
    client.response();
    // Measured after the first request, so that one-time allocations do not count as growth.
    const long before = vm_rss_kib();
    client.send(get("/big", authority(relay)));
    // The head and then pieces of at most 1 MiB are read instead of a whole response. The client
    // lives in the same process, so a 32 MiB body kept here would count as memory of the relay.
    const std::string head = client.raw_head();
    EXPECT_NE(head.find("200 OK"), std::string::npos);
    std::size_t total = 0;
    while (total < BIG_SIZE) total += client.read_exact(std::min<std::size_t>(BIG_SIZE - total, 1 << 20)).size();
    EXPECT_EQ(total, BIG_SIZE);
    const long growth = vm_rss_kib() - before;
#if defined(__SANITIZE_ADDRESS__)
    (void)growth;  // the sanitizer's quarantine keeps freed buffers: no bound holds
#else
    EXPECT_LT(growth, 8 * 1024) << "KiB";
#endif
    client.send(get("/hello", authority(relay)));
    // The next request on the same connection works only if the download ended exactly at its
    // length.
    EXPECT_EQ(client.response().body(), "hello");
}

TEST_F(RelayTest, HeadRequestAndChunkedRequestBody) {
    auto relay = start_nginx();
    Client client(relay.port());
    client.send("HEAD /big HTTP/1.1\r\nHost: " + authority(relay) + "\r\n\r\n");
    // The size is announced but no body follows. Stray body bytes would be read as the start of
    // the next response and fail the POST below.
    const auto head = client.response(true);
    EXPECT_EQ(head.result_int(), 200u);
    EXPECT_EQ(head[http::field::content_length], std::to_string(BIG_SIZE));
    client.send("POST /echo HTTP/1.1\r\nHost: " + authority(relay) +
                "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    // The first 11 characters are the method, the target and the bar, which shows that the chunked
    // request reached nginx as a POST.
    EXPECT_EQ(client.response().body().substr(0, 11), "POST /echo|");
}

// The in-process TLS server reads the request head, then runs `after_head` with what it read.
test::TlsServerOptions http_server(std::function<void(SSL*, const std::string&)> after_head) {
    test::TlsServerOptions options;
    // The callback is captured by value because the options, and the server made from them,
    // outlive this call.
    options.after_handshake = [after_head](SSL* ssl) {
        std::string in;
        char buf[16384];
        // The text passed on may hold body bytes after the blank line, when both came in one read.
        // A client that leaves before the end of its head does not reach the callback.
        while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        after_head(ssl, in);
    };
    return options;
}

// Reports a lost peer by its result and not by an exception, since it is called from the server's
// callbacks, where a relay that hangs up is an expected outcome. Empty data counts as written.
bool ssl_write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A chunked body that breaks after its head went upstream: the webview is told, and the server's
// connection closes, so that the server never reads the rest as a request of its own.
TEST_F(RelayTest, BodyFramingBrokenAfterTheHeadWentUpstream) {
    std::atomic<bool> head_seen{false};
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string&) {
        head_seen = true;
        char buf[4096];
        // The server only reads and does not answer, so the 400 the client gets can only come from
        // the relay.
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
    }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    // Three ways to break a chunk: a size that is not hexadecimal, a control character after the
    // size, and more digits than a 64-bit size can hold.
    const std::vector<std::string> broken_chunks = {"zz\r\n", "3;\x01\r\nabc\r\n", "fffffffffffffffffffff\r\n"};
    for (std::size_t i = 0; i < broken_chunks.size(); ++i) {
        head_seen = false;
        Client client(relay.port());
        client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
        // Makes sure the head has really gone upstream before the body breaks. Sent earlier, the
        // bad chunk might be refused before the server was contacted, which is another case.
        test::wait_until([&] { return head_seen.load(); }, IO_TIMEOUT);
        ASSERT_TRUE(head_seen);
        client.send(broken_chunks[i] + get("/smuggled", authority(relay)));
        EXPECT_EQ(client.response().result_int(), 400u) << broken_chunks[i];
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT)) << broken_chunks[i];
        // Each round uses one server connection and the number of closed ones adds up, so the
        // rounds wait for 1, 2 and 3.
        EXPECT_TRUE(server.wait_closed(static_cast<int>(i) + 1, IO_TIMEOUT)) << "the server's connection stayed open";
    }
}

TEST_F(RelayTest, PostBodyReachesServerWhileBeingSent) {
    std::atomic<std::size_t> body_seen{0};
    constexpr std::size_t total = 16u << 20;
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string& in) {
        // Body bytes read together with the head count too. If 120 bytes were read and the head
        // takes 100 of them with its blank line, 20 are body.
        std::size_t got = in.size() - (in.find("\r\n\r\n") + 4);
        body_seen = got;
        char buf[65536];
        while (got < total) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
            body_seen = got;
        }
        const std::string count = std::to_string(got);
        ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count);
    }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) + "\r\nContent-Length: " + std::to_string(total) +
                "\r\n\r\n");
    const std::string half(total / 2, 'u');
    client.send(half);
    // Only half of the body, 8 MiB, has been sent, and the server must have seen 4 MiB of it. A
    // relay that waited for the whole body would leave the count at 0. The margin allows for bytes
    // still in buffers on the way.
    test::wait_until([&] { return body_seen >= total / 4; }, IO_TIMEOUT);
    EXPECT_GE(body_seen, total / 4) << "the server saw nothing while the upload was under way";
    client.send(half);
    const auto res = client.response();
    EXPECT_EQ(res.body(), std::to_string(total));
}

TEST_F(RelayTest, ClientGoingAwayMidUploadClosesUpstream) {
    test::TlsTestServer server(test::test_certs().ecdsa);  // reads until the end, never answers
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    // Taken once the relay and the server are up, so that their listening sockets belong to the
    // baseline and only what the connection opened must come back.
    const std::size_t baseline = open_fds();
    {
        Client client(relay.port());
        client.send("POST /upload HTTP/1.1\r\nHost: " + authority(relay) + "\r\nContent-Length: 100000000\r\n\r\n");
        client.send(std::string(1 << 20, 'u'));
        // Bytes at the server prove that the upstream connection exists. The end of this block
        // then closes the client with 1 MiB sent of the 100000000 bytes it promised.
        test::wait_until([&] { return server.bytes_received() != 0; }, IO_TIMEOUT);
        ASSERT_GT(server.bytes_received(), 0u);
    }
    EXPECT_TRUE(server.wait_closed(1, IO_TIMEOUT));
    EXPECT_TRUE(fds_back_to(baseline));
}

TEST_F(RelayTest, UpstreamClosingMidBodyCutsTheConnection) {
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
        ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
    }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send(get("/", authority(relay)));
    // Reads the raw head, because response() would throw on a body that stays short. With the head
    // already passed on, the relay cannot send an error page any more; closing is its only way to
    // show that the body is incomplete.
    const std::string head = client.raw_head();
    EXPECT_NE(head.find("Content-Length: 1000000"), std::string::npos);
    EXPECT_EQ(client.read_exact(1000), std::string(1000, 'x'));
    EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
}

// Closes the TCP connection with a reset instead of an orderly close.
void reset_connection(SSL* ssl) {
    // Linger switched on with a time of zero makes the later close of the socket drop unsent data
    // and send a reset. The option closes nothing by itself.
    const linger abort_close{1, 0};
    ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
}

// Every way a pinned server can fail after the handshake. Each request gets an answer (the 502
// page while no byte of the response has reached the webview), and the relay keeps serving.
TEST_F(RelayTest, BrokenServerAnswers) {
    // The boundary is the response head: before it reaches the client the relay can still answer
    // 502, after it the relay can only cut the connection.
    enum class Seen { error_page, cut_short };
    struct Case {
        std::string name;
        std::function<void(SSL*)> answer;
        Seen seen;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The texts with the s suffix are std::string literals, which keep an embedded NUL. As a plain
    // literal, the field with a NUL would end there and the server would send half a head.
    const std::vector<Case> cases = {
        {"closes without answering", [](SSL*) {}, Seen::error_page},
        {"closes with close_notify", [](SSL* ssl) { SSL_shutdown(ssl); }, Seen::error_page},
        {"resets", reset_connection, Seen::error_page},
        {"answers bytes that are not HTTP",
         [](SSL* ssl) { ssl_write_all(ssl, "\x16\x03\x01 not http at all\r\n\r\n"s); }, Seen::error_page},
        {"sends Content-Length and Transfer-Encoding",
         [](SSL* ssl) {
             ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
         },
         Seen::error_page},
        {"sends two different Content-Lengths",
         [](SSL* ssl) { ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"); },
         Seen::error_page},
        {"sends a NUL in a field",
         [](SSL* ssl) { ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"s); },
         Seen::error_page},
        {"sends a head of 600 KB",
         [](SSL* ssl) {
             std::string head = "HTTP/1.1 200 OK\r\n";
             // Stops after 100 fields of about 6 KB, at 600897 bytes. From the 91st field on, the
             // names repeat.
             for (int i = 0; head.size() < 600000; ++i) head += "X-F" + std::to_string(i % 90) + ": " + std::string(6000, 'h') + "\r\n";
             ssl_write_all(ssl, head + "Content-Length: 0\r\n\r\n");
         },
         Seen::error_page},
        {"cuts its body short with a reset",
         [](SSL* ssl) {
             ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
             // Gives the head and the 1000 bytes time to pass through the relay. A reset that came
             // at once could discard them, and the client would see another failure than the one
             // this case is about.
             std::this_thread::sleep_for(100ms);
             reset_connection(ssl);
         },
         Seen::cut_short},
    };
    std::atomic<std::size_t> which{0};
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string& in) {
        // This target works whichever case is selected, so it shows whether the relay has
        // recovered.
        if (in.rfind("GET /ok ", 0) == 0) {
            ssl_write_all(ssl, ok);
            SSL_shutdown(ssl);
            return;
        }
        cases[which].answer(ssl);
    }));
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Set before the request is sent, so the server's thread picks the right case. The
        // requests run one at a time, so one shared index is enough.
        which = i;
        {
            Client client(relay.port());
            client.send(get("/broken", authority(relay)));
            if (c.seen == Seen::error_page) {
                const auto res = client.response();
                EXPECT_EQ(res.result_int(), 502u) << c.name;
                EXPECT_NE(res.body().find("<h1>Serveur Qor injoignable</h1>"), std::string::npos) << c.name;
            } else {
                EXPECT_NE(client.raw_head().find("Content-Length: 100000"), std::string::npos) << c.name;
                EXPECT_EQ(client.read_exact(1000), std::string(1000, 'x')) << c.name;
                EXPECT_TRUE(client.closed_within(IO_TIMEOUT)) << c.name;
            }
        }
        Client next(relay.port());
        next.send(get("/ok", authority(relay)));
        EXPECT_EQ(next.response().body(), "ok") << "after the server " << c.name;
    }
}

TEST_F(RelayTest, UpstreamStoppedGives502) {
    // Nothing listens on a port that was just found free, so connecting is refused at once and no
    // timeout is involved.
    auto relay = start({"127.0.0.1", test::free_port()}, test::test_certs().ecdsa.fingerprint);
    Client client(relay.port());
    client.send(get("/", authority(relay)));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_FALSE(res[http::field::date].empty());
    EXPECT_NE(res.body().find("<h1>Serveur Qor injoignable</h1><p>serveur injoignable : Connection refused (os error 111)</p>"),
              std::string::npos)
        << res.body();
    // The connection stays usable.
    client.send(get("/", authority(relay)));
    EXPECT_EQ(client.response().result_int(), 502u);
    // The certificate callback belongs to a server that showed a different certificate, and here
    // no handshake took place.
    EXPECT_EQ(cert_calls_, 0) << "an unreachable server is no certificate verdict";
}

TEST_F(RelayTest, ReplacedCertificateGivesItsPageOnEveryRequest) {
    // nginx presents the ecdsa certificate while the relay is pinned to the other one, so the
    // handshake meets a valid server with the wrong fingerprint.
    auto relay = start(nginx_->address(), test::test_certs().other.fingerprint);
    Client client(relay.port());
    for (int i = 0; i < 2; ++i) {
        client.send(get("/hello", authority(relay)));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), 502u);
        EXPECT_NE(res.body().find("<h1>Certificat du serveur différent</h1>"), std::string::npos);
        std::string shown = test::test_certs().ecdsa.fingerprint;
        // The page allows a line break after each colon, so the expected text gets the same tags:
        // "AB:CD" becomes "AB:<wbr>CD". The tag has five characters and the colon one, so adding 6
        // continues right behind the tag.
        for (std::size_t at = 0; (at = shown.find(':', at)) != std::string::npos; at += 6) shown.insert(at + 1, "<wbr>");
        EXPECT_NE(res.body().find("Nouvelle empreinte : <code>" + shown + "</code>"), std::string::npos);
    }
}

// Every request answered with the certificate page is told to the window, except the window's
// own navigation to a page, which shows that page itself.
TEST_F(RelayTest, CertificateVerdictForEveryRequestButTheWindowsNavigation) {
    auto relay = start(nginx_->address(), test::test_certs().other.fingerprint);
    struct Case {
        std::string what, fields;
        bool told;
    };
    // Only a navigation whose destination is the document itself stays quiet. A frame's navigation
    // is told although its mode is the same, and so is a request without any of these fields.
    const std::vector<Case> cases = {
        {"the window's navigation", "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n", false},
        {"a frame's navigation", "Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"a script's fetch", "Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"an image", "Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\n", true},
        {"a WebSocket",
         "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-Fetch-Dest: websocket\r\nSec-Fetch-Mode: websocket\r\n",
         true},
        {"a request that does not say", "", true},
    };
    for (const auto& c : cases) {
        const int before = cert_calls_;
        Client client(relay.port());
        client.send(get("/", authority(relay), c.fields));
        EXPECT_EQ(client.response().result_int(), 502u) << c.what;
        // The counter is read as soon as the answer is in, so the callback has to come before the
        // relay has finished answering. Each case compares with its own starting value.
        EXPECT_EQ(cert_calls_ - before, c.told ? 1 : 0) << c.what;
    }
    EXPECT_EQ(settings_calls_, 0);
}

TEST_F(RelayTest, SilentUpstreamHitsTheTimeLimit) {
    test::TlsServerOptions silent;
    silent.mode = test::TlsServerOptions::Mode::silent;
    test::TlsTestServer server(test::test_certs().ecdsa, silent);
    // Connecting succeeds, but the server does not speak TLS, so the handshake is what runs into
    // the 300 ms. The page names that step, which tells it apart from a refused connection.
    auto relay = start(server.address(), test::test_certs().ecdsa.fingerprint, 0, {300ms, 300ms});
    Client client(relay.port());
    client.send(get("/", authority(relay)));
    const auto res = client.response();
    EXPECT_EQ(res.result_int(), 502u);
    EXPECT_NE(res.body().find("serveur injoignable : délai dépassé pendant la poigné"
                              "e de main TLS"),
              std::string::npos)
        << res.body();
}

// Ends with the blank line, so a caller can append bytes that are to travel right behind the head.
std::string upgrade_request(std::string_view path, std::string_view host) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// Sends and reads back concurrently, so that large messages cannot fill both directions.
void expect_echo(Client& client, const std::string& message) {
    std::thread writer([&] { client.send(message); });
    const std::string back = client.read_exact(message.size());
    writer.join();
    // Compares with EXPECT_TRUE, because EXPECT_EQ would print both messages on a failure, which
    // can be megabytes.
    EXPECT_TRUE(back == message) << "echo of " << message.size() << " bytes differs";
}

TEST_F(RelayTest, WebSocketEchoThroughNginx) {
    auto relay = start_nginx();
    Client client(relay.port());
    client.send(upgrade_request("/ws/echo", authority(relay)));
    const std::string head = client.raw_head();
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    std::string several(5u << 20, '\0');
    // The second term shifts the pattern every 8191 bytes. Without it the bytes would repeat every
    // 256, and a lost or doubled block of 8192 would go unnoticed: byte 8192 is 1 here, while byte
    // 0 is 0.
    for (std::size_t i = 0; i < several.size(); ++i) several[i] = static_cast<char>(i * 7 + i / 8191);
    for (const std::string& message : {std::string("x"), std::string(8192, 'm'), several}) expect_echo(client, message);
}

TEST_F(RelayTest, TunnelKeepsBytesBufferedByEitherSide) {
    // The callback ignores what was read along with the request head. EARLY is therefore echoed
    // only if the relay holds it back and sends it once the 101 has arrived.
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([](SSL* ssl, const std::string&) {
        // The first frame travels in the same record as the 101 head.
        ssl_write_all(ssl, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nFIRST");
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
    // Five bytes from each side: the server's come first because they were sent with the 101, and
    // the echo follows.
    EXPECT_EQ(client.read_exact(10), "FIRSTEARLY");
    expect_echo(client, "again");
    ::shutdown(client.fd(), SHUT_WR);
    // The client has closed only its sending side. The server reads the end, shuts its side down,
    // and that end has to come back through the relay.
    EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
}

// A server that speaks first (a VNC or SSH banner) and then waits: its first message, sent in the
// same write as the 101 head, reaches the webview whole with nothing more from either side.
TEST_F(RelayTest, ServerFirstMessageArrivesWholeWithoutMoreTraffic) {
    std::atomic<std::size_t> size{0};
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string&) {
        std::string first(size.load(), '\0');
        for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
        ssl_write_all(ssl, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + first);
        // The server sends nothing more and only waits, so no later traffic can push out bytes
        // that the relay might hold back.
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
            // One second instead of ten, since the bytes are already on their way. A missing part
            // is recorded as a failure and the remaining sizes still run.
            got = client.read_exact(n, 1s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << n << "-byte first message: " << e.what();
            continue;
        }
        EXPECT_EQ(got.size(), n);
        EXPECT_EQ(got.substr(0, 3), "abc");
        // The last byte shows that the end arrived in its place: e for 5 bytes, j for 3000 and l
        // for 40000.
        EXPECT_EQ(got.back(), static_cast<char>('a' + (n - 1) % 26));
    }
}

TEST_F(RelayTest, TunnelEndsWhenEitherSideCloses) {
    auto relay = start_nginx();
    const std::size_t baseline = open_fds();
    {
        // The server closes: the webview sees the close.
        Client client(relay.port());
        client.send(upgrade_request("/ws/close", authority(relay)));
        client.raw_head();
        EXPECT_EQ(client.read_exact(3), "bye");
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
    }
    {
        // The webview closes its side: the server sees the end, then closes too.
        const int eofs = backend_->eofs();
        Client client(relay.port());
        client.send(upgrade_request("/ws/echo", authority(relay)));
        client.raw_head();
        expect_echo(client, "ping");
        ::shutdown(client.fd(), SHUT_WR);
        EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
        // The count rises on the backend's thread, which the client's own view of the close does
        // not wait for.
        test::wait_until([&] { return backend_->eofs() != eofs; }, IO_TIMEOUT);
        EXPECT_EQ(backend_->eofs(), eofs + 1);
    }
    // The backend runs in this process, so its sockets count as well: client, relay and backend
    // must all have let go.
    EXPECT_TRUE(fds_back_to(baseline));
}

TEST_F(RelayTest, RefusedUpgradeIsAnOrdinaryResponse) {
    auto relay = start_nginx();
    const std::size_t baseline = open_fds();
    {
        Client client(relay.port());
        client.send(upgrade_request("/ws-refused", authority(relay)));
        const auto res = client.response();
        EXPECT_EQ(res.result_int(), 403u);
        EXPECT_EQ(res.body(), "refused");
        // After the refusal the connection is back to ordinary HTTP. Had the relay already
        // switched to passing raw bytes, this request would not get its normal answer.
        client.send(get("/hello", authority(relay)));
        EXPECT_EQ(client.response().body(), "hello");
    }
    EXPECT_TRUE(fds_back_to(baseline));
}

TEST_F(RelayTest, StoppingRefusesNewConnectionsAndRetiresKeptAliveOnes) {
    // Held in an optional so that the relay can be stopped in the middle of the test, while its
    // connections live on.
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
    // Tried right after the reset, without waiting: the listener must be closed by the time the
    // handle is gone.
    const int refused = connect_to(port);
    EXPECT_EQ(refused, -1);
    if (refused >= 0) ::close(refused);

    // An idle kept-alive connection would otherwise carry the webview's next request to the old
    // pin and server, even once a new relay holds the same port.
    EXPECT_TRUE(keep_alive.closed_within(IO_TIMEOUT));
    // Stopping retires idle connections but not a tunnel in use, which goes on in both directions.
    expect_echo(tunnel, std::string(100000, 't'));

    // The port can be taken again at once, so a new relay keeps the origin.
    auto again = start(nginx_->address(), test::test_certs().ecdsa.fingerprint, port);
    EXPECT_EQ(again.port(), port);
}

// The webview opens connections before it needs them. One opened to a relay that is then replaced
// on the same port must never carry a request to the old server with the old pin.
TEST_F(RelayTest, UnusedConnectionOfAReplacedRelayIsRetired) {
    auto answering = [](std::string body) {
        return http_server([body](SSL* ssl, const std::string&) {
            ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            SSL_shutdown(ssl);
        });
    };
    // The two servers have different certificates, so a connection that kept its old target would
    // also carry the old pin.
    test::TlsTestServer old_server(test::test_certs().ecdsa, answering("old"));
    test::TlsTestServer new_server(test::test_certs().other, answering("new"));
    std::optional<RelayHandle> relay = start(old_server.address(), test::test_certs().ecdsa.fingerprint);
    const std::uint16_t port = relay->port();
    const std::size_t baseline = open_fds();
    // One early connection per loop: each loop retires its own.
    std::vector<std::unique_ptr<Client>> early;
    for (std::size_t i = 0; i < runtime_.size(); ++i) early.push_back(std::make_unique<Client>(port));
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
    // No handshake at all: the early connections did not even make the relay contact the old
    // server.
    EXPECT_EQ(old_server.handshakes(), 0);

    Client fresh(port);
    fresh.send(get("/", authority(replacing)));
    EXPECT_EQ(fresh.response().body(), "new");
}

TEST_F(RelayTest, RequestInFlightWhenStoppingIsAnsweredThenTheConnectionCloses) {
    std::atomic<int> requests_seen{0};
    test::TlsTestServer server(test::test_certs().ecdsa, http_server([&](SSL* ssl, const std::string&) {
        ++requests_seen;
        // Half a second leaves enough time to stop the relay while the second request is still
        // waiting.
        std::this_thread::sleep_for(500ms);  // a slow server
        ssl_write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    }));
    std::optional<RelayHandle> relay = start(server.address(), test::test_certs().ecdsa.fingerprint);
    const std::string own = authority(*relay);
    Client client(relay->port());
    client.send(get("/hello", own));
    EXPECT_EQ(client.response().body(), "late");
    client.send(get("/slow", own));
    // Stopped while the relay waits for the server's answer.
    ASSERT_TRUE(test::wait_until([&] { return requests_seen == 2; }, IO_TIMEOUT));
    relay.reset();
    EXPECT_EQ(client.response().body(), "late");
    // The answer still arrives whole, but the connection is not kept alive for another request.
    EXPECT_TRUE(client.closed_within(IO_TIMEOUT));
}

TEST_F(RelayTest, PreferredPort) {
    const std::uint16_t free = test::free_port();
    // The pin can be any text, because this test sends no request and so no handshake compares it.
    auto on_free = start(nginx_->address(), "x", free);
    EXPECT_EQ(on_free.port(), free);
    EXPECT_EQ(on_free.url(), "http://127.0.0.1:" + std::to_string(free) + "/");
    EXPECT_EQ(on_free.state().local_authority, "127.0.0.1:" + std::to_string(free));

    // Taken (by the relay just started): another port, no error.
    auto on_taken = start(nginx_->address(), "x", free);
    // The first relay is still running and holds the port, which makes it a preference and not a
    // demand.
    EXPECT_NE(on_taken.port(), free);
    EXPECT_NE(on_taken.port(), 0);

    auto any = start(nginx_->address(), "x", 0);
    EXPECT_NE(any.port(), 0);
    // Listens on the loopback address alone, so other machines cannot reach it.
    EXPECT_EQ(any.local_addr().address().to_string(), "127.0.0.1");
}

TEST_F(RelayTest, AcceptSurvivesRunningOutOfDescriptors) {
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
    // Made before the limit is lowered, since no socket could be created afterwards. Connecting
    // uses this descriptor and needs no new one.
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
    // Checked only after the old limit is back. An assertion that returned earlier would leave the
    // tight limit to the tests that follow.
    ASSERT_EQ(connected, 0);
    // A retry loop without a pause would keep a thread busy all along.
    EXPECT_LT(cpu_spent, 100ms);
    // The request goes over the connection made under the tight limit, so an answer shows that
    // accepting works again without a restart.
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
    // With a hard limit of 256 or less, the soft one could not be placed below it, and the test
    // would not show that it was raised.
    if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The result was read before the saved limits were put back, and the checks come last, so a
    // failure does not change the limits for other tests. The hard limit must not have moved.
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

TEST_F(RelayTest, ManySimultaneousConnections) {
    auto relay = start_nginx();
    std::vector<std::unique_ptr<Client>> clients;
    // All 48 requests are sent before the first answer is read, so the connections are really open
    // at the same time.
    for (int i = 0; i < 48; ++i) {
        clients.push_back(std::make_unique<Client>(relay.port()));
        clients.back()->send(get("/echo?n=" + std::to_string(i), authority(relay)));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // Each answer must carry its own number, which shows that no two connections were mixed
        // up. The bar at the end keeps n=1 from matching an answer for n=12.
        const std::string prefix = "GET /echo?n=" + std::to_string(i) + "|";
        EXPECT_EQ(clients[i]->response().body().substr(0, prefix.size()), prefix);
    }
}

}  // namespace
}  // namespace qor::relay
