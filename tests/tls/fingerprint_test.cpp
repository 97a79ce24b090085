/*
 * Checks the parts of the TLS connector that need no connection. A certificate's DER bytes are
 * hashed into a display form of colon-separated pairs; normalising reduces that form, or a pin
 * typed in another style, to bare upper-case digits, and the verifier compares the two and records
 * what it was shown. Further tables fix which hosts count as names, addresses or neither, and the
 * exact texts of connection errors and error codes. The verifier has state: it keeps the
 * fingerprint of its latest check, so a test that expects it empty needs a new one.
 */
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "relay/tls/deadline.hpp"
#include "relay/tls/fingerprint.hpp"
#include "relay/tls/tls_error.hpp"
#include "relay/tls/tls_stream.hpp"
#include "relay/tls/upstream.hpp"
#include "relay/values/error_text.hpp"
#include "tests/support/support.hpp"

namespace qor::relay {
namespace {

// A view without a copy: it is valid only as long as the characters behind it. The length comes
// from the string_view, so the terminating zero of a literal is not hashed.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Fingerprint, DisplayFormOfKnownDigests) {
    // SHA-256("abc") has the bytes 0x00 and 0x15: zero-padded pairs.
    EXPECT_EQ(cert_fingerprint(bytes("abc")),
              "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:"
              "F2:00:15:AD");
    // Empty input is not an error; it has a digest like any other.
    EXPECT_EQ(cert_fingerprint(bytes("")),
              "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:"
              "78:52:B8:55");
}

TEST(Fingerprint, CertificateFingerprintIsStableAndWellFormed) {
    const auto& cert = test::test_certs().rsa;
    const std::string first = cert_fingerprint(cert.der);
    EXPECT_EQ(first, cert_fingerprint(cert.der));
    // 32 bytes make 64 digits and 31 colons, 95 characters in all.
    ASSERT_EQ(first.size(), 95u);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Each group is two digits and a colon, so the colons sit at 2, 5, 8 and so on up to 92;
        // the last pair has none after it.
        if (i % 3 == 2)
            EXPECT_EQ(first[i], ':') << i;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) &&
                        !std::islower(first[i]))
                << i;
    }
    EXPECT_EQ(normalize_fingerprint(first).size(), 64u);
}

TEST(Fingerprint, Normalize) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Separators, controls and letters outside A to F are dropped, not rejected, so a text without
    // a hex digit gives an empty string. Some literals are split because a hex escape takes in
    // every hex digit that follows: "\x80b" in one piece would be a single, oversized escape.
    const std::vector<Case> cases = {
        {"ab:CD:0f", "ABCD0F"},
        {"ab cd-ef\n12\t34", "ABCDEF1234"},
        {"xyz GHI", ""},
        {"", ""},
        // Full-width digits and letters are dropped, not folded.
        {"０Ａ"
         "1a",
         "1A"},
        // Non-ASCII characters whose UTF-8 bytes contain no ASCII: only the ASCII around them.
        {"é"
         "e…"
         "f",
         "EF"},
        // Invalid UTF-8: stray lead and continuation bytes never count; the ASCII after them does.
        {"\xE0"
         "a\x80"
         "b\xFF"
         "c",
         "ABC"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint(c.input), c.expected) << c.input;
}

class PinVerifierTest : public ::testing::Test {
protected:
    const test::TestCert& cert = test::test_certs().ecdsa;
    const test::TestCert& other = test::test_certs().other;
};

TEST_F(PinVerifierTest, PinForms) {
    std::string lower_bare = normalize_fingerprint(cert.fingerprint);
    for (char& c : lower_bare) c = static_cast<char>(std::tolower(c));
    std::string spaced = cert.fingerprint;
    for (char& c : spaced)
        if (c == ':') c = ' ';
    std::string dashed = cert.fingerprint;
    for (char& c : dashed)
        if (c == ':') c = '-';
    // Used for the two near misses: without the first digit it has 63, with one added 65. Both
    // must be refused, so neither a partial match nor a prefix is enough.
    const std::string digits = normalize_fingerprint(cert.fingerprint);

    struct Case {
        std::optional<std::string> pin;
        bool accepted;
    };
    // The first and last rows mark the difference between no pin, which accepts everything, and an
    // empty pin, which accepts nothing.
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {cert.fingerprint, true},
        {lower_bare, true},
        {spaced, true},
        {dashed, true},
        {"  " + cert.fingerprint + "\n", true},
        {digits.substr(1), false},   // one digit short
        {digits + "0", false},       // one digit more
        {other.fingerprint, false},  // another certificate
        {"zz::--", false},           // normalises to nothing
        {"", false},
    };
    for (const auto& c : cases) {
        // A new verifier for each row, so that seen starts empty and can't hold the result of the
        // row before. The pin is passed as a view of the row's string, which outlives the
        // verifier.
        PinVerifier verifier(c.pin ? std::optional<std::string_view>(*c.pin) : std::nullopt,
                             default_provider());
        EXPECT_FALSE(verifier.seen.get().has_value());
        EXPECT_EQ(verifier.check(cert.der), c.accepted) << c.pin.value_or("(none)");
        // Recorded whether accepted or not, always the presented certificate's, never the pin.
        EXPECT_EQ(verifier.seen.get(), cert.fingerprint);
    }
}

TEST_F(PinVerifierTest, PinnedIsNormalisedOnceAndSeenFollowsTheLastCheck) {
    PinVerifier verifier(std::string_view("aa:bb"), default_provider());
    // A pin of the wrong length is kept as it is, not reported; it simply matches no certificate.
    EXPECT_EQ(verifier.pinned, "AABB");
    EXPECT_EQ(verifier.provider, default_provider());
    verifier.check(cert.der);
    verifier.check(other.der);
    // Both checks above are refused, as four digits can't equal 64, and the second replaces what
    // the first recorded.
    EXPECT_EQ(verifier.seen.get(), other.fingerprint);
    const std::string description = verifier.debug_description();
    // If "pinned" were missing, find would return npos, the largest value, and the comparison
    // would fail.
    EXPECT_LT(description.find("pinned"), description.find("seen"));
    EXPECT_LT(description.find("seen"), description.find("provider"));
    EXPECT_NE(description.find(other.fingerprint), std::string::npos);
}

TEST(ServerName, Kinds) {
    struct Case {
        std::string host;
        ServerNameKind kind;
    };
    const std::string label63(63, 'a');
    // A host is tried as an address literal or as a DNS name. A final dot is allowed after a name
    // but not alone, and a label may hold 63 characters, not 64. In the last rows three labels of
    // 63, three dots and 61 more make 253; four labels of 63 with their dots make 255.
    const std::vector<Case> cases = {
        {"localhost", ServerNameKind::dns},
        {"qor.example.com", ServerNameKind::dns},
        {"qor.example.com.", ServerNameKind::dns},
        {"xn--bcher-kva.example", ServerNameKind::dns},
        {"under_score.example", ServerNameKind::dns},
        {"a1.b2", ServerNameKind::dns},
        {"127.0.0.1", ServerNameKind::ip},
        {"::1", ServerNameKind::ip},
        {"fd00::5", ServerNameKind::ip},
        {"127.1", ServerNameKind::invalid},  // looks numeric but is no address literal
        {"10.0.0.256", ServerNameKind::invalid},
        {"", ServerNameKind::invalid},
        {".", ServerNameKind::invalid},
        {"a..b", ServerNameKind::invalid},
        {"-a.example", ServerNameKind::invalid},
        {"a-.example", ServerNameKind::invalid},
        {"foo!bar", ServerNameKind::invalid},
        {"a$b.example", ServerNameKind::invalid},
        {"café.example", ServerNameKind::invalid},
        {std::string(64, 'a') + ".example", ServerNameKind::invalid},
        {std::string(63, 'a') + ".example", ServerNameKind::dns},
        // 253 characters is the longest name; 255 is too long although every label fits.
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a'), ServerNameKind::dns},
        {label63 + "." + label63 + "." + label63 + "." + label63, ServerNameKind::invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(server_name_kind(c.host), c.kind) << c.host;
}

TEST(ConnectErrorText, Templates) {
    using Kind = ConnectError::Kind;
    // The kind picks the sentence and the text goes into it unchanged, so these strings are the
    // whole message that a user gets.
    EXPECT_EQ((ConnectError{Kind::CertChanged, "AB:CD"}.display()),
              "le certificat du serveur a changé (nouvelle empreinte : AB:CD)");
    EXPECT_EQ((ConnectError{Kind::Unreachable, "délai dépassé"}.display()),
              "serveur injoignable : délai dépassé");
    EXPECT_EQ((ConnectError{Kind::TlsFailed, "nom de serveur invalide"}.display()),
              "échec de la connexion sécurisée : nom de serveur invalide");
}

TEST(FailureText, Sources) {
    struct Case {
        boost::system::error_code ec;
        std::string text;
    };
    // The wording depends on the category as well as the number: 111 is an errno only in the
    // system category. An alert without a registered name, such as 200, falls back to its number.
    const std::vector<Case> cases = {
        {{111, boost::system::system_category()}, "Connection refused (os error 111)"},
        {TlsErrc::cert_mismatch, "CERT_MISMATCH"},
        {TlsErrc::handshake_eof, "tls handshake eof"},
        {stream_truncated(), "stream truncated"},
        {DeadlineErrc::expired, "délai dépassé"},
        // Alerts by their registered names, not GnuTLS's sentences ("Error in protocol version").
        {alert_error(GNUTLS_A_PROTOCOL_VERSION), "received fatal alert: protocol version"},
        {alert_error(GNUTLS_A_CERTIFICATE_REQUIRED), "received fatal alert: certificate required"},
        {alert_error(GNUTLS_A_HANDSHAKE_FAILURE), "received fatal alert: handshake failure"},
        {alert_error(GNUTLS_A_BAD_CERTIFICATE), "received fatal alert: bad certificate"},
        {alert_error(GNUTLS_A_UNRECOGNIZED_NAME), "received fatal alert: unrecognized name"},
        {alert_error(200), "received fatal alert: alert 200"},
        // GnuTLS's own failures in its words, never a bare code.
        {gnutls_error(GNUTLS_E_PK_SIG_VERIFY_FAILED),
         "Public key signature verification has failed."},
        {gnutls_error(GNUTLS_E_UNEXPECTED_PACKET), "An unexpected TLS packet was received."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_text(c.ec), c.text) << c.ec.category().name() << " " << c.ec.value();
}

}  // namespace
}  // namespace qor::relay
