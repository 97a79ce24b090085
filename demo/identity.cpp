/*
 * Creates, stores and reads back the certificate and private key the demo server presents.
 * load_identity() drives the rest: it makes the state directory, has generate_pem() build a new
 * pair when asked to or when no file is found, stores it with write_private(), and passes the text
 * through parse_identity(). Fresh and stored identities thus go through the same check and get
 * their fingerprint in the same way. Failures come back as French messages in the Expected's
 * error, not as exceptions of this code's own.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "identity.hpp"

namespace qor::demo {

using namespace qor::relay;
namespace {

namespace fs = std::filesystem;

// One deleter with an overload per OpenSSL type, so that Owned<T> picks the matching free function
// and early returns release what was built so far.
struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reports the oldest queued error, usually the root cause, and empties the thread's queue so that
// later failures are not described by leftovers.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "erreur OpenSSL";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string fingerprint_of(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // SHA-256 gives 32 bytes, hence 64 digits and 31 colons, 95 characters. Byte 0xA7 becomes
    // "A7": high half first.
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) out += ':';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

Expected<std::string, std::string> generate_pem() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    Owned<BIGNUM> serial(BN_new());
    if (!key || !cert || !serial) return unexpected(openssl_error());

    // From here on each step runs only if ok still holds, so the first failure skips the following
    // steps and is reported once at the end. A serial of at most 127 bits fits 16 bytes with the
    // sign bit clear, so it stays positive in DER.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
              // An hour of slack for clocks that are slightly behind; two years of validity.
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 365 * 24 * 3600) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* common_name =
        reinterpret_cast<const unsigned char*>("Serveur Qor de démonstration");
    // Issuer and subject are the same name, as a self-signed certificate requires.
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, common_name, -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1;

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is given as both issuer and subject. The "hash" key identifier is computed
    // from the subject's public key, so X509_set_pubkey must have run before this.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        {NID_subject_key_identifier, "hash"},
    };
    for (const auto& [nid, value] : extensions) {
        Owned<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
        // X509_add_ext stores a copy, so ext is still ours to free.
        ok = ok && ext && X509_add_ext(cert.get(), ext.get(), -1) == 1;
    }
    // Signing comes last because the signature covers the extensions and all other fields; a later
    // change would invalidate it.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;

    Owned<BIO> out(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted; what restricts access to it is the file's mode.
    // The certificate goes first, the order parse_identity() reads.
    ok = ok && out && PEM_write_bio_X509(out.get(), cert.get()) == 1 &&
         PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) return unexpected("création du certificat impossible : " + openssl_error());
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied into a string before out is
    // freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string system_error(int err) {
    return std::strerror(err);
}

// Written beside the target and renamed over it, so that a running server never reads half a file.
Expected<void, std::string> write_private(const fs::path& target, const std::string& content) {
    const fs::path temporary = target.string() + ".tmp";
    ::unlink(temporary.c_str());
    // O_EXCL after the unlink guarantees a newly created file: mode 0600 would not apply to a
    // leftover one, and a link under that name is not followed.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return unexpected("écriture de " + temporary.string() +
                          " impossible : " + system_error(errno));
    std::size_t done = 0;
    // write() may take only a part: of 3000 bytes, a first call taking 1000 leaves done at 1000
    // and the next one offers 2000. An interrupted call is simply repeated.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return unexpected("écriture de " + temporary.string() +
                              " impossible : " + system_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the final name does not point at content that has
    // yet to reach the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return unexpected("écriture de " + target.string() + " impossible : " + system_error(err));
    }
    return {};
}

Expected<Identity, std::string> parse_identity(std::string pem, const fs::path& file) {
    // The BIO reads pem in place without copying, so pem may be moved away only after both reads
    // are done.
    Owned<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Both reads advance through the same BIO. A key placed before the certificate is skipped by
    // the first read and then not found by the second.
    Owned<X509> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    Owned<EVP_PKEY> key(cert ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)
                             : nullptr);
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return unexpected(file.string() +
                          " n'est pas un certificat suivi de sa clé (relancez avec --regenerate)");
    }
    return Identity{std::move(pem), fingerprint_of(cert.get())};
}

}  // namespace

Expected<fs::path, std::string> default_state_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value is ignored and the next source tried. Nothing is created here.
    if (state != nullptr && state[0] == '/') return fs::path(state) / "qor-demo";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return fs::path(home) / ".local" / "state" / "qor-demo";
    return unexpected(std::string(
        "ni XDG_STATE_HOME ni HOME ne donnent de dossier d'état (utilisez --state-dir)"));
}

fs::path identity_file(const fs::path& state_dir) {
    return state_dir / "certificat.pem";
}

Expected<Identity, std::string> load_identity(const fs::path& state_dir, bool regenerate) {
    std::error_code ec;
    // Missing parents get default permissions; only the last directory is made with 0700. One that
    // already exists is accepted and keeps its mode.
    if (state_dir.has_parent_path()) fs::create_directories(state_dir.parent_path(), ec);
    // The directory holds a private key: only its owner may list it.
    if (ec || (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST)) {
        const std::string reason = ec ? ec.message() : system_error(errno);
        return unexpected("création du dossier " + state_dir.string() + " impossible : " + reason);
    }
    const fs::path file = identity_file(state_dir);

    if (regenerate || !fs::exists(file, ec)) {
        auto pem = generate_pem();
        if (!pem) return unexpected(std::move(pem).error());
        auto written = write_private(file, *pem);
        if (!written) return unexpected(std::move(written).error());
        return parse_identity(std::move(*pem), file);
    }

    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) return unexpected("lecture de " + file.string() + " impossible");
    return parse_identity(content.str(), file);
}

}  // namespace qor::demo
