#pragma once
// TLS over a TCP socket, driven directly through OpenSSL: the SSL object reads and writes the
// non-blocking socket itself (SSL_set_fd), and the asynchronous operations wait for readiness
// with socket.async_wait whenever OpenSSL wants to read or write. No intermediate buffers are
// kept, and OpenSSL releases its record buffers while a connection is idle.
//
// TlsStream meets Beast's AsyncReadStream and AsyncWriteStream. One read and one write may be
// pending at the same time, provided they are started from the same strand (never from two
// threads at once). End of stream:
//   - the peer's close_notify (or a TCP EOF after it) reads as boost::asio::error::eof;
//   - a TCP EOF without close_notify reads as boost::asio::ssl::error::stream_truncated, since the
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
#include <openssl/types.h>

#include "relay/fingerprint.hpp"

namespace qor {

// Failures of our own TLS layer, besides OpenSSL's errors and the operating system's.
enum class TlsErrc {
    cert_mismatch = 1,  // "CERT_MISMATCH": the presented certificate is not the pinned one
    handshake_eof,      // "tls handshake eof": the server closed the connection mid-handshake
};
const boost::system::error_category& tls_category();
boost::system::error_code make_error_code(TlsErrc e);
}  // namespace qor

namespace boost::system {
template <>
struct is_error_code_enum<qor::TlsErrc> : std::true_type {};
}  // namespace boost::system

namespace qor {

// OpenSSL's packed error codes (ERR_get_error); the message is the readable reason, or
// "received fatal alert: {alert}" for an alert the peer sent.
const boost::system::error_category& openssl_category();

// The failure's text as the user is shown it: "{message} (os error {n})" for an operating-system
// error, the message otherwise.
std::string failure_text(const boost::system::error_code& ec);

// What a host is as a TLS server name.
//   dns: a name that may be sent as SNI: ASCII, at most 253 characters (one trailing dot
//        allowed), labels of 1 to 63 letters, digits, "-" or "_" that neither begin nor end with
//        "-", and a last label that is not all digits (that would be an IPv4 address);
//   ip: an IPv4 or IPv6 address literal (IPv6 without brackets): no SNI is sent;
//   invalid: anything else.
enum class ServerNameKind { dns, ip, invalid };
ServerNameKind server_name_kind(std::string_view host);

// The TLS client configuration of one connection attempt: the context (shared by all attempts:
// session cache off, no tickets kept, so nothing is ever resumed) and this attempt's verifier.
struct ClientConfig {
    std::shared_ptr<SSL_CTX> context;
    std::shared_ptr<PinVerifier> verifier;
};

// pin: any fingerprint text (normalised by the verifier); none accepts every certificate.
// Aborts with "versions TLS" if OpenSSL refuses the fixed settings.
ClientConfig client_config(std::optional<std::string_view> pin);

// A new context with the same settings; the connector shares one instead (benchmarks compare).
std::shared_ptr<SSL_CTX> new_client_context();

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

// Drives one OpenSSL call to completion: retries it each time the socket is ready in the
// direction OpenSSL asked for. An immediate result is posted, never delivered inline.
template <class Call, bool WithSize>
class TlsOp {
public:
    TlsOp(TlsStream& stream, Call call) : stream_(&stream), call_(std::move(call)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {});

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

    // Takes a connected TCP socket and wraps it in a client-side TLS connection with the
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
    // Data is only peeked at, never consumed.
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
        constexpr std::size_t record = 16384;
        boost::asio::const_buffer first;
        std::size_t non_empty = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (non_empty++ == 0) first = b;
        }
        std::vector<unsigned char> gathered;
        if (non_empty > 1 && first.size() < record) {
            gathered.resize(std::min(record, boost::asio::buffer_size(buffers)));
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

    // Decrypted or received bytes that OpenSSL holds and the socket's readiness does not show.
    bool has_pending() const;

    // One attempt of each OpenSSL call; used by the operations above.
    detail::Step handshake_step();
    detail::Step verdict_step();
    detail::Step read_step(void* data, std::size_t size);
    detail::Step write_step(const void* data, std::size_t size);
    detail::Step shutdown_step();

private:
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

}  // namespace qor
