/*
 * Drives a client TLS connection one OpenSSL call at a time over a non-blocking socket. Each step
 * method makes a single attempt and reports either completion with an error code and byte count,
 * or the socket direction to wait for before calling again. The pin check, the client certificate
 * request and the record watcher run as OpenSSL callbacks inside those calls and reach the
 * connection's heap-allocated state through ex_data or a callback argument. `classify` turns
 * failed calls into results, so each step must clear the OpenSSL error queue and errno first. The
 * handshake has to succeed before the server verdict is awaited.
 */
#include "relay/tls_stream.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qor {

namespace {

// Messages for `TlsErrc`; a value outside the enum falls through to a generic text.
class TlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "qor.tls"; }
    std::string message(int value) const override {
        switch (static_cast<TlsErrc>(value)) {
            case TlsErrc::cert_mismatch: return std::string(CERT_MISMATCH);
            case TlsErrc::handshake_eof: return "tls handshake eof";
        }
        return "tls error";
    }
};

// Carries OpenSSL's packed error codes in the int of an `error_code` and unpacks them again for
// the message.
class OpensslCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "qor.openssl"; }
    std::string message(int value) const override {
        // Going through unsigned int undoes the narrowing in `openssl_error`: a code with bit 31
        // set is stored as a negative int, and widening that directly would sign-extend it into
        // the upper half of a 64-bit long.
        const auto code = static_cast<unsigned long>(static_cast<unsigned int>(value));
        // OpenSSL reports an alert from the peer as reason 1000 plus the alert number: alert 116
        // arrives as 1116, and the subtraction below gives 116 back.
        const int reason = ERR_GET_REASON(code);
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
            reason < SSL_AD_REASON_OFFSET + 256) {
            // OpenSSL names them "sslv3 alert …", "tlsv1 alert …", "tlsv13 alert …"; its
            // alert table alone lacks the TLS 1.3 ones.
            std::string name = SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET);
            if (const char* text = ERR_reason_error_string(code)) {
                const std::string_view full = text;
                // " alert " is 7 characters long, so "tlsv13 alert certificate required" leaves
                // "certificate required". Without that marker the name from the alert table stays.
                if (const auto at = full.find(" alert "); at != std::string_view::npos)
                    name = full.substr(at + 7);
            }
            return "received fatal alert: " + name;
        }
        // The reason string is null for codes OpenSSL has no text for; the numeric form written
        // into the buffer then stands in.
        if (const char* text = ERR_reason_error_string(code)) return text;
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        return buffer;
    }
};

boost::system::error_code openssl_error(unsigned long code) {
    return {static_cast<int>(static_cast<unsigned int>(code)), openssl_category()};
}

}  // namespace

// Error codes compare their categories by identity, so the whole program must share this one
// instance.
const boost::system::error_category& tls_category() {
    static const TlsCategory category;
    return category;
}

// Found by argument-dependent lookup; together with `is_error_code_enum` it lets a `TlsErrc` be
// written directly where an `error_code` is expected, as in `classify`.
boost::system::error_code make_error_code(TlsErrc e) {
    return {static_cast<int>(e), tls_category()};
}

const boost::system::error_category& openssl_category() {
    static const OpensslCategory category;
    return category;
}

// Asio's errno-based errors use the system category too, so `bad_descriptor` from `closed_step`
// reads "Bad file descriptor (os error 9)" on Linux, while end of file, which has a category of
// its own, gets no number.
std::string failure_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

// Tries an address literal first, then checks the name label by label in one pass. "10.0.0.1." is
// no literal because of its final dot; with the dot removed its last label is "1", all digits, so
// the result is invalid.
ServerNameKind server_name_kind(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) return ServerNameKind::ip;

    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return ServerNameKind::invalid;
    bool last_all_digits = true;
    std::size_t label_start = 0;
    // Runs one position past the end so that the last label is closed by the same branch as the
    // others; the size test comes first, which keeps `name[i]` in range.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            const std::string_view label = name.substr(label_start, i - label_start);
            // The empty test must precede `front()` and `back()`, which are undefined on an empty
            // view. It also rejects "a..b", whose second label has length 0.
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
                return ServerNameKind::invalid;
            // Overwritten at each label, so after the loop it describes the last one.
            last_all_digits = label.find_first_not_of("0123456789") == std::string_view::npos;
            label_start = i + 1;
            continue;
        }
        const char c = name[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return ServerNameKind::invalid;
    }
    return last_all_digits ? ServerNameKind::invalid : ServerNameKind::dns;
}

namespace detail {

// What one connection keeps besides its socket. Heap-allocated so that OpenSSL's callbacks can
// find it through ex_data while the stream itself moves.
struct TlsState {
    // Owned: released by `TlsStateDeleter`. Null when the constructor failed, which the step
    // methods check before use.
    SSL* ssl = nullptr;
    std::shared_ptr<PinVerifier> verifier;
    // Set once `SSL_do_handshake` has returned 1; until then `watch_records` ignores incoming
    // records.
    bool handshake_done = false;
    bool client_cert_requested = false;
    bool post_handshake_record = false;  // watched only when a client certificate was requested
};

// `SSL_free` comes first because the SSL object still holds pointers to this state.
void TlsStateDeleter::operator()(TlsState* state) const noexcept {
    if (state->ssl) SSL_free(state->ssl);
    delete state;
}

}  // namespace detail

namespace {

// One process-wide ex_data slot, reserved on first use; the static's initialisation is
// thread-safe, so connections on different threads get the same index.
int state_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

detail::TlsState* state_of(SSL* ssl) {
    return static_cast<detail::TlsState*>(SSL_get_ex_data(ssl, state_index()));
}

// Replaces chain validation: the pin is the only judge. OpenSSL still verifies the handshake
// signature with the certificate's key afterwards.
int verify_certificate(X509_STORE_CTX* store, void*) {
    // OpenSSL attaches the SSL object to the store context, and the SSL object leads to the
    // connection's state. If either link is missing, the certificate is refused.
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    detail::TlsState* state = ssl ? state_of(ssl) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!state || !state->verifier || !leaf) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    unsigned char* der = nullptr;
    // With a null output pointer `i2d_X509` allocates the buffer itself, so it must be released
    // with `OPENSSL_free`, after `check` has read it.
    const int length = i2d_X509(leaf, &der);
    if (length < 0) {
        // A code different from the mismatch one, so `classify` reports an OpenSSL error and not
        // `cert_mismatch`.
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    const bool accepted =
        state->verifier->check({reinterpret_cast<const std::uint8_t*>(der), static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    if (accepted) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // Only a pin mismatch sets this code: the handshake failure is told apart by it.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// OpenSSL calls this for protocol messages in both directions. `write_p` 0 means received, and the
// `SSL3_RT_HEADER` pseudo-type marks a record header, so the flag is raised by a record of any
// kind, an alert included.
void watch_records(int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
    auto* state = static_cast<detail::TlsState*>(arg);
    if (write_p == 0 && content_type == SSL3_RT_HEADER && state->handshake_done)
        state->post_handshake_record = true;
}

// Runs during the handshake when the server requests a client certificate. Returning 0 means there
// is none to send, and the handshake goes on without one. The record watcher is installed here, so
// connections without such a request don't pay for it.
int no_client_certificate(SSL* ssl, X509**, EVP_PKEY**) {
    if (detail::TlsState* state = state_of(ssl)) {
        state->client_cert_requested = true;
        SSL_set_msg_callback(ssl, watch_records);
        SSL_set_msg_callback_arg(ssl, state);
    }
    return 0;
}

[[noreturn]] void refused_settings() {
    std::fputs("versions TLS\n", stderr);
    std::abort();
}

// Decides what an end of stream means: `handshake_eof` during the handshake or the verdict wait, a
// clean or truncated end while data flows.
enum class Phase { handshake, data };

// Turns a failed OpenSSL call into a wait or an error. Clears the thread's error queue.
detail::Step classify(SSL* ssl, int ret, int saved_errno, Phase phase) {
    using detail::Step;
    using detail::Want;
    // Must come before `ERR_get_error`, which removes an entry from the queue that `SSL_get_error`
    // inspects. `saved_errno` is a parameter because these calls may change errno.
    const int error = SSL_get_error(ssl, ret);
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const auto eof = [phase]() -> Step {
        if (phase == Phase::handshake) return {Want::done, TlsErrc::handshake_eof, 0};
        return {Want::done, boost::asio::ssl::error::stream_truncated, 0};
    };
    switch (error) {
        case SSL_ERROR_WANT_READ: return {Want::read, {}, 0};
        case SSL_ERROR_WANT_WRITE: return {Want::write, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            if (phase == Phase::handshake) return eof();
            return {Want::done, boost::asio::error::eof, 0};
        case SSL_ERROR_SYSCALL:
            // A queued OpenSSL error is more precise than errno. With neither, the peer closed the
            // connection without close_notify.
            if (code != 0) return {Want::done, openssl_error(code), 0};
            if (saved_errno == 0) return eof();
            return {Want::done, {saved_errno, boost::system::system_category()}, 0};
        default:
            break;
    }
    // Checked before the queued code, which for a refused pin would say only that certificate
    // verification failed.
    if (phase == Phase::handshake && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION)
        return {Want::done, TlsErrc::cert_mismatch, 0};
    // OpenSSL 3 reports a missing close_notify as a protocol error of its own; it is mapped to the
    // same result as the errno 0 case above.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return eof();
    if (code == 0) return {Want::done, boost::asio::error::operation_not_supported, 0};
    return {Want::done, openssl_error(code), 0};
}

// Shared answer of the steps for a moved-from stream, a failed constructor or a closed socket.
detail::Step closed_step() { return {detail::Want::done, boost::asio::error::bad_descriptor, 0}; }

}  // namespace

std::shared_ptr<SSL_CTX> new_client_context() {
    // As in most TLS programs, a write to a connection the peer has closed must fail with EPIPE
    // rather than kill the process (OpenSSL writes with write(2)).
    static std::once_flag sigpipe;
    // This changes the signal's disposition for the whole process, once, on the first context
    // created.
    std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    SSL_CTX* ctx = SSL_CTX_new_ex(default_provider()->library_context, nullptr, TLS_client_method());
    if (!ctx) refused_settings();
    std::shared_ptr<SSL_CTX> owner(ctx, SSL_CTX_free);
    // Each setting runs only if the previous ones succeeded; a single refusal ends in
    // `refused_settings`, so no context with partial settings is returned.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
    ok = ok && SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
    // This list governs TLS 1.3; the cipher list after it governs TLS 1.2.
    ok = ok && SSL_CTX_set_ciphersuites(
                   ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") == 1;
    ok = ok && SSL_CTX_set_cipher_list(
                   ctx,
                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                   "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") == 1;
    ok = ok && SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
    ok = ok && SSL_CTX_set1_sigalgs_list(
                   ctx,
                   "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
                   "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256") == 1;
    if (!ok) refused_settings();
    ERR_clear_error();
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Renegotiation is refused: every connection makes exactly one certificate check.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // Partial writes let a large write finish after one record: 40000 bytes may report 16384, and
    // the caller sends the rest. The moving-buffer mode allows a retry from another address,
    // provided the bytes are the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Peer verification makes a refusal by `verify_certificate` end the handshake; with
    // `SSL_VERIFY_NONE` a client would carry on regardless.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, no_client_certificate);
    return owner;
}

// The context is built once and shared, while each call gets a new verifier, so concurrent
// attempts don't mix their pins.
ClientConfig client_config(std::optional<std::string_view> pin) {
    static const std::shared_ptr<SSL_CTX> shared = new_client_context();
    return {shared, std::make_shared<PinVerifier>(pin, default_provider())};
}

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, const ClientConfig& config,
                     std::string_view server_name)
    : socket_(std::move(socket)), state_(new detail::TlsState) {
    state_->verifier = config.verifier;
    state_->ssl = SSL_new(config.context.get());
    SSL* ssl = state_->ssl;
    bool ok = ssl != nullptr;
    boost::system::error_code ec;
    // OpenSSL reads and writes this descriptor itself; in blocking mode a step would stall the
    // executor's thread instead of returning a wait.
    socket_.non_blocking(true, ec);
    ok = ok && !ec && SSL_set_fd(ssl, static_cast<int>(socket_.native_handle())) == 1;
    // Must be in place before the handshake: `verify_certificate` refuses the certificate when it
    // finds no state.
    ok = ok && SSL_set_ex_data(ssl, state_index(), state_.get()) == 1;
    if (ok && !server_name.empty())
        ok = SSL_set_tlsext_host_name(ssl, std::string(server_name).c_str()) == 1;
    // The constructor doesn't throw for these failures. A null `ssl` makes later steps return
    // `bad_descriptor`, and clearing the pointer keeps the deleter from freeing the object twice.
    if (!ok) {
        // Out of memory or a closed socket: the handshake will report it.
        ERR_clear_error();
        if (ssl) SSL_free(ssl);
        state_->ssl = nullptr;
        return;
    }
    // Selects the client role, which `SSL_do_handshake` needs to know beforehand.
    SSL_set_connect_state(ssl);
}

// OpenSSL keeps the descriptor number and the `TlsState` address, and a move changes neither. A
// pending operation, however, holds the address of the `TlsStream` itself, so the stream must stay
// put until it completes.
TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
// `state_` is destroyed before `socket_`. `SSL_set_fd` leaves the descriptor's ownership with the
// socket, so freeing the SSL object doesn't close it. No close_notify is sent here; that takes
// `async_shutdown`.
TlsStream::~TlsStream() = default;

void TlsStream::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Returns a reference, so a moved-from stream needs a static null pointer to refer to.
const std::shared_ptr<PinVerifier>& TlsStream::verifier() const {
    static const std::shared_ptr<PinVerifier> none;
    return state_ ? state_->verifier : none;
}

// True may also mean an incomplete record, so a following read can still have to wait.
bool TlsStream::has_pending() const {
    return state_ && state_->ssl && SSL_has_pending(state_->ssl) == 1;
}

detail::Step TlsStream::handshake_step() {
    if (!state_ || !state_->ssl || !socket_.is_open()) return closed_step();
    SSL* ssl = state_->ssl;
    ERR_clear_error();
    // A leftover errno would be taken for this call's failure; `classify` relies on 0 to recognise
    // an end of stream.
    errno = 0;
    const int ret = SSL_do_handshake(ssl);
    if (ret != 1) return classify(ssl, ret, errno, Phase::handshake);
    state_->handshake_done = true;
    return {};
}

// Limited to TLS 1.3: in TLS 1.2 the server's Finished comes after it has processed the client's
// certificate message, so a completed handshake already includes its answer.
bool TlsStream::awaits_server_verdict() const {
    return state_ && state_->ssl && state_->handshake_done && state_->client_cert_requested &&
           SSL_version(state_->ssl) == TLS1_3_VERSION;
}

detail::Step TlsStream::verdict_step() {
    if (!state_ || !state_->ssl || !socket_.is_open()) return closed_step();
    if (state_->post_handshake_record) return {};
    ERR_clear_error();
    unsigned char byte = 0;
    std::size_t n = 0;
    errno = 0;
    // Peeking makes OpenSSL process incoming records while leaving application data in place for
    // the first `read_step`.
    const int ret = SSL_peek_ex(state_->ssl, &byte, 1, &n);
    if (ret == 1) return {};  // application data: the server is past the handshake
    // Classified as handshake although that has ended, so a server that closes now yields
    // `handshake_eof`.
    detail::Step step = classify(state_->ssl, ret, errno, Phase::handshake);
    // A session ticket is consumed inside the peek, which then still wants to read; the flag is
    // the sign that a record came. The test on `want` matters because an alert raises the flag
    // too, and its error must be returned.
    if (step.want == detail::Want::read && state_->post_handshake_record) return {};
    return step;
}

// May ask for either direction, whatever the operation. A size of 0 completes at once with 0
// bytes, without calling OpenSSL.
detail::Step TlsStream::read_step(void* data, std::size_t size) {
    if (!state_ || !state_->ssl || !socket_.is_open()) return closed_step();
    if (size == 0) return {};
    ERR_clear_error();
    std::size_t n = 0;
    errno = 0;
    const int ret = SSL_read_ex(state_->ssl, data, size, &n);
    if (ret == 1) return {detail::Want::done, {}, n};
    return classify(state_->ssl, ret, errno, Phase::data);
}

// After a wait, the call must be repeated with the same bytes, since OpenSSL may already have
// encrypted them into a pending record.
detail::Step TlsStream::write_step(const void* data, std::size_t size) {
    if (!state_ || !state_->ssl || !socket_.is_open()) return closed_step();
    if (size == 0) return {};
    ERR_clear_error();
    std::size_t n = 0;
    errno = 0;
    const int ret = SSL_write_ex(state_->ssl, data, size, &n);
    if (ret == 1) return {detail::Want::done, {}, n};
    return classify(state_->ssl, ret, errno, Phase::data);
}

detail::Step TlsStream::shutdown_step() {
    if (!state_ || !state_->ssl || !socket_.is_open()) return closed_step();
    ERR_clear_error();
    errno = 0;
    // 0 means close_notify was sent and the peer's hasn't arrived, 1 that both have passed; either
    // way the write side is closed below. A negative result may be a wait, and the step is then
    // called again.
    const int ret = SSL_shutdown(state_->ssl);
    if (ret < 0) {
        detail::Step step = classify(state_->ssl, ret, errno, Phase::data);
        if (step.want != detail::Want::done || step.ec) return step;
    }
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
    return {detail::Want::done, ec, 0};
}

}  // namespace qor
