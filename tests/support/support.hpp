#pragma once
// Shared test support (library target `test_support`): real TLS servers on loopback for the
// tests of every area. Nothing here is mocked.
//
//   TempDir               a private directory under /tmp, removed with everything in it.
//   make_cert / test_certs()
//                         self-signed certificates made with OpenSSL's API, written as PEM files,
//                         with their display fingerprints: RSA 2048, ECDSA P-256, expired, wrong
//                         name. test_certs() makes each once per process.
//   wait_until            polls a condition until it holds or a time limit passes: the one way
//                         tests wait for a state that has no event of its own.
//   free_port()           a loopback TCP port that was free a moment ago.
//   connect_to(port)      a blocking TCP connection to 127.0.0.1:port (or -1 and errno).
//   LoopbackListener      a listening TCP socket on 127.0.0.1 at a port of its own choosing.
//   NginxServer           Debian's /usr/sbin/nginx in the foreground with its own prefix, pid,
//                         temp and log paths, listening with TLS on 127.0.0.1:<free port>; the
//                         caller writes the body of its server{} block (and optionally extra
//                         http{} text). Started and waited for in the constructor, stopped in the
//                         destructor. Works as root.
//   TlsTestServer         an in-process OpenSSL server (blocking sockets, worker threads) for what
//                         nginx cannot do: accept and never speak, close mid-handshake, a
//                         certificate whose key the server does not hold, recording the SNI the
//                         client sent and the bytes it sent after the handshake, custom
//                         behaviour after the handshake.
//   SwitchingProxy        a TCP proxy on loopback whose backend can be switched for new
//                         connections (a server that changes behind the same address).
//   FullBacklogListener   a loopback listener whose accept queue is full, so that new SYNs are
//                         dropped: connecting to it times out.
//   framed                the records an OpenSSL session would send, as bytes to send by hand.
//   run_await             runs a coroutine on a Runtime and waits for its result in the test.
//
// Setup failures throw std::runtime_error with the reason (and nginx's error log).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/tls/runtime.hpp"
#include "relay/values/server_address.hpp"

namespace qor::test {

class FarHost;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

enum class KeyKind { rsa2048, ecdsa_p256 };

struct CertOptions {
    KeyKind key = KeyKind::ecdsa_p256;
    std::string common_name = "localhost";
    // Subject alternative names, as OpenSSL writes them: "DNS:localhost", "IP:127.0.0.1".
    std::vector<std::string> alt_names = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    // Validity relative to now.
    std::chrono::seconds not_before = -std::chrono::hours(1);
    std::chrono::seconds not_after = std::chrono::hours(24 * 365);
};

struct TestCert {
    std::filesystem::path cert_file;  // PEM
    std::filesystem::path key_file;   // PEM, unencrypted
    std::string cert_pem;
    std::vector<std::uint8_t> der;
    std::string fingerprint;  // display form
};

// Writes <name>.crt and <name>.key into dir.
TestCert make_cert(const std::filesystem::path& dir, const std::string& name,
                   const CertOptions& options = {});

struct TestCerts {
    TestCert ecdsa;       // P-256, names localhost, 127.0.0.1, ::1
    TestCert rsa;         // RSA 2048, same names
    TestCert expired;     // ECDSA, validity ended yesterday
    TestCert wrong_name;  // ECDSA, only for "wrong.example"
    TestCert other;       // ECDSA, another key: a different fingerprint
};
// Made once per process, in a directory removed at exit.
const TestCerts& test_certs();

// True as soon as `done()` holds; false if it still does not after `limit`. `done` is checked
// once more at the limit, and between checks the thread sleeps a couple of milliseconds.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::uint16_t free_port();

// A connected blocking TCP socket to 127.0.0.1:port (close-on-exec), or -1 with errno set.
int connect_to(std::uint16_t port);

// Sends a blocking TCP connect to 127.0.0.1:port until it is accepted or the time is up.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// A TCP listener on 127.0.0.1 at a port the system picks, closed with the object. Throws if the
// socket cannot be set up.
class LoopbackListener {
public:
    struct Options {
        int backlog = 64;
        bool nonblocking = false;  // accept() then fails with EAGAIN when nobody is waiting
    };
    LoopbackListener() : LoopbackListener(Options{}) {}
    explicit LoopbackListener(Options options);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    // A connected socket (close-on-exec), or -1 with errno set.
    int accept();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct NginxOptions {
    std::string http_extra;  // text added inside http{}, before the server block
    bool ipv6_too = false;   // also listen on [::1]:port
    std::string also_on;     // also listen on this IPv4 address at the port, e.g. "127.0.0.2"
    // Dynamic modules to load from /usr/lib/nginx/modules, e.g. "ngx_http_echo_module.so".
    std::vector<std::string> modules;
};

class NginxServer {
public:
    // server_body: the directives of the server{} block after listen and the certificate.
    NginxServer(const TestCert& cert, const std::string& server_body, NginxOptions options = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    std::uint16_t port() const { return port_; }
    relay::ServerAddress address() const { return {"127.0.0.1", port_}; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string error_log() const;

private:
    bool start_once(const TestCert& cert, const std::string& server_body,
                    const NginxOptions& options);
    void stop();

    TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

struct TlsServerOptions {
    enum class Mode {
        handshake,       // TLS handshake, then after_handshake (default: read until the end)
        silent,          // accept TCP and never send anything
        close_on_hello,  // read the client's first bytes, then close
        mismatched_key,  // present a certificate whose public key is not the signing key
    };
    Mode mode = Mode::handshake;
    // Runs after a successful handshake, on the connection's thread; the server closes the
    // connection when it returns. Default: read and count bytes until close_notify or EOF.
    std::function<void(SSL*)> after_handshake{};
    // Runs while the client's hello is processed, on the connection's thread, to read it
    // (SSL_client_hello_get0_ciphers, SSL_client_hello_get0_ext, ...).
    std::function<void(SSL*)> on_client_hello{};
    int min_version = 0;  // TLS1_2_VERSION ...; 0: OpenSSL's default
    int max_version = 0;
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1 (constructor throws if impossible)
    const FarHost* far = nullptr;  // listen at that host instead (far_host.hpp)
    int threads = 24;  // connections served at once (a relay prepares up to 16 ahead of requests)
};

class TlsTestServer {
public:
    TlsTestServer(const TestCert& cert, TlsServerOptions options = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    relay::ServerAddress address() const;
    // Fingerprint of the certificate the server sends (for mismatched_key, not the loaded one).
    const std::string& presented_fingerprint() const { return presented_fingerprint_; }

    int accepted() const { return accepted_.load(); }
    int handshakes() const { return handshakes_.load(); }
    // Application bytes received after handshakes (default behaviour only).
    std::size_t bytes_received() const { return bytes_received_.load(); }
    // Server names sent by clients, in order; "" for a client hello without SNI.
    std::vector<std::string> server_names() const;
    // Waits until `count` connections have ended on the server side.
    bool wait_closed(int count, std::chrono::milliseconds timeout) const;

private:
    void worker();
    void serve(int fd);
    static int on_server_name(SSL* ssl, int* alert, void* arg);
    static int on_hello(SSL* ssl, int* alert, void* arg);

    TlsServerOptions options_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string presented_fingerprint_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<int> closed_{0};
    std::atomic<std::size_t> bytes_received_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> server_names_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
};

// Forwards 127.0.0.1:port() to 127.0.0.1:<backend>, which can be switched at any time (new
// connections only).
class SwitchingProxy {
public:
    explicit SwitchingProxy(std::uint16_t backend);
    ~SwitchingProxy();
    SwitchingProxy(const SwitchingProxy&) = delete;
    SwitchingProxy& operator=(const SwitchingProxy&) = delete;
    std::uint16_t port() const { return port_; }
    void switch_to(std::uint16_t backend) { backend_ = backend; }

private:
    void serve(int client);
    LoopbackListener listener_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> backend_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<int> fds_;
};

class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    std::uint16_t port() const { return listener_.port(); }

private:
    LoopbackListener listener_{{.backlog = 0}};
    std::vector<int> fillers_;
};

// The bytes of the records that `write` (a call on `ssl`: SSL_write, SSL_shutdown) makes the
// session frame, taken instead of sent: the caller sends them when and as it pleases, a part at a
// time.
std::string framed(SSL* ssl, const std::function<void()>& write);

// Runs the coroutine on the runtime and waits for its value.
template <class T>
T run_await(relay::Runtime& runtime, boost::asio::awaitable<T> task) {
    // Through an optional: co_spawn wants a default-constructible result.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    auto result =
        boost::asio::co_spawn(runtime.executor(), wrapped(std::move(task)), boost::asio::use_future)
            .get();
    return std::move(*result);
}

}  // namespace qor::test
