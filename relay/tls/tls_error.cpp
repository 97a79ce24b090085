/*
 * Puts the relay's own TLS outcomes, GnuTLS error codes and alert numbers into three Boost error
 * categories, so that a plain error_code can carry any of them. The factory functions only pair a
 * number with its category; the words are looked up when message() is called. One number means
 * different things in different categories, so codes must be compared whole, not by value alone.
 * The categories hold no state.
 */
#include "relay/tls/tls_error.hpp"

#include <string_view>

#include <gnutls/gnutls.h>

#include "relay/tls/fingerprint.hpp"

namespace qor::relay {

namespace {

class TlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "qor.tls"; }
    std::string message(int value) const override {
        // Without a default label, compilers can warn about an enumerator that has no text; a
        // value outside the enum falls through to the general wording below.
        switch (static_cast<TlsErrc>(value)) {
            case TlsErrc::cert_mismatch:
                return std::string(CERT_MISMATCH);
            case TlsErrc::handshake_eof:
                return "tls handshake eof";
            case TlsErrc::stream_truncated:
                return "stream truncated";
        }
        return "tls error";
    }
};

class GnutlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "gnutls"; }
    std::string message(int value) const override { return gnutls_strerror(value); }
};

// The registered names, as the TLS documents write them with spaces for underscores. GnuTLS's
// own descriptions ("Error in protocol version") are sentences of its own making; these names
// are the ones every TLS implementation's users know.
std::string_view alert_name(int description) {
    switch (description) {
        case 0:
            return "close notify";
        case 10:
            return "unexpected message";
        case 20:
            return "bad record mac";
        case 21:
            return "decryption failed";
        case 22:
            return "record overflow";
        case 30:
            return "decompression failure";
        case 40:
            return "handshake failure";
        case 41:
            return "no certificate";
        case 42:
            return "bad certificate";
        case 43:
            return "unsupported certificate";
        case 44:
            return "certificate revoked";
        case 45:
            return "certificate expired";
        case 46:
            return "certificate unknown";
        case 47:
            return "illegal parameter";
        case 48:
            return "unknown ca";
        case 49:
            return "access denied";
        case 50:
            return "decode error";
        case 51:
            return "decrypt error";
        case 60:
            return "export restriction";
        case 70:
            return "protocol version";
        case 71:
            return "insufficient security";
        case 80:
            return "internal error";
        case 86:
            return "inappropriate fallback";
        case 90:
            return "user canceled";
        case 100:
            return "no renegotiation";
        case 109:
            return "missing extension";
        case 110:
            return "unsupported extension";
        case 111:
            return "certificate unobtainable";
        case 112:
            return "unrecognized name";
        case 113:
            return "bad certificate status response";
        case 114:
            return "bad certificate hash value";
        case 115:
            return "unknown psk identity";
        case 116:
            return "certificate required";
        case 120:
            return "no application protocol";
    }
    // An empty view marks a number that has no entry, which AlertCategory::message takes as its
    // cue to print the number itself.
    return {};
}

class AlertCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls.alert"; }
    std::string message(int value) const override {
        const std::string_view known = alert_name(value);
        // For example, 40 gives "received fatal alert: handshake failure", while 200, which has no
        // name above, gives "received fatal alert: alert 200".
        return "received fatal alert: " +
               (known.empty() ? "alert " + std::to_string(value) : std::string(known));
    }
};

}  // namespace

const boost::system::error_category& tls_category() {
    // Boost compares categories without an id of their own by address, so equal codes need one
    // shared instance. The static is built on the first call, and C++ makes that safe across
    // threads.
    static const TlsCategory category;
    return category;
}

boost::system::error_code make_error_code(TlsErrc e) {
    return {static_cast<int>(e), tls_category()};
}

const boost::system::error_category& gnutls_category() {
    static const GnutlsCategory category;
    return category;
}

boost::system::error_code gnutls_error(int code) {
    // The code keeps its sign, since gnutls_strerror looks it up by that value. Zero would make an
    // error_code that tests as success, so this is for failed calls.
    return {code, gnutls_category()};
}

const boost::system::error_category& alert_category() {
    static const AlertCategory category;
    return category;
}

boost::system::error_code alert_error(int description) {
    return {description, alert_category()};
}

boost::system::error_code stream_truncated() {
    // Converts through the is_error_code_enum specialization, which makes error_code call
    // make_error_code. TlsStream::read_step compares with this result to remember a cut-off stream
    // and report it again on later reads.
    return TlsErrc::stream_truncated;
}

}  // namespace qor::relay
