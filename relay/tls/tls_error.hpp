#pragma once
// The failures of a TLS connection as typed error codes, and the one function that turns any of
// them into the text the user reads.
//
//   TlsErrc          our own outcomes: the pin refused the certificate, the server hung up
//                    during the handshake;
//   gnutls_error     GnuTLS's negative error codes, read as gnutls_strerror words;
//   alert_error      a fatal alert the peer sent, by its number;
//   system errors    errno values, as the operating system words them;
//   stream_truncated the TCP connection ended without close_notify: the data may have been
//                    cut short by an attacker or a crash.

#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace qor::relay {

enum class TlsErrc {
    cert_mismatch = 1,  // "CERT_MISMATCH": the presented certificate is not the pinned one
    handshake_eof,      // "tls handshake eof": the server closed the connection mid-handshake
    stream_truncated,   // "stream truncated": a TCP end without the peer's close_notify
};
const boost::system::error_category& tls_category();
boost::system::error_code make_error_code(TlsErrc e);

}  // namespace qor::relay

namespace boost::system {
template <>
struct is_error_code_enum<qor::relay::TlsErrc> : std::true_type {};
}  // namespace boost::system

namespace qor::relay {

// A GnuTLS error code (GNUTLS_E_…, negative); the message is the library's sentence.
const boost::system::error_category& gnutls_category();
boost::system::error_code gnutls_error(int code);

// A fatal alert received from the peer, by its number (RFC 8446 and earlier). The message is
// "received fatal alert: {name}" with the alert's registered name in words, e.g.
// "received fatal alert: protocol version", "… certificate required".
const boost::system::error_category& alert_category();
boost::system::error_code alert_error(int description);

// TlsErrc::stream_truncated.
boost::system::error_code stream_truncated();

}  // namespace qor::relay
