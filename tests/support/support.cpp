/*
 * Gives tests their surroundings: temporary directories, self-signed certificates, loopback
 * sockets, a real nginx process, an in-process TLS server, a switchable TCP proxy and a listener
 * with a full backlog. Certificates are written as PEM files, which both servers load by path, and
 * their fingerprints are computed from the DER form. The servers take a port from the kernel and
 * are ready for connections when their constructors return. Destructors first make threads or
 * child processes stop and wait for them, and only then release the descriptors and contexts those
 * were using.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "relay/tls/fingerprint.hpp"
#include "tests/support/far_host.hpp"

extern char** environ;

namespace qor::test {

using namespace qor::relay;

namespace fs = std::filesystem;

namespace {

// Prefers the oldest error queued by OpenSSL and falls back to errno, so callers must keep errno
// intact between the failing call and this one. The queue is emptied so that a later failure is
// not reported with this one's leftovers.
[[noreturn]] void fail(const std::string& what) {
    std::string text = what;
    if (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    } else if (errno != 0) {
        text += ": ";
        text += std::strerror(errno);
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// A file that cannot be opened yields an empty string, not an exception; error_log() relies on
// this when a log has not been created yet.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + path.string());
}

// The free function is a template argument, so the deleter holds no state and each alias below
// frees its object with the matching OpenSSL call.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out while the BIO is
    // still alive.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it must go back
    // through OPENSSL_free.
    const int length = i2d_X509(cert, &der);
    if (length < 0) fail("i2d_X509");
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

PkeyPtr new_key(KeyKind kind) {
    EVP_PKEY* key = kind == KeyKind::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (!key) fail("key generation");
    return PkeyPtr(key);
}

sockaddr_in loopback4(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::uint16_t local_port(int fd) {
    // Large enough for either address family; ss_family then tells which structure holds the port.
    // The port is converted from network to host order.
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) fail("getsockname");
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qor-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and
    // it holds the real path afterwards.
    if (!mkdtemp(pattern.data())) fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload taking an error code is used so that a failed removal does not throw out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

TestCert make_cert(const fs::path& dir, const std::string& name, const CertOptions& options) {
    PkeyPtr key = new_key(options.key);
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    // Version numbers are stored from zero, so 2 means X.509 v3, the version that allows
    // extensions such as subjectAltName.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so that the DER integer needs no leading zero byte and stays within 16
    // bytes: a first byte of 0xF3 becomes 0x73.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both validity limits are offsets in seconds from the present, and a negative one lies in the
    // past. That is how a certificate can be born expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.not_after.count()));
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                               -1, -1, 0);
    // Issuer and subject are the same name, and the certificate is signed with its own key below,
    // which makes it self-signed.
    X509_set_issuer_name(cert.get(), subject);
    if (!options.alt_names.empty()) {
        std::string names;
        for (const auto& n : options.alt_names) names += (names.empty() ? "" : ",") + n;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
        if (!ext) fail("subjectAltName " + names);
        // The certificate takes a copy of the extension, so the original is still ours to free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, since the signature covers them all; a
    // later change would invalidate it.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("X509_sign");

    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);

    TestCert out;
    out.cert_file = dir / (name + ".crt");
    out.key_file = dir / (name + ".key");
    out.cert_pem = bio_text(cert_bio.get());
    write_file(out.cert_file, out.cert_pem);
    write_file(out.key_file, bio_text(key_bio.get()));
    out.der = der_of(cert.get());
    out.fingerprint = cert_fingerprint(out.der);
    return out;
}

const TestCerts& test_certs() {
    // Declared before the certificates because their initializer writes into it. Being static, it
    // keeps the files on disk until the process exits, so the paths stay usable in every test.
    static TempDir dir;
    static const TestCerts certs = [] {
        TestCerts c;
        c.ecdsa = make_cert(dir.path(), "ecdsa");
        CertOptions rsa;
        rsa.key = KeyKind::rsa2048;
        c.rsa = make_cert(dir.path(), "rsa", rsa);
        CertOptions expired;
        // The validity window runs from 30 days ago to one day ago, so it is already over.
        expired.not_before = -std::chrono::hours(24 * 30);
        expired.not_after = -std::chrono::hours(24);
        c.expired = make_cert(dir.path(), "expired", expired);
        CertOptions wrong;
        wrong.common_name = "wrong.example";
        wrong.alt_names = {"DNS:wrong.example"};
        c.wrong_name = make_cert(dir.path(), "wrong_name", wrong);
        c.other = make_cert(dir.path(), "other");
        return c;
    }();
    return certs;
}

// Binds to port 0, reads back what the kernel chose and closes the socket. Nothing reserves the
// port after that, so a caller must be ready to find it taken.
std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in addr = loopback4(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fail("bind");
    }
    const std::uint16_t port = local_port(fd);
    close(fd);
    return port;
}

int connect_to(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback4(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, so the reason connect() failed is put back for the caller.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Each probe is a full TCP connection closed at once, so the server being waited for sees it as a
// short-lived client.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    return wait_until(
        [port] {
            const int fd = connect_to(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        timeout);
}

LoopbackListener::LoopbackListener(Options options) {
    fd_ =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd_ < 0) fail("socket");
    const sockaddr_in addr = loopback4(0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, options.backlog) != 0) {
        const int err = errno;
        close(fd_);
        errno = err;
        fail("listen on 127.0.0.1");
    }
    port_ = local_port(fd_);
}

LoopbackListener::~LoopbackListener() {
    close(fd_);
}

int LoopbackListener::accept() {
    // On Linux the accepted socket does not inherit the listener's non-blocking flag, so it is
    // blocking whatever the options said. The caller owns it, and gets -1 with errno set on
    // failure.
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// ---------------------------------------------------------------------------------------------
// nginx

NginxServer::NginxServer(const TestCert& cert, const std::string& server_body,
                         NginxOptions options) {
    // Only a port conflict leads to another attempt; start_once() throws on other startup
    // failures, which ends the loop at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once(cert, server_body, options)) return;
    }
    throw std::runtime_error("nginx did not start:\n" + error_log());
}

NginxServer::~NginxServer() {
    stop();
}

std::string NginxServer::error_log() const {
    return read_file(dir() / "error.log") + read_file(dir() / "stderr.log");
}

bool NginxServer::start_once(const TestCert& cert, const std::string& server_body,
                             const NginxOptions& options) {
    port_ = free_port();
    const std::string d = dir().string();
    std::ostringstream conf;
    // Without daemon mode the spawned process stays the nginx master, so pid_ is the process that
    // waitpid() and kill() must address.
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n";
    for (const auto& module : options.modules)
        conf << "load_module /usr/lib/nginx/modules/" << module << ";\n";
    // Workers started by root would otherwise switch to an unprivileged user, which cannot enter
    // the temporary directory that mkdtemp made for its owner only.
    if (geteuid() == 0) conf << "user root;\n";
    conf << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "    access_log " << d << "/access.log;\n"
         << "    client_body_temp_path " << d << "/client_body;\n"
         << "    proxy_temp_path " << d << "/proxy;\n"
         << "    fastcgi_temp_path " << d << "/fastcgi;\n"
         << "    uwsgi_temp_path " << d << "/uwsgi;\n"
         << "    scgi_temp_path " << d << "/scgi;\n"
         << "    default_type application/octet-stream;\n"
         << "    ssl_session_cache off;\n"
         << "    ssl_session_tickets off;\n"
         << options.http_extra << "\n"
         << "    server {\n"
         << "        listen 127.0.0.1:" << port_ << " ssl;\n";
    if (options.ipv6_too) conf << "        listen [::1]:" << port_ << " ssl;\n";
    if (!options.also_on.empty())
        conf << "        listen " << options.also_on << ":" << port_ << " ssl;\n";
    conf << "        ssl_certificate " << cert.cert_file.string() << ";\n"
         << "        ssl_certificate_key " << cert.key_file.string() << ";\n"
         << server_body << "\n"
         << "    }\n"
         << "}\n";
    const fs::path conf_path = dir() / "nginx.conf";
    write_file(conf_path, conf.str());
    std::error_code ignored;
    fs::remove(dir() / "error.log", ignored);

    const std::string prefix = d + "/";
    const std::string conf_arg = conf_path.string();
    const std::string log_arg = d + "/error.log";
    const std::string out_arg = d + "/stderr.log";
    // These pointers borrow from the strings above, which must outlive the posix_spawn call; the
    // null entry ends the list.
    std::vector<const char*> argv = {"nginx",          "-p", prefix.c_str(),  "-c",
                                     conf_arg.c_str(), "-e", log_arg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_arg.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions run in the order they were added, so stdout is already the log file when stderr
    // is duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that the workers can be killed with the master as a last resort.
    posix_spawnattr_setpgroup(&attr, 0);
    // The group set above takes effect only with this flag. Zero makes the child's group id equal
    // its pid, which is what lets stop() signal -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/usr/sbin/nginx", &actions, &attr,
                               const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so fail() would not report it
    // correctly.
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start /usr/sbin/nginx: ") + std::strerror(rc));
    pid_ = pid;

    // Until it listens, or exits (a port taken meanwhile is tried again with another).
    bool exited = false;
    const bool ready = wait_until(
        [&] {
            int status = 0;
            // The child is checked before the port: if another process holds the port, a
            // connection could succeed although this nginx has already exited.
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            if (exited) return true;
            const int fd = connect_to(port_);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        std::chrono::seconds(10));
    if (exited) {
        // waitpid() has already reaped the child, so the pid is forgotten before anything throws;
        // stop() must not signal a number the system may reuse.
        pid_ = -1;
        const std::string log = error_log();
        if (log.find("Address already in use") != std::string::npos) return false;
        throw std::runtime_error("nginx exited:\n" + log);
    }
    if (ready) return true;
    stop();
    throw std::runtime_error("nginx did not listen in time:\n" + error_log());
}

void NginxServer::stop() {
    // Makes a repeated stop harmless, and covers a server that never started or has already been
    // reaped.
    if (pid_ <= 0) return;
    // Fast shutdown: tests do not wait for open connections to drain.
    kill(pid_, SIGTERM);
    if (!wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                    std::chrono::seconds(5))) {
        // The negative pid addresses the whole process group. The wait after it blocks until the
        // master is reaped, so no zombie remains.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// ---------------------------------------------------------------------------------------------
// In-process TLS server

TlsTestServer::TlsTestServer(const TestCert& cert, TlsServerOptions options)
    : options_(std::move(options)) {
    // The server writes with write(2) (OpenSSL's socket BIO): a client that has gone must fail
    // that write with EPIPE, not kill the test process.
    static std::once_flag sigpipe;
    std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) fail("SSL_CTX_new");
    if (SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
        SSL_CTX_free(ctx_);
        fail("server certificate");
    }
    // With the session cache and tickets both off, no connection can resume an earlier one, so
    // each goes through a full handshake and presents the certificate.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx_, 0);
    // Recorded while the client hello is processed: before the client can finish its handshake.
    SSL_CTX_set_tlsext_servername_callback(ctx_, on_server_name);
    // The callbacks keep a raw pointer to this object, so it must stay at the same address for as
    // long as the context is in use.
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    if (options_.on_client_hello) SSL_CTX_set_client_hello_cb(ctx_, on_hello, this);
    // Zero leaves the library's own version limit in place.
    if (options_.min_version) SSL_CTX_set_min_proto_version(ctx_, options_.min_version);
    if (options_.max_version) SSL_CTX_set_max_proto_version(ctx_, options_.max_version);

    // A borrowed pointer to the certificate inside the context, not a copy: changing it changes
    // what clients receive, and it must not be freed here.
    X509* presented = SSL_CTX_get0_certificate(ctx_);
    if (options_.mode == TlsServerOptions::Mode::mismatched_key) {
        // The certificate the server sends now carries another public key (and is properly
        // self-signed with it), while the server keeps signing the handshake with the key it
        // loaded: the key pair check passed before the swap, so OpenSSL serves it as is.
        EVP_PKEY* loaded = SSL_CTX_get0_privatekey(ctx_);
        // The replacement key is of the same kind as the loaded one, so the mismatch lies in the
        // key itself and not in its algorithm.
        PkeyPtr other =
            new_key(EVP_PKEY_is_a(loaded, "RSA") ? KeyKind::rsa2048 : KeyKind::ecdsa_p256);
        if (X509_set_pubkey(presented, other.get()) != 1 ||
            X509_sign(presented, other.get(), EVP_sha256()) == 0)
            fail("certificate swap");
    }
    // Computed after the possible swap, so it matches the certificate on the wire and not
    // necessarily the one in the file.
    presented_fingerprint_ = cert_fingerprint(der_of(presented));

    if (options_.far) {
        // The socket lives in the far namespace, yet the worker threads can accept on it from
        // here, because a socket keeps its namespace whichever thread uses it.
        listener_ = options_.far->listen();
        port_ = local_port(listener_);
        for (int i = 0; i < std::max(1, options_.threads); ++i)
            threads_.emplace_back([this] { worker(); });
        return;
    }
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("socket");
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (options_.ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        rc = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr = loopback4(0);
        rc = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || listen(listener_, 128) != 0) {
        const int saved = errno;
        close(listener_);
        SSL_CTX_free(ctx_);
        errno = saved;
        fail(options_.ipv6 ? "listen on [::1]" : "listen on 127.0.0.1");
    }
    port_ = local_port(listener_);
    // Threads start last, once the context, listener and port they depend on are set. A thread
    // count of zero or less still gives one worker.
    for (int i = 0; i < std::max(1, options_.threads); ++i)
        threads_.emplace_back([this] { worker(); });
}

relay::ServerAddress TlsTestServer::address() const {
    if (options_.far) return {options_.far->address(), port_};
    return {options_.ipv6 ? "::1" : "127.0.0.1", port_};
}

TlsTestServer::~TlsTestServer() {
    {
        // Setting the flag and shutting down the open connections under one lock leaves no gap: a
        // worker either registered its descriptor before this and gets it shut down, or sees the
        // flag and closes it itself.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    // Wakes workers blocked in accept4() on Linux. The descriptor is closed only after the joins,
    // so its number cannot be reused while a worker still holds it.
    shutdown(listener_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(listener_);
    SSL_CTX_free(ctx_);
}

int TlsTestServer::on_server_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsTestServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    // A client that sent no server name is recorded as an empty string.
    self->server_names_.emplace_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
}

int TlsTestServer::on_hello(SSL* ssl, int*, void* arg) {
    static_cast<TlsTestServer*>(arg)->options_.on_client_hello(ssl);
    // The handshake goes on whatever the hook did, since its outcome is not consulted.
    return SSL_CLIENT_HELLO_SUCCESS;
}

std::vector<std::string> TlsTestServer::server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
}

bool TlsTestServer::wait_closed(int count, std::chrono::milliseconds timeout) const {
    // The count is cumulative since the server started, so a test waiting for its second
    // connection to end passes 2, not 1.
    return wait_until([&] { return closed_.load() >= count; }, timeout);
}

// A worker serves one connection to its end before accepting the next, so the number of threads
// limits how many are served at once.
void TlsTestServer::worker() {
    while (!stopping_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single accept, so the loop goes on. Others end the worker,
            // including the one caused by the destructor's shutdown of the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                close(fd);
                return;
            }
            open_fds_.push_back(fd);
        }
        ++accepted_;
        serve(fd);
        {
            std::lock_guard lock(mutex_);
            // The descriptor leaves the list before it is closed; otherwise the destructor could
            // shut down an unrelated socket that had been given the same number.
            std::erase(open_fds_, fd);
        }
        close(fd);
        ++closed_;
    }
}

void TlsTestServer::serve(int fd) {
    using Mode = TlsServerOptions::Mode;
    char buffer[16384];
    if (options_.mode == Mode::silent) {
        // Reads and discards without ever answering, until the client closes or the destructor
        // shuts the socket down.
        while (recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        return;
    }
    if (options_.mode == Mode::close_on_hello) {
        // Waits for the first bytes, then returns so that worker() closes the connection before
        // any TLS reply.
        recv(fd, buffer, sizeof buffer, 0);
        return;
    }
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    const int accepted = SSL_accept(ssl);
    if (accepted == 1) {
        ++handshakes_;
        if (options_.after_handshake) {
            // The hook takes over the connection completely: the default read loop, its byte count
            // and the closing exchange are skipped.
            options_.after_handshake(ssl);
        } else {
            std::size_t n = 0;
            int ret = 0;
            while ((ret = SSL_read_ex(ssl, buffer, sizeof buffer, &n)) == 1) bytes_received_ += n;
            // A close_notify is answered only when the client sent one; after a fatal error,
            // SSL_shutdown must not be called.
            if (SSL_get_error(ssl, ret) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl);
        }
    }
    // The error queue belongs to the thread, so leftovers from this client would confuse
    // SSL_get_error for the next one this worker serves.
    ERR_clear_error();
    // SSL_set_fd does not hand over the descriptor, so this leaves it open for worker() to close.
    SSL_free(ssl);
}

// ---------------------------------------------------------------------------------------------

SwitchingProxy::SwitchingProxy(std::uint16_t backend) : port_(listener_.port()), backend_(backend) {
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            // The 50 ms limit is what lets the loop notice stopping_ when no client arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = listener_.accept();
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            connections_.emplace_back([this, client] { serve(client); });
        }
    });
}

void SwitchingProxy::serve(int client) {
    // The backend port is read once per connection: a switch affects clients that arrive later,
    // while established ones stay with their old backend.
    const int upstream = connect_to(backend_.load());
    if (upstream < 0) {
        ::shutdown(client, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        fds_.push_back(upstream);
    }
    char buf[16384];
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_) {
        if (::poll(p, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            // Bytes go to the other entry of the pair: i = 0 reads from the client and sends to
            // p[1], the upstream. End of stream, an error or a short send in either direction ends
            // both, and MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
            if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                closed = true;
            }
        }
        if (closed) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
}

SwitchingProxy::~SwitchingProxy() {
    stopping_ = true;
    // The order matters: once the acceptor has ended, connections_ can no longer grow, and once
    // those threads have ended, neither can fds_. The lists can then be walked without the lock,
    // and no descriptor is closed while a thread uses it.
    acceptor_.join();
    for (auto& t : connections_) t.join();
    for (int fd : fds_) ::close(fd);
}

FullBacklogListener::FullBacklogListener() {
    // Connect until the kernel stops answering SYNs: the accept queue is then full.
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that an unanswered connection attempt can be given up after a short
        // wait instead of the kernel's long retries.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to = loopback4(listener_.port());
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            fillers_.push_back(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // errno still comes from connect() here, so no call may be put in between. Becoming
        // writable is not proof of success; SO_ERROR must also be zero. An attempt still pending
        // after 200 ms counts as the sign of a full queue.
        if (errno == EINPROGRESS && poll(&p, 1, 200) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            fillers_.push_back(fd);
            continue;
        }
        // Only the unfinished attempt is closed. The established ones stay open and unaccepted in
        // fillers_, which keeps the queue full.
        close(fd);
        return;
    }
    throw std::runtime_error("the loopback listener never filled its backlog");
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) close(fd);
}

std::string framed(SSL* ssl, const std::function<void()>& write) {
    BIO* socket = SSL_get_wbio(ssl);
    // SSL_set0_wbio releases the BIO it replaces, so this extra reference keeps the socket BIO
    // alive during the swap; putting it back hands that reference over again.
    BIO_up_ref(socket);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);
    // Whatever the callback writes through ssl is collected in memory as finished TLS records and
    // does not reach the socket, so the caller can send the bytes in pieces of its choosing.
    write();
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    // Copied before the socket BIO returns, because that step frees the memory BIO and the buffer
    // data points into.
    std::string bytes(data, static_cast<std::size_t>(size));
    SSL_set0_wbio(ssl, socket);
    return bytes;
}

}  // namespace qor::test
