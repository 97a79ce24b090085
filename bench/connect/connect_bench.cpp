// connect_bench: full TLS handshakes per second through connect_upstream, side by side with two
// plain blocking client loops doing the same handshake with the same settings, one on OpenSSL 3
// and one on GnuTLS (the library the connector uses), against one loopback nginx (session cache
// and tickets off, so every handshake is a full one). Also compares the shared client context
// with one built per attempt (OpenSSL).
//
//   connect_bench [--seconds S] [--rounds R] [--rsa] [--tls13] [--only bare|gnutls|ours|fresh]
//
// nginx offers TLS 1.2 only unless --tls13 (then TLS 1.3 only).
//
// Each round alternates small batches of the loops so that drift on a shared machine hits all of
// them alike; the report uses the median of the rounds.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/tls/runtime.hpp"
#include "relay/tls/tls_stream.hpp"
#include "relay/tls/upstream.hpp"
#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// The connector's settings, set up the way a plain OpenSSL program would.
SSL_CTX* bare_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(
        ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    SSL_CTX_set1_sigalgs_list(
        ctx,
        "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
        "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    return ctx;
}

// A blocking TCP connection to the loopback port with no-delay, or -1.
int connect_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool bare_handshake(SSL_CTX* ctx, std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
    return ok;
}

// The connector's settings on GnuTLS, the way a plain GnuTLS program would use them: the same
// priority string, one key share, no tickets, a certificate check that accepts everything.
struct BareGnutls {
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_priority_t priorities = nullptr;
    BareGnutls() {
        gnutls_certificate_allocate_credentials(&credentials);
        gnutls_certificate_set_verify_function(credentials, [](gnutls_session_t) { return 0; });
        gnutls_priority_init(&priorities, qor::relay::CLIENT_PRIORITIES, nullptr);
    }
    ~BareGnutls() {
        gnutls_priority_deinit(priorities);
        gnutls_certificate_free_credentials(credentials);
    }
};

bool gnutls_handshake_once(const BareGnutls& settings, std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    gnutls_session_t session = nullptr;
    gnutls_init(&session,
                GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP | GNUTLS_NO_SIGNAL);
    gnutls_priority_set(session, settings.priorities);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, settings.credentials);
    gnutls_transport_set_int(session, fd);
    int ret;
    do {
        ret = gnutls_handshake(session);
    } while (ret < 0 && gnutls_error_is_fatal(ret) == 0);
    gnutls_deinit(session);
    close(fd);
    return ret == 0;
}

// Handshakes done, failed, and the time they took.
struct Tally {
    double seconds = 0;
    double cpu_seconds = 0;  // this process's CPU (the client side; nginx is another process)
    long done = 0;
    long failed = 0;
    double rate() const { return seconds > 0 ? done / seconds : 0; }
    double cpu_us() const { return done > 0 ? cpu_seconds * 1e6 / done : 0; }
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Once>
void run_batch(Tally& tally, int count, Once once) {
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (once())
            ++tally.done;
        else
            ++tally.failed;
    }
    tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    tally.cpu_seconds += process_cpu_seconds() - cpu;
}

// connect_upstream back to back in one coroutine, on a one-thread runtime like the bare loop.
void run_ours_batch(Tally& tally, qor::relay::Runtime& runtime,
                    const qor::relay::ServerAddress& address, const std::string& pin, int count) {
    auto loop = [](qor::relay::ServerAddress address, std::string pin,
                   int count) -> asio::awaitable<long> {
        long done = 0;
        for (int i = 0; i < count; ++i) {
            std::optional<std::string> pinned = pin;
            auto connected = co_await qor::relay::connect_upstream(address, std::move(pinned));
            if (connected) ++done;
        }
        co_return done;
    };
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    const long done =
        asio::co_spawn(runtime.executor(), loop(address, pin, count), asio::use_future).get();
    tally.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    tally.cpu_seconds += process_cpu_seconds() - cpu;
    tally.done += done;
    tally.failed += count - done;
}

// Heap held per idle connection after its handshake (no read-ahead buffer kept while idle).
double idle_bytes_per_connection(qor::relay::Runtime& runtime,
                                 const qor::relay::ServerAddress& address, const std::string& pin,
                                 int count) {
    auto open = [](qor::relay::ServerAddress address, std::string pin,
                   int count) -> asio::awaitable<std::vector<qor::relay::UpstreamConnection>> {
        std::vector<qor::relay::UpstreamConnection> open;
        open.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            std::optional<std::string> pinned = pin;
            auto connected = co_await qor::relay::connect_upstream(address, std::move(pinned));
            if (connected) open.push_back(std::move(*connected));
        }
        co_return open;
    };
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    auto connections =
        asio::co_spawn(runtime.executor(), open(address, pin, count), asio::use_future).get();
    const std::size_t after = mallinfo2().uordblks;
    const double per = connections.empty() ? 0.0
                                           : static_cast<double>(after - before) /
                                                 static_cast<double>(connections.size());
    connections.clear();
    return per;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (min–max)" of the rounds.
std::string spread(const std::vector<double>& v, const char* format = "%.3f") {
    if (v.empty()) return "-";
    char m[32], lo[32], hi[32];
    std::snprintf(m, sizeof m, format, median(v));
    std::snprintf(lo, sizeof lo, format, *std::min_element(v.begin(), v.end()));
    std::snprintf(hi, sizeof hi, format, *std::max_element(v.begin(), v.end()));
    return std::string(m) + " (" + lo + "-" + hi + ")";
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int rounds = 5;
    bool rsa = false;
    bool tls13 = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rsa"))
            rsa = true;
        else if (!std::strcmp(argv[i], "--tls13"))
            tls13 = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];  // "bare", "gnutls", "ours" or "fresh": one loop alone, for profiling
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--rounds R] [--rsa] [--tls13] [--only "
                         "bare|gnutls|ours|fresh]\n",
                         argv[0]);
            return 2;
        }
    }

    const auto& cert = rsa ? qor::test::test_certs().rsa : qor::test::test_certs().ecdsa;
    const std::string protocols = tls13 ? "ssl_protocols TLSv1.3;\n" : "ssl_protocols TLSv1.2;\n";
    qor::test::NginxServer nginx(cert, protocols + "access_log off;\nlocation / { return 204; }");
    const qor::relay::ServerAddress address = nginx.address();
    qor::relay::Runtime runtime(1);
    SSL_CTX* shared = bare_context();
    const BareGnutls gnutls_settings;

    const auto bare_once = [&] { return bare_handshake(shared, address.port); };
    const auto gnutls_once = [&] { return gnutls_handshake_once(gnutls_settings, address.port); };
    const auto fresh_once = [&] {
        SSL_CTX* ctx = bare_context();
        const bool ok = bare_handshake(ctx, address.port);
        SSL_CTX_free(ctx);
        return ok;
    };
    const auto runs = [&only](const char* loop) { return only.empty() || only == loop; };
    // Warm-up: the first handshakes load providers and fill caches.
    Tally warm;
    run_batch(warm, 50, bare_once);
    run_batch(warm, 50, gnutls_once);
    run_ours_batch(warm, runtime, address, cert.fingerprint, 50);

    // Each round alternates batches of each loop, so that load changes on a shared machine
    // weigh on all of them alike.
    constexpr int batch = 20;
    std::vector<double> bare, gnu, ours, fresh, bare_cpu, gnu_cpu, ours_cpu, vs_bare, vs_gnutls;
    long failures = warm.failed;
    std::printf("server: nginx %s, %s, on 127.0.0.1:%u, %d rounds of about %.1f s, batches of %d\n",
                rsa ? "RSA 2048" : "ECDSA P-256", tls13 ? "TLS 1.3" : "TLS 1.2", address.port,
                rounds, seconds, batch);
    std::printf("%-6s %10s %10s %10s %12s %10s %10s %10s %10s %10s\n", "round", "bare hs/s",
                "gnutls hs/s", "ours hs/s", "bare+ctx hs/s", "bare us", "gnutls us", "ours us",
                "ours/bare", "ours/gnutls");
    for (int r = 0; r < rounds; ++r) {
        Tally b, g, o, f;
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (runs("bare")) run_batch(b, batch, bare_once);
            if (runs("gnutls")) run_batch(g, batch, gnutls_once);
            if (runs("ours")) run_ours_batch(o, runtime, address, cert.fingerprint, batch);
            if (runs("fresh")) run_batch(f, batch, fresh_once);
        }
        failures += b.failed + g.failed + o.failed + f.failed;
        bare.push_back(b.rate());
        gnu.push_back(g.rate());
        ours.push_back(o.rate());
        fresh.push_back(f.rate());
        bare_cpu.push_back(b.cpu_us());
        gnu_cpu.push_back(g.cpu_us());
        ours_cpu.push_back(o.cpu_us());
        vs_bare.push_back(o.cpu_us() / b.cpu_us());
        vs_gnutls.push_back(o.cpu_us() / g.cpu_us());
        std::printf("%-6d %10.1f %10.1f %10.1f %12.1f %10.1f %10.1f %10.1f %10.3f %10.3f\n", r + 1,
                    b.rate(), g.rate(), o.rate(), f.rate(), b.cpu_us(), g.cpu_us(), o.cpu_us(),
                    vs_bare.back(), vs_gnutls.back());
    }

    // The cost of building a context on its own.
    const int contexts = 200;
    const auto start = Clock::now();
    for (int i = 0; i < contexts; ++i) qor::relay::new_client_context();
    const double context_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / contexts;

    const double idle = idle_bytes_per_connection(runtime, address, cert.fingerprint, 200);

    std::printf(
        "handshakes per second, median (min-max) of rounds: bare OpenSSL %s, bare GnuTLS %s, ours "
        "%s\n",
        spread(bare, "%.0f").c_str(), spread(gnu, "%.0f").c_str(), spread(ours, "%.0f").c_str());
    std::printf("client CPU per handshake in us: bare OpenSSL %s, bare GnuTLS %s, ours %s\n",
                spread(bare_cpu, "%.1f").c_str(), spread(gnu_cpu, "%.1f").c_str(),
                spread(ours_cpu, "%.1f").c_str());
    std::printf("client CPU ours / bare OpenSSL: %s (target <= 0.75)\n", spread(vs_bare).c_str());
    std::printf("client CPU ours / bare GnuTLS:  %s (target <= 1.05)\n", spread(vs_gnutls).c_str());
    std::printf(
        "OpenSSL context per attempt vs shared (time per handshake): %.3f; building one of our "
        "contexts: %.1f us\n",
        median(bare) / median(fresh), context_us);
    std::printf("heap per idle connection after the handshake: %.0f bytes\n", idle);
    if (failures) std::printf("failed handshakes: %ld\n", failures);
    SSL_CTX_free(shared);
    return failures ? 1 : 0;
}
