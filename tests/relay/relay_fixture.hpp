#pragma once
// What the relay's tests share: a plain blocking client of the relay, a plain HTTP backend behind
// nginx for tunnels, the in-process TLS server as an HTTP server, and the fixture that starts
// nginx once per suite and relays on a runtime of two loops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/server/relay_server.hpp"
#include "relay/tls/runtime.hpp"
#include "tests/support/support.hpp"

namespace qor::relay::testing {

inline constexpr std::chrono::milliseconds IO_TIMEOUT{10000};

bool wait_readable(int fd, std::chrono::milliseconds timeout);
void send_all(int fd, std::string_view data);

// A plain blocking client of the relay, with a time limit on every wait.
class Client {
public:
    explicit Client(std::uint16_t port);
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    void close();
    void send(std::string_view data) { send_all(fd_, data); }

    // Reads some bytes into the pending text; false on end of stream (or a reset).
    bool fill(std::chrono::milliseconds timeout = IO_TIMEOUT);
    boost::beast::http::response<boost::beast::http::string_body> response(
        bool head_request = false);
    // The raw head of a response, up to the blank line.
    std::string raw_head();
    // Each wait for more bytes is bounded by `timeout`.
    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = IO_TIMEOUT);
    // True when the relay ends the connection (whatever it still sends is discarded).
    bool closed_within(std::chrono::milliseconds timeout);

    // How the relay ended the connection, once everything it sent has been read.
    enum class End { open, fin, reset };
    End end_within(std::chrono::milliseconds timeout);
    // Everything until the relay ends the connection, and how it ended it.
    std::pair<std::string, End> read_to_end(std::chrono::milliseconds timeout = IO_TIMEOUT);

private:
    int fd_;
    std::string pending_;
};

std::string get(std::string_view path, std::string_view host, std::string_view extra = {});
std::string upgrade_request(std::string_view path, std::string_view host);
// Sends and reads back concurrently, so that large messages cannot fill both directions.
void expect_echo(Client& client, const std::string& message);

std::size_t open_fds();
// Descriptors of sockets and tasks come back within a short while once everything has ended.
bool fds_back_to(std::size_t baseline);
std::chrono::microseconds process_cpu();
long vm_rss_kib();

// A plain HTTP server behind nginx: a raw WebSocket-like echo that answers 101 and then echoes
// bytes, and a WebSocket that the server closes at once.
class Backend {
public:
    Backend();
    ~Backend();
    std::uint16_t port() const { return listener_.port(); }
    int eofs() const { return eofs_.load(); }
    int accepted() const { return accepted_.load(); }

private:
    void accept_loop();
    void serve(int fd);
    void talk(int fd);

    test::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> eofs_{0};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> connections_;
};

// The in-process TLS server reads the request head, then runs `after_head` with what it read.
test::TlsServerOptions http_server(std::function<void(SSL*, const std::string&)> after_head);
bool ssl_write_all(SSL* ssl, std::string_view data);
// Closes the TCP connection with a reset instead of an orderly close.
void reset_connection(SSL* ssl);

// The size of nginx's /big.
inline constexpr std::size_t BIG_SIZE = 32u << 20;

// nginx with the routes every suite uses, the backend behind its /ws/, and a file to download:
// made once per suite.
struct SharedUpstreams {
    SharedUpstreams();
    Backend backend;
    test::TempDir files;
    std::unique_ptr<test::NginxServer> nginx;
};

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { upstreams_ = std::make_unique<SharedUpstreams>(); }
    static void TearDownTestSuite() { upstreams_.reset(); }

    RelayHandle start(ServerAddress target, std::string pin, std::uint16_t port = 0,
                      ConnectTimeouts timeouts = {}, RelayLimits limits = {}, WarmPolicy warm = {},
                      Liveness liveness = {});
    // Everything on the runtime's first loop, listener and connections alike.
    RelayHandle start_on_one_loop(ServerAddress target, std::string pin, WarmPolicy warm = {});
    RelayHandle start_nginx();
    static std::string authority(const RelayHandle& r) {
        return "127.0.0.1:" + std::to_string(r.port());
    }
    static test::NginxServer& nginx() { return *upstreams_->nginx; }
    static Backend& backend() { return upstreams_->backend; }

    static std::unique_ptr<SharedUpstreams> upstreams_;
    Runtime runtime_{2};
    // The suites that speak to the relay as any client would ask no secret, as its benchmarks;
    // those of who may use it set own_windows (RelayState::secret).
    Admission admission_ = Admission::anyone;
    std::atomic<int> cert_calls_{0};
    std::atomic<int> server_back_calls_{0};
    std::atomic<bool> pages_open_{true};  // what the relay is told of the windows
};

}  // namespace qor::relay::testing
