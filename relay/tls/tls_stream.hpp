#pragma once
// TLS over a TCP socket, driven directly through GnuTLS: the session reads and writes the
// socket itself, never waiting (MSG_DONTWAIT), and the asynchronous operations wait for
// readiness with socket.async_wait in the direction GnuTLS was interrupted in
// (gnutls_record_get_direction).
//
// System calls: GnuTLS asks for each record in two pieces (its 5-byte header, then its body);
// the session's pull function serves both from one larger recv, so that a record, and often
// the records behind it, cost one system call. The read-ahead buffer exists only while bytes
// flow: it is released as soon as it is drained, so an idle connection holds none.
//
// Writes: GnuTLS is told that every record it frames has left; what the socket does not take
// waits in the stream's own output buffer, and a write completes once its records have left.
// GnuTLS thus never holds half a record across calls, which a read in between (a key update the
// server asks back) would otherwise make it send twice. A wait for
// reading is a read by the event loop into a small landing buffer of the stream, so that the
// bytes come with the wake-up: no readiness re-armed per wait (an epoll_ctl each, and a
// spurious wake-up for writing on a socket that once waited to write), no recv that finds
// nothing after a short read. Each handshake step leaves in one send; a write step frames up to
// four records.
//
// TlsStream meets Beast's AsyncReadStream and AsyncWriteStream. One read and one write may be
// pending at the same time, provided they are started from the same thread (a connection lives
// on one single-threaded loop). End of stream:
//   - the peer's close_notify (or a TCP EOF after it) reads as boost::asio::error::eof;
//   - a TCP EOF without close_notify reads as qor::relay::TlsErrc::stream_truncated, since the
//     data may have been cut short by an attacker or a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "relay/tls/fingerprint.hpp"
#include "relay/tls/liveness.hpp"
#include "relay/tls/tls_error.hpp"

namespace qor::relay {

// What every attempt shares: certificate credentials without any trust anchor or client
// certificate, whose certificate check hands the server's certificate to the attempt's verifier,
// and the provider's parsed priorities. Sessions never keep or offer session data, so sharing
// it resumes nothing.
struct ClientContext;

// The TLS client configuration of one connection attempt: the shared context and this
// attempt's verifier.
struct ClientConfig {
    std::shared_ptr<const ClientContext> context;
    std::shared_ptr<PinVerifier> verifier;
};

// pin: any fingerprint text (normalised by the verifier); none accepts every certificate.
// Aborts with "versions TLS" if GnuTLS refuses the fixed settings.
ClientConfig client_config(std::optional<std::string_view> pin);

// A new context with the same settings; the connector shares one instead (benchmarks compare).
std::shared_ptr<const ClientContext> new_client_context();

// The largest TLS record's plaintext: what one read of a stream gives at most, and what one record
// of a write carries.
inline constexpr std::size_t TLS_RECORD_SIZE = 16384;

class TlsStream;

namespace detail {
struct TlsState;
struct TlsStateDeleter {
    void operator()(TlsState* state) const noexcept;
};

enum class Want : unsigned char { done, read, write };
struct Step {
    Want want = Want::done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

// Drives one GnuTLS call to completion: retries it each time the socket is ready in the
// direction GnuTLS was interrupted in. An immediate result is posted, never delivered inline.
template <class Call, bool WithSize>
class TlsOp {
public:
    TlsOp(TlsStream& stream, Call call) : stream_(&stream), call_(std::move(call)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {});
    // A wait for reading ended with bytes landed in the stream.
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t landed);

private:
    TlsStream* stream_;
    Call call_;
    std::optional<Step> result_;
    bool waited_ = false;
};
}  // namespace detail

class TlsStream {
public:
    using executor_type = boost::asio::any_io_executor;

    // Takes a connected TCP socket and wraps it in a client-side TLS session with the
    // configuration's context and verifier. server_name: sent as SNI unless empty.
    TlsStream(boost::asio::ip::tcp::socket socket, const ClientConfig& config,
              std::string_view server_name);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&& other) noexcept;
    ~TlsStream();

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // Closes the TCP connection at once, without close_notify; pending operations end with
    // operation_aborted, later ones with bad_descriptor.
    void close();
    // The verifier of the attempt that opened this connection.
    const std::shared_ptr<PinVerifier>& verifier() const;
    // On the socket's loop: the system's TCP finds out a server that drops off (liveness.hpp),
    // and the loop's checks reach this connection until it closes.
    void watch_liveness(const Liveness& liveness);

    // Client handshake: void(error_code). A pin mismatch ends it with TlsErrc::cert_mismatch.
    template <class Token>
    auto async_handshake(Token&& token) {
        auto call = [](TlsStream& s) { return s.handshake_step(); };
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::TlsOp<decltype(call), false>(*this, call), token, socket_);
    }

    // TLS 1.3 lets the client end its handshake before the server has judged the client
    // certificate it asked for (we never send one): a server that requires one aborts only
    // afterwards. True after such a handshake; async_await_server_verdict then waits for the
    // server's first record: an alert (e.g. "received fatal alert: certificate required") is
    // the refusal, anything else (a session ticket, data) means the handshake was accepted.
    // Data read meanwhile is kept for the next read.
    bool awaits_server_verdict() const;
    template <class Token>
    auto async_await_server_verdict(Token&& token) {
        auto call = [](TlsStream& s) { return s.verdict_step(); };
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::TlsOp<decltype(call), false>(*this, call), token, socket_);
    }

    // void(error_code, size_t): at most one TLS record's worth of data.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        boost::asio::mutable_buffer first;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() != 0) {
                first = b;
                break;
            }
        }
        auto call = [first](TlsStream& s) { return s.read_step(first.data(), first.size()); };
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::TlsOp<decltype(call), true>(*this, call), token, socket_);
    }

    // void(error_code, size_t): at most one TLS record. Several small buffers are gathered into
    // one record rather than sent as one record each.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        boost::asio::const_buffer first;
        std::size_t non_empty = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (non_empty++ == 0) first = b;
        }
        std::vector<unsigned char> gathered;
        if (non_empty > 1 && first.size() < TLS_RECORD_SIZE) {
            gathered.resize(std::min(TLS_RECORD_SIZE, boost::asio::buffer_size(buffers)));
            boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
        }
        auto call = [first, gathered = std::move(gathered)](TlsStream& s) {
            return gathered.empty() ? s.write_step(first.data(), first.size())
                                    : s.write_step(gathered.data(), gathered.size());
        };
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            detail::TlsOp<decltype(call), true>(*this, std::move(call)), token, socket_);
    }

    // void(error_code): sends close_notify, then shuts the TCP connection down for writing.
    // Does not wait for the peer's close_notify.
    template <class Token>
    auto async_shutdown(Token&& token) {
        auto call = [](TlsStream& s) { return s.shutdown_step(); };
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            detail::TlsOp<decltype(call), false>(*this, call), token, socket_);
    }

    // Decrypted or received bytes that the session holds and the socket's readiness does not
    // show: read before waiting.
    bool has_pending() const;

    // For a connection that has carried nothing since its handshake: true while the peer has
    // neither closed it nor sent anything but whole post-handshake messages (TLS 1.3 session
    // tickets, which are read here), so that nothing it receives is a record begun before now.
    // Never waits. False means the connection must not be used.
    bool quiet();
    // For a connection that has carried something: true when the server had sent something
    // (a byte of a record, its end) before the first byte this side wrote after the handshake.
    // Whatever that begins cannot answer what was written.
    bool heard_before_writing() const;

    // For the operations' waits for reading: whether the landing buffer is free (and nothing
    // is left to read before it), the buffer itself, and what landed (the error to report, if
    // any; the end of the stream is left for GnuTLS to judge).
    bool can_land() const;
    boost::asio::mutable_buffer landing();
    boost::system::error_code landed(boost::system::error_code ec, std::size_t n);

    // One attempt of each GnuTLS call, never waiting; used by the operations above and by
    // callers that serve a ready socket at once. Want::write: wait for writability, then call
    // the same step again with the same bytes (the stream may already hold their records, and
    // then reports them taken once they have left). Want::read:
    // wait through the stream's own asynchronous read, whose wait reads for the stream; after a
    // short read the stream does not ask the socket again until then.
    detail::Step handshake_step();
    detail::Step verdict_step();
    detail::Step read_step(void* data, std::size_t size);
    detail::Step write_step(const void* data, std::size_t size);
    detail::Step shutdown_step();

private:
    // A session and an open socket: neither failed to start nor closed since.
    bool usable() const;
    // Nothing has arrived since the last whole record the session read: nothing buffered, no
    // record begun, no end of stream, nothing waiting at the socket. Never reads.
    bool silent() const;

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<detail::TlsState, detail::TlsStateDeleter> state_;
};

template <class Call, bool WithSize>
template <class Self>
void detail::TlsOp<Call, WithSize>::operator()(Self& self, boost::system::error_code wait_ec) {
    if (!result_) {
        if (wait_ec) {
            result_ = Step{Want::done, wait_ec, 0};
        } else {
            Step step = call_(*stream_);
            if (step.want == Want::read && stream_->can_land()) {
                waited_ = true;
                stream_->socket().async_read_some(stream_->landing(), std::move(self));
                return;
            }
            if (step.want != Want::done) {
                waited_ = true;
                stream_->socket().async_wait(step.want == Want::read
                                                 ? boost::asio::socket_base::wait_read
                                                 : boost::asio::socket_base::wait_write,
                                             std::move(self));
                return;
            }
            result_ = step;
            if (!waited_) {
                // Still inside the initiating call: complete from the executor instead.
                boost::asio::post(std::move(self));
                return;
            }
        }
    }
    if constexpr (WithSize)
        self.complete(result_->ec, result_->bytes);
    else
        self.complete(result_->ec);
}

template <class Call, bool WithSize>
template <class Self>
void detail::TlsOp<Call, WithSize>::operator()(Self& self, boost::system::error_code ec,
                                               std::size_t landed) {
    (*this)(self, stream_->landed(ec, landed));
}

}  // namespace qor::relay
