#include "relay/fingerprint.hpp"

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

namespace qor {

std::shared_ptr<const CryptoProvider> default_provider() {
    static const auto provider = std::make_shared<const CryptoProvider>();
    return provider;
}

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
    // Fetched once from the provider rather than looked up again on every handshake.
    static EVP_MD* const sha256 = EVP_MD_fetch(default_provider()->library_context, "SHA2-256", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 of a memory buffer only fails when the library cannot allocate.
    if (!sha256 || EVP_Digest(der.data(), der.size(), digest.data(), &length, sha256, nullptr) != 1)
        std::abort();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 3);
    for (unsigned int i = 0; i < length; ++i) {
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
        if (c >= '0' && c <= '9') out.push_back(c);
        else if (c >= 'A' && c <= 'F') out.push_back(c);
        else if (c >= 'a' && c <= 'f') out.push_back(static_cast<char>(c - 'a' + 'A'));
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
    return "PinVerifier { pinned: " + optional_debug(pinned) + ", seen: " + optional_debug(seen.get()) +
           ", provider: CryptoProvider { library_context: " +
           (provider && provider->library_context ? "custom" : "default") + " } }";
}

}  // namespace qor
