#include "relay/tls/tls_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <gnutls/gnutls.h>
#include <boost/asio/error.hpp>

namespace qor::relay {

struct ClientContext {
    gnutls_certificate_credentials_t credentials = nullptr;
    std::shared_ptr<const CryptoProvider> provider;

    ClientContext() = default;
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;
    ~ClientContext() {
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }
};

namespace {

// One record at most (16 KiB of data, its expansion, its header) and a little of the next.
constexpr std::size_t READ_AHEAD = 17 * 1024;
// Where the event loop reads when bytes arrive after a wait: a small record (a keystroke, a
// console's update, a small answer) whole.
constexpr std::size_t LANDING_SIZE = 2048;
// What one write step frames and sends at most: four full records.
constexpr std::size_t WRITE_STEP = 4 * TLS_RECORD_SIZE;

// Counts the whole records that arrive after the handshake, from their 5-byte headers.
struct RecordCounter {
    unsigned char header[5] = {};
    std::size_t have = 0;
    std::size_t body_left = 0;
    unsigned complete = 0;

    void feed(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (have < sizeof header) {
                header[have++] = *p++;
                --n;
                if (have == sizeof header) {
                    body_left = static_cast<std::size_t>(header[3]) << 8 | header[4];
                    if (body_left == 0) finish();
                }
                continue;
            }
            const std::size_t k = std::min(n, body_left);
            p += k;
            n -= k;
            body_left -= k;
            if (body_left == 0) finish();
        }
    }
    void finish() {
        ++complete;
        have = 0;
    }
};

}  // namespace

namespace detail {

// What one connection keeps besides its socket. Heap-allocated so that GnuTLS's callbacks find
// it through the session's pointers while the stream itself moves.
struct TlsState {
    gnutls_session_t session = nullptr;
    std::shared_ptr<const ClientContext> context;
    std::shared_ptr<PinVerifier> verifier;
    int fd = -1;

    // Bytes received and not yet handed to GnuTLS: in_data[in_begin, in_end), in the read-ahead
    // buffer `in` or in the landing buffer.
    std::unique_ptr<unsigned char[]> in;
    unsigned char* in_data = nullptr;
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    unsigned char landing[LANDING_SIZE];
    bool landing_busy = false;  // the event loop reads into it
    bool landed_eof = false;    // the event loop read the end of the stream
    // The last read filled its buffer, so the socket may hold more; after a short read only
    // readiness brings more, and a recv would find nothing; so too before the first read (the
    // server never speaks first).
    bool may_have_more = false;
    bool peer_eof = false;  // the socket read its end
    bool dry = false;       // the last attempt found nothing: only readiness brings more

    // Ciphertext GnuTLS has framed and the socket has not taken yet: out[out_begin, end). The
    // push function never reports a wait: GnuTLS believes every record sent at once, so it never
    // holds half a record of its own that a later call (a key update it owes after a read, say)
    // could send again. Back-pressure is ours: no plaintext is accepted while this is not empty.
    // While the handshake runs, everything is gathered here and leaves in one send per step
    // (GnuTLS pushes a TLS 1.3 flight in two: ChangeCipherSpec, then Finished).
    bool gathering = false;
    std::vector<unsigned char> out;
    std::size_t out_begin = 0;
    // Plaintext of the last write step whose ciphertext is still in `out`: the caller's next
    // write, with the same bytes, reports it once `out` has left.
    std::size_t accepted = 0;
    bool bye_sent = false;
    // The socket refused to send (the server reset or closed): every later write fails with it.
    // GnuTLS itself is never told, so that its session can still read what the server sent
    // before it went away (an answer that came before the end of our request).
    int write_error = 0;
    int os_error = 0;  // errno of the last failed recv or send

    bool out_pending() const { return out_begin < out.size(); }

    bool handshake_done = false;
    bool pin_refused = false;
    // The records that arrived after the handshake: whether the server has spoken since, and
    // whether the bytes received so far end at a record's end. The server's verdict on our
    // missing client certificate (TLS 1.3) is the first of them; the data read while waiting for
    // it is kept in `early`.
    std::optional<RecordCounter> after_handshake;
    std::vector<unsigned char> early;
    std::size_t early_pos = 0;
    // The first write after the handshake has been made, and whether the server had sent
    // anything by then.
    bool wrote = false;
    bool heard_before_writing = false;

    boost::system::error_code ended;  // eof or stream_truncated, reported again on each read

    Watched watched;  // among its loop's upstream connections once watched
};

void TlsStateDeleter::operator()(TlsState* state) const noexcept {
    if (state->session) gnutls_deinit(state->session);
    delete state;
}

}  // namespace detail

namespace {

using detail::Step;
using detail::TlsState;
using detail::Want;

bool flush_out(TlsState& s);

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, std::size_t size) {
    auto* s = static_cast<TlsState*>(ptr);
    if (s->in_begin == s->in_end && s->gathering && s->out_pending()) {
        // The handshake waits for more than it has: what it framed meanwhile leaves first.
        if (!flush_out(*s) && s->os_error != 0) {
            gnutls_transport_set_errno(s->session, s->os_error);
            return -1;
        }
    }
    if (s->in_begin == s->in_end) {
        if (s->landed_eof) {
            s->peer_eof = true;
            return 0;
        }
        if (!s->may_have_more) {
            // The wait that follows reads for us.
            s->dry = true;
            gnutls_transport_set_errno(s->session, EAGAIN);
            return -1;
        }
        if (!s->in) s->in = std::make_unique_for_overwrite<unsigned char[]>(READ_AHEAD);
        const ssize_t n = ::recv(s->fd, s->in.get(), READ_AHEAD, MSG_DONTWAIT);
        s->dry = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        s->may_have_more = n == static_cast<ssize_t>(READ_AHEAD);
        if (n <= 0) {
            s->in.reset();
            if (n == 0) {
                s->peer_eof = true;
                return 0;
            }
            s->os_error = errno;
            gnutls_transport_set_errno(s->session, errno);
            return -1;
        }
        s->in_data = s->in.get();
        s->in_begin = 0;
        s->in_end = static_cast<std::size_t>(n);
        if (s->after_handshake) s->after_handshake->feed(s->in_data, s->in_end);
    }
    const std::size_t k = std::min(size, s->in_end - s->in_begin);
    std::memcpy(data, s->in_data + s->in_begin, k);
    s->in_begin += k;
    // Drained: a connection that goes idle now (after its handshake, between requests) keeps
    // no buffer.
    if (s->in_begin == s->in_end) s->in.reset();
    return static_cast<ssize_t>(k);
}

int pull_timeout(gnutls_transport_ptr_t ptr, unsigned int ms) {
    auto* s = static_cast<TlsState*>(ptr);
    if (s->in_begin != s->in_end || s->landed_eof) return 1;
    pollfd p{s->fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(ms));
}

void keep_unsent(TlsState& s, const giovec_t* iov, int count, std::size_t skip) {
    for (int i = 0; i < count; ++i) {
        const auto* base = static_cast<const unsigned char*>(iov[i].iov_base);
        const std::size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        s.out.insert(s.out.end(), base + skip, base + len);
        skip = 0;
    }
}

// GnuTLS hands over all it has framed and not yet sent at once. It goes straight to the socket
// when nothing is queued before it; whatever the socket does not take waits in `out`. Only a
// failed connection is reported, never a wait.
ssize_t push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int count) {
    auto* s = static_cast<TlsState*>(ptr);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    if (s->gathering || s->out_pending()) {
        keep_unsent(*s, iov, count, 0);
        return static_cast<ssize_t>(total);
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<std::size_t>(count);
    if (s->write_error != 0) return static_cast<ssize_t>(total);  // nowhere to go any more
    ssize_t n = ::sendmsg(s->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            s->write_error = errno;
            return static_cast<ssize_t>(total);
        }
        n = 0;
    }
    keep_unsent(*s, iov, count, static_cast<std::size_t>(n));
    return static_cast<ssize_t>(total);
}

// Replaces chain validation: the pin is the only judge. GnuTLS verifies the handshake signature
// with the certificate's key on its own.
int verify_peer(gnutls_session_t session) {
    auto* s = static_cast<TlsState*>(gnutls_session_get_ptr(session));
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!s || !s->verifier || !chain || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    if (s->verifier->check({chain[0].data, chain[0].size})) return 0;
    s->pin_refused = true;  // only a pin mismatch sets it: the failure is told apart by it
    return GNUTLS_E_CERTIFICATE_ERROR;
}

int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) {
    return 0;
}

// Sends what waits in `out`. False while some is left (would block) or on an error (then
// os_error is set). A drained buffer is let go: an idle connection keeps none.
bool flush_out(TlsState& s) {
    while (s.out_pending()) {
        const ssize_t n = ::send(s.fd, s.out.data() + s.out_begin, s.out.size() - s.out_begin,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            s.os_error = s.write_error = errno;
            break;  // what is left will never leave
        }
        s.out_begin += static_cast<std::size_t>(n);
    }
    std::vector<unsigned char>().swap(s.out);
    s.out_begin = 0;
    return s.write_error == 0;
}

// The wait (or the failure) of a step whose ciphertext has not all left.
Step unflushed(const TlsState& s) {
    if (s.write_error != 0)
        return {Want::done, {s.write_error, boost::system::system_category()}, 0};
    return {Want::write, {}, 0};
}

enum class Phase { handshake, data };

Step closed_step() {
    return {Want::done, boost::asio::error::bad_descriptor, 0};
}

// GnuTLS asks to be called again: the socket was not ready, or a message was handled.
bool again(ssize_t ret) {
    return ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED;
}

// Turns a failed GnuTLS call into a wait or an error.
Step classify(TlsState& s, int ret, Phase phase) {
    if (again(ret))
        return {gnutls_record_get_direction(s.session) == 0 ? Want::read : Want::write, {}, 0};
    if (phase == Phase::handshake && s.pin_refused) return {Want::done, TlsErrc::cert_mismatch, 0};
    if (ret == GNUTLS_E_FATAL_ALERT_RECEIVED)
        return {Want::done, alert_error(static_cast<int>(gnutls_alert_get(s.session))), 0};
    // The system's own words for a reset, rather than GnuTLS's sentence about termination.
    if ((ret == GNUTLS_E_PUSH_ERROR || ret == GNUTLS_E_PULL_ERROR ||
         ret == GNUTLS_E_PREMATURE_TERMINATION) &&
        s.os_error != 0)
        return {Want::done, {s.os_error, boost::system::system_category()}, 0};
    if (s.peer_eof) {
        if (phase == Phase::handshake) return {Want::done, TlsErrc::handshake_eof, 0};
        return {Want::done, stream_truncated(), 0};
    }
    return {Want::done, gnutls_error(ret), 0};
}

[[noreturn]] void refused_settings() {
    std::fputs("versions TLS\n", stderr);
    std::abort();
}

}  // namespace

std::shared_ptr<const ClientContext> new_client_context() {
    auto context = std::make_shared<ClientContext>();
    context->provider = default_provider();
    if (gnutls_certificate_allocate_credentials(&context->credentials) < 0) refused_settings();
    gnutls_certificate_set_verify_function(context->credentials, verify_peer);
    return context;
}

ClientConfig client_config(std::optional<std::string_view> pin) {
    static const std::shared_ptr<const ClientContext> shared = new_client_context();
    return {shared, std::make_shared<PinVerifier>(pin, shared->provider)};
}

TlsStream::TlsStream(boost::asio::ip::tcp::socket socket, const ClientConfig& config,
                     std::string_view server_name)
    : socket_(std::move(socket)), state_(new detail::TlsState) {
    state_->context = config.context;
    state_->verifier = config.verifier;
    // One key share (the first group); no session tickets, so nothing is kept or offered. The
    // socket's own mode does not matter: every recv and send is told not to wait.
    const unsigned flags =
        GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS | GNUTLS_KEY_SHARE_TOP;
    if (!socket_.is_open() || !config.context || gnutls_init(&state_->session, flags) < 0) {
        // Out of memory or a closed socket: the handshake will report it.
        state_->session = nullptr;
        return;
    }
    gnutls_session_t session = state_->session;
    state_->fd = static_cast<int>(socket_.native_handle());
    bool ok = gnutls_priority_set(session, config.context->provider->priorities) >= 0;
    ok = ok &&
         gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.context->credentials) >= 0;
    if (ok && !server_name.empty())
        ok = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                    server_name.size()) >= 0;
    if (!ok) {
        gnutls_deinit(session);
        state_->session = nullptr;
        return;
    }
    gnutls_session_set_ptr(session, state_.get());
    gnutls_transport_set_ptr(session, state_.get());
    gnutls_transport_set_pull_function(session, pull);
    gnutls_transport_set_pull_timeout_function(session, pull_timeout);
    gnutls_transport_set_vec_push_function(session, push);
    // Our deadlines are the connector's; GnuTLS would otherwise poll before its reads.
    gnutls_handshake_set_timeout(session, 0);
    // Otherwise GnuTLS writes the session's secrets wherever SSLKEYLOGFILE names.
    gnutls_session_set_keylog_function(session, no_key_log);
}

TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
TlsStream::~TlsStream() = default;

void TlsStream::close() {
    // Before its descriptor's number can be another socket's.
    if (state_) state_->watched.unlink();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void TlsStream::watch_liveness(const Liveness& liveness) {
    if (!state_ || !socket_.is_open()) return;
    state_->watched.fd = static_cast<int>(socket_.native_handle());
    state_->watched.liveness = liveness;
    apply_liveness(state_->watched.fd, liveness);
    if (!state_->watched.is_linked()) detail::watch(socket_.get_executor(), state_->watched);
}

const std::shared_ptr<PinVerifier>& TlsStream::verifier() const {
    static const std::shared_ptr<PinVerifier> none;
    return state_ ? state_->verifier : none;
}

bool TlsStream::usable() const {
    return state_ && state_->session && socket_.is_open();
}

bool TlsStream::has_pending() const {
    if (!state_ || !state_->session) return false;
    return state_->in_begin != state_->in_end || state_->early_pos < state_->early.size() ||
           gnutls_record_check_pending(state_->session) > 0;
}

bool TlsStream::silent() const {
    if (!usable() || !state_->handshake_done) return false;
    const TlsState& s = *state_;
    // A record begun and not whole is the start of something: an answer, an alert.
    const bool at_record_end = !s.after_handshake || s.after_handshake->have == 0;
    if (s.ended || s.landed_eof || s.peer_eof || !at_record_end || has_pending()) return false;
    pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

bool TlsStream::quiet() {
    if (!usable() || !state_->handshake_done) return false;
    TlsState& s = *state_;
    if (s.out_pending() || s.write_error != 0) return false;
    if (silent()) return true;
    if (s.ended || has_pending()) return false;
    pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return false;
    // Something came: let the session read it now. Tickets leave it asking for more, and so does
    // the beginning of a record, which only the record counter tells apart.
    s.may_have_more = true;
    unsigned char probe[1];
    return read_step(probe, sizeof probe).want == Want::read && silent();
}

bool TlsStream::heard_before_writing() const {
    return state_ && state_->heard_before_writing;
}

bool TlsStream::can_land() const {
    return state_ && !state_->landing_busy && state_->in_begin == state_->in_end &&
           !state_->landed_eof;
}

boost::asio::mutable_buffer TlsStream::landing() {
    state_->landing_busy = true;
    return boost::asio::buffer(state_->landing, LANDING_SIZE);
}

boost::system::error_code TlsStream::landed(boost::system::error_code ec, std::size_t n) {
    TlsState& s = *state_;
    s.landing_busy = false;
    if (ec == boost::asio::error::eof) {
        // Whether that end was announced (close_notify) is for GnuTLS to say.
        s.landed_eof = true;
        return {};
    }
    if (ec) return ec;
    s.in_data = s.landing;
    s.in_begin = 0;
    s.in_end = n;
    s.may_have_more = n == LANDING_SIZE;
    if (s.after_handshake) s.after_handshake->feed(s.landing, n);
    return {};
}

detail::Step TlsStream::handshake_step() {
    if (!usable()) return closed_step();
    TlsState& s = *state_;
    const auto os_failure = [&s]() -> Step {
        return {Want::done, {s.os_error, boost::system::system_category()}, 0};
    };
    s.os_error = 0;
    if (s.out_pending()) {
        // The rest of a flight the socket did not take at once.
        if (!flush_out(s)) return s.os_error ? os_failure() : Step{Want::write, {}, 0};
        if (s.handshake_done) return {};
    }
    s.gathering = true;
    const int ret = gnutls_handshake(s.session);
    s.gathering = false;
    const bool flushed = flush_out(s);
    if (ret < 0 && !again(ret)) {
        std::vector<unsigned char>().swap(s.out);  // an alert of ours, if any, is best effort
        s.out_begin = 0;
        return classify(s, ret, Phase::handshake);
    }
    if (ret == 0) {
        s.handshake_done = true;
        s.after_handshake.emplace();
        if (s.in_begin != s.in_end)
            s.after_handshake->feed(s.in_data + s.in_begin, s.in_end - s.in_begin);
    }
    if (!flushed) return s.os_error ? os_failure() : Step{Want::write, {}, 0};
    if (ret < 0) return classify(s, ret, Phase::handshake);
    return {};
}

bool TlsStream::awaits_server_verdict() const {
    return state_ && state_->session && state_->handshake_done &&
           gnutls_certificate_client_get_request_status(state_->session) != 0 &&
           gnutls_protocol_get_version(state_->session) == GNUTLS_TLS1_3;
}

detail::Step TlsStream::verdict_step() {
    if (!usable()) return closed_step();
    TlsState& s = *state_;
    if (s.early_pos < s.early.size() || s.ended) return {};
    std::vector<unsigned char> data(TLS_RECORD_SIZE);
    s.dry = false;
    ssize_t n = gnutls_record_recv(s.session, data.data(), data.size());
    // A session ticket handled: GnuTLS asks to be called again, though bytes may be waiting.
    while (again(n) && !s.dry && gnutls_record_get_direction(s.session) == 0)
        n = gnutls_record_recv(s.session, data.data(), data.size());
    if (n > 0) {
        // Data: the server is past the handshake. Kept for the next read.
        data.resize(static_cast<std::size_t>(n));
        s.early = std::move(data);
        s.early_pos = 0;
        return {};
    }
    if (n == 0) {
        s.ended = boost::asio::error::eof;
        return {};
    }
    const Step step = classify(s, static_cast<int>(n), Phase::handshake);
    // Only records that were not alerts (a session ticket) came: the handshake was accepted.
    if (step.want == Want::read && s.after_handshake && s.after_handshake->complete > 0) return {};
    return step;
}

detail::Step TlsStream::read_step(void* data, std::size_t size) {
    if (!usable()) return closed_step();
    if (size == 0) return {};
    TlsState& s = *state_;
    if (s.early_pos < s.early.size()) {
        const std::size_t k = std::min(size, s.early.size() - s.early_pos);
        std::memcpy(data, s.early.data() + s.early_pos, k);
        s.early_pos += k;
        if (s.early_pos == s.early.size()) {
            std::vector<unsigned char>().swap(s.early);
            s.early_pos = 0;
        }
        return {Want::done, {}, k};
    }
    if (s.ended) return {Want::done, s.ended, 0};
    // Something a read owed the peer (a key update) that the socket could not take at once: it
    // leaves now if it can, else with the next write. A failure is the next write's to report.
    if (s.out_pending()) flush_out(s);
    s.os_error = 0;
    for (;;) {
        s.dry = false;
        const ssize_t n = gnutls_record_recv(s.session, data, size);
        if (n > 0) return {Want::done, {}, static_cast<std::size_t>(n)};
        if (n == 0) {
            s.ended = boost::asio::error::eof;
            return {Want::done, s.ended, 0};
        }
        // A warning alert or a renegotiation request (refused by ignoring it): read on.
        if (!again(n) && !gnutls_error_is_fatal(static_cast<int>(n))) continue;
        // A post-handshake message (a TLS 1.3 session ticket, a key update) handled: GnuTLS
        // asks to be called again although the socket, or the read-ahead, may hold more.
        if (again(n) && !s.dry && gnutls_record_get_direction(s.session) == 0) continue;
        Step step = classify(s, static_cast<int>(n), Phase::data);
        if (step.ec == stream_truncated()) s.ended = step.ec;
        return step;
    }
}

detail::Step TlsStream::write_step(const void* data, std::size_t size) {
    if (!usable()) return closed_step();
    if (size == 0) return {};
    TlsState& s = *state_;
    if (!s.wrote && s.handshake_done) {
        s.wrote = true;
        s.heard_before_writing = !silent();
    }
    if (s.write_error != 0) return unflushed(s);
    if (s.accepted > 0) {
        // The same bytes again: GnuTLS took them last time; their records are still leaving.
        if (!flush_out(s)) return unflushed(s);
        return {Want::done, {}, std::exchange(s.accepted, 0)};
    }
    // Whatever a read left to send (a key update we owe, an alert) goes first.
    if (!flush_out(s)) return unflushed(s);
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    while (sent < size && sent < WRITE_STEP) {
        const ssize_t n =
            gnutls_record_send(s.session, bytes + sent, std::min(size - sent, TLS_RECORD_SIZE));
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            if (s.out_pending()) break;  // the socket is full: the records framed so far wait
            continue;
        }
        if (sent > 0 && again(n)) break;
        return classify(s, static_cast<int>(n), Phase::data);
    }
    if (s.write_error != 0) return unflushed(s);
    if (s.out_pending()) {
        s.accepted = sent;
        return {Want::write, {}, 0};
    }
    return {Want::done, {}, sent};
}

detail::Step TlsStream::shutdown_step() {
    if (!usable()) return closed_step();
    TlsState& s = *state_;
    if (!s.bye_sent) {
        const int ret = gnutls_bye(s.session, GNUTLS_SHUT_WR);
        if (ret < 0) {
            Step step = classify(s, ret, Phase::data);
            if (step.want != Want::done || step.ec) return step;
        }
        s.bye_sent = true;
    }
    if (!flush_out(s)) return unflushed(s);
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ec);
    return {Want::done, ec, 0};
}

}  // namespace qor::relay
