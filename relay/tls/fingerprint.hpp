#pragma once
// Certificate fingerprints and the verifier that judges a server's certificate by its pin alone.
//
// Display form: SHA-256 of the end-entity certificate's DER bytes, 32 upper-case hex pairs joined
// by ":" (95 characters). Fingerprints are only ever compared through normalize_fingerprint.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

#include "relay/values/guarded.hpp"

namespace qor::relay {

// The marker a pin mismatch, and nothing else, puts into a handshake failure's text.
inline constexpr std::string_view CERT_MISMATCH = "CERT_MISMATCH";

// The crypto provider shared by the TLS client configuration and its verifiers: GnuTLS's own
// algorithms, narrowed to what the client offers by one priority list, parsed once. The list
// names, in preference order, the protocol versions, the cipher suites, the key exchange groups
// and the signature schemes that the client advertises and accepts for handshake signatures.
struct CryptoProvider {
    explicit CryptoProvider(const char* priorities);
    ~CryptoProvider();
    CryptoProvider(const CryptoProvider&) = delete;
    CryptoProvider& operator=(const CryptoProvider&) = delete;

    std::string text;                        // the priority string
    gnutls_priority_t priorities = nullptr;  // its parsed form, shared by every session
};

// The priority string of every upstream connection.
extern const char* const CLIENT_PRIORITIES;

// The one provider instance of the process. Aborts with "versions TLS" if GnuTLS refuses
// CLIENT_PRIORITIES.
std::shared_ptr<const CryptoProvider> default_provider();

// Display form of the certificate given as DER bytes. Any bytes are hashed; it cannot fail.
std::string cert_fingerprint(std::span<const std::uint8_t> der);

// Only the ASCII hex digits of the text, in order, letters upper-cased. The text is walked as
// UTF-8: the bytes of a non-ASCII character (or of an invalid sequence) never count.
std::string normalize_fingerprint(std::string_view text);

// One per connection attempt, shared by the TLS configuration (which calls check during the
// handshake) and the connector (which reads seen afterwards).
struct PinVerifier {
    PinVerifier(std::optional<std::string_view> pin,
                std::shared_ptr<const CryptoProvider> provider);

    const std::optional<std::string> pinned;   // normalised; absent: every certificate is accepted
    Guarded<std::optional<std::string>> seen;  // display form of the last certificate checked
    const std::shared_ptr<const CryptoProvider> provider;

    // The certificate check: records the fingerprint first, then accepts it when there is no
    // pin or when it matches the pin. Only the end-entity certificate is looked at.
    bool check(std::span<const std::uint8_t> der);

    // "PinVerifier { pinned: …, seen: …, provider: … }", for diagnostics.
    std::string debug_description() const;
};

}  // namespace qor::relay
