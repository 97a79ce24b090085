#include "relay/tls/fingerprint.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <gnutls/crypto.h>

namespace qor::relay {

// Versions, then the TLS 1.3 and 1.2 suites as GnuTLS composes them from ciphers, the AEAD
// "MAC" and key exchanges (ECDSA before RSA), then the groups, then the signature schemes. Each
// ECDSA scheme is named twice, once per protocol (TLS 1.3 ties it to its curve, TLS 1.2 does
// not); both forms have the same code point, which the hello carries once.
const char* const CLIENT_PRIORITIES =
    "NONE:+VERS-TLS1.3:+VERS-TLS1.2:"
    "+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:+ECDHE-ECDSA:+ECDHE-RSA:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-"
    "SHA256:"
    "+SIGN-EDDSA-ED25519:+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-"
    "SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:"
    "+CTYPE-X509:+COMP-NULL";

CryptoProvider::CryptoProvider(const char* priorities_) : text(priorities_) {
    if (gnutls_priority_init(&priorities, text.c_str(), nullptr) < 0) {
        std::fputs("versions TLS\n", stderr);
        std::abort();
    }
}

CryptoProvider::~CryptoProvider() {
    gnutls_priority_deinit(priorities);
}

std::shared_ptr<const CryptoProvider> default_provider() {
    static const auto provider = std::make_shared<const CryptoProvider>(CLIENT_PRIORITIES);
    return provider;
}

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
    std::array<unsigned char, 32> digest{};
    // SHA-256 of a memory buffer only fails when the library cannot allocate.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) < 0)
        std::abort();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(digest.size() * 3);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i != 0) text.push_back(':');
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

std::string normalize_fingerprint(std::string_view text) {
    // Every byte of a multi-byte UTF-8 character (and every byte of an invalid sequence) is at
    // least 0x80, while an ASCII character is always a whole character of its own: keeping only
    // ASCII hex bytes is the same as walking the characters.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c >= '0' && c <= '9')
            out.push_back(c);
        else if (c >= 'A' && c <= 'F')
            out.push_back(c);
        else if (c >= 'a' && c <= 'f')
            out.push_back(static_cast<char>(c - 'a' + 'A'));
    }
    return out;
}

namespace {
std::optional<std::string> normalized_pin(std::optional<std::string_view> pin) {
    if (!pin) return std::nullopt;
    return normalize_fingerprint(*pin);
}

std::string optional_debug(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}
}  // namespace

PinVerifier::PinVerifier(std::optional<std::string_view> pin,
                         std::shared_ptr<const CryptoProvider> provider_)
    : pinned(normalized_pin(pin)), provider(std::move(provider_)) {}

bool PinVerifier::check(std::span<const std::uint8_t> der) {
    std::string fingerprint = cert_fingerprint(der);
    seen.set(fingerprint);  // recorded before the comparison, so that a refusal can quote it
    if (!pinned) return true;
    return normalize_fingerprint(fingerprint) == *pinned;
}

std::string PinVerifier::debug_description() const {
    return "PinVerifier { pinned: " + optional_debug(pinned) +
           ", seen: " + optional_debug(seen.get()) + ", provider: CryptoProvider { priorities: \"" +
           (provider ? provider->text : std::string()) + "\" } }";
}

}  // namespace qor::relay
