/*
 * Checks how ServerAddress reads typed text and writes it back, with JSON vector files, a table of
 * typed inputs and a table of built addresses. Parse results are put next to an Expect, and both
 * sides are described in one form so that a failure can be read by eye. Outside the listed
 * exceptions, an address that parses as expected must also survive being written as a URL and
 * parsed again. The listed exceptions are turned around: they have to mismatch.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "relay/values/server_address.hpp"

namespace json = boost::json;
using qor::relay::ServerAddress;

namespace {

// What parse should give: a host and port, or an error text.
struct Expect {
    std::string host;
    std::uint16_t port = 0;
    // Not empty: parse must fail with exactly this text, and host and port are not looked at.
    // Empty: parse must succeed.
    std::string error;
};

// Quoted and escaped as JSON, so that a tab or a line feed in an input shows as \t or \n in the
// failure message.
std::string json_text(std::string_view s) {
    return json::serialize(json::string(s));
}

// Gives, for instance, host "example.com" port 8443, or the word error and the quoted text; the
// overload for Expect writes the same form.
std::string describe(const qor::relay::Expected<ServerAddress, std::string>& r) {
    if (!r) return "error " + json_text(r.error());
    return "host " + json_text(r->host) + " port " + std::to_string(r->port);
}

std::string describe(const Expect& e) {
    if (!e.error.empty()) return "error " + json_text(e.error);
    return "host " + json_text(e.host) + " port " + std::to_string(e.port);
}

// A wanted error has to match in its text, not only in being an error. A wanted success needs both
// parts: the right host with port 443 instead of 8443 is a mismatch.
bool matches(const qor::relay::Expected<ServerAddress, std::string>& r, const Expect& e) {
    if (!e.error.empty()) return !r && r.error() == e.error;
    return r && r->host == e.host && r->port == e.port;
}

// parse(url(x)) must give x back.
void expect_round_trip(std::string_view input, const ServerAddress& a) {
    // This is why url() has to write port 443 out: parse gives 443 only when the text holds it,
    // and 8443 when no port is written.
    auto again = ServerAddress::parse(a.url());
    EXPECT_TRUE(again && *again == a)
        << "input " << json_text(input) << " url " << json_text(a.url()) << " parsed back as "
        << describe(again);
}

// Cases whose expectation comes from IDNA tables newer than ICU 72's (Unicode 15.0). Each was
// checked by replacing the named code points with their newer mapping (or, for the ones that
// became valid, with an already valid character of the same kind): the case then passes.
struct KnownException {
    std::string_view reason;
    // Whole keys, file name and index, as exception_reason compares them: an entry ending in #66
    // does not cover #661.
    std::vector<std::string_view> refs;
};

// Built once, at the first call. The views inside point at string literals, which live as long as
// the program, so the reasons handed out stay valid.
const std::vector<KnownException>& known_exceptions() {
    static const std::vector<KnownException> list = {
        {"Georgian capitals U+10A0..U+10C5 map to lower case since Unicode 15.1; ICU 72 disallows "
         "them",
         {"IdnaTestV2.json#398",  "IdnaTestV2.json#399",  "IdnaTestV2.json#525",
          "IdnaTestV2.json#526",  "IdnaTestV2.json#528",  "IdnaTestV2.json#532",
          "IdnaTestV2.json#535",  "IdnaTestV2.json#538",  "IdnaTestV2.json#661",
          "IdnaTestV2.json#662",  "IdnaTestV2.json#664",  "IdnaTestV2.json#666",
          "IdnaTestV2.json#669",  "IdnaTestV2.json#670",  "IdnaTestV2.json#674",
          "IdnaTestV2.json#676",  "IdnaTestV2.json#951",  "IdnaTestV2.json#952",
          "IdnaTestV2.json#956",  "IdnaTestV2.json#1338", "IdnaTestV2.json#1339",
          "IdnaTestV2.json#1397", "IdnaTestV2.json#1398", "IdnaTestV2.json#1559",
          "IdnaTestV2.json#1561", "IdnaTestV2.json#1563", "IdnaTestV2.json#1714",
          "IdnaTestV2.json#1715", "IdnaTestV2.json#1773", "IdnaTestV2.json#1775",
          "IdnaTestV2.json#1780", "IdnaTestV2.json#1793", "IdnaTestV2.json#1794",
          "IdnaTestV2.json#1828", "IdnaTestV2.json#1829", "IdnaTestV2.json#1832",
          "IdnaTestV2.json#1833", "IdnaTestV2.json#1836", "IdnaTestV2.json#1837",
          "IdnaTestV2.json#1841", "IdnaTestV2.json#1842", "IdnaTestV2.json#1843",
          "IdnaTestV2.json#1844", "IdnaTestV2.json#1989", "IdnaTestV2.json#1993",
          "IdnaTestV2.json#2031", "IdnaTestV2.json#2337", "IdnaTestV2.json#2338",
          "IdnaTestV2.json#2577", "IdnaTestV2.json#2579", "IdnaTestV2.json#2581",
          "IdnaTestV2.json#2584", "IdnaTestV2.json#2585"}},
        {"U+1E9E maps to U+00DF since Unicode 15.1; ICU 72 maps it to \"ss\"",
         {"toascii.json#86", "toascii.json#87", "IdnaTestV2.json#66", "IdnaTestV2.json#67"}},
        {"U+04C0 maps to U+04CF since Unicode 15.1; ICU 72 disallows it",
         {"toascii.json#80", "IdnaTestV2.json#1280", "IdnaTestV2.json#1281", "IdnaTestV2.json#1282",
          "IdnaTestV2.json#1283"}},
        {"U+2132 and U+2183 map to U+214E and U+2184 since Unicode 15.1; ICU 72 disallows them",
         {"toascii.json#82", "IdnaTestV2.json#1072", "IdnaTestV2.json#1073", "IdnaTestV2.json#1172",
          "IdnaTestV2.json#1173"}},
        {"U+115F, U+1160, U+FFA0, U+17B4, U+180E, U+206B and U+1D175 are ignored since Unicode "
         "15.1; "
         "ICU 72 disallows them",
         {"toascii.json#65", "toascii.json#73", "IdnaTestV2.json#1380", "IdnaTestV2.json#1381",
          "IdnaTestV2.json#1760", "IdnaTestV2.json#1761", "IdnaTestV2.json#2435",
          "IdnaTestV2.json#2528", "IdnaTestV2.json#2529"}},
        {"CJK compatibility ideographs U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF map to unified "
         "ideographs since Unicode 16; ICU 72 disallows them",
         {"toascii.json#81", "IdnaTestV2.json#357"}},
        {"U+32931 and U+32B9A (CJK Extension J) are assigned since Unicode 17; unassigned in ICU "
         "72",
         {"IdnaTestV2.json#1825", "IdnaTestV2.json#1914", "IdnaTestV2.json#1915"}},
    };
    return list;
}

// The key is the part of ref before the first space; without a space, find gives npos and substr
// takes the whole ref. An empty ref equals no entry, so a case without one is never excused.
std::optional<std::string_view> exception_reason(std::string_view ref) {
    std::string_view key = ref.substr(0, ref.find(' '));
    for (const auto& group : known_exceptions()) {
        for (auto r : group.refs) {
            if (r == key) return group.reason;
        }
    }
    return std::nullopt;
}

std::filesystem::path vectors_dir() {
    return QOR_VECTORS_DIR;
}

// The parameter is a file name in vectors_dir. One test runs for each file, with the file's cases
// looped over inside it.
class AddressVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(AddressVectors, EveryCase) {
    const auto path = vectors_dir() / GetParam();
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    const json::array cases = json::parse(text.str()).as_array();
    // An empty array would make the loop below pass without having checked anything.
    ASSERT_FALSE(cases.empty());

    int passed = 0, excused = 0;
    for (const auto& item : cases) {
        const json::object& c = item.as_object();
        const std::string input(c.at("input").as_string());
        const std::string ref = c.contains("ref") ? std::string(c.at("ref").as_string()) : "";
        Expect want;
        if (c.contains("error")) {
            want.error = std::string(c.at("error").as_string());
        } else {
            want.host = std::string(c.at("host").as_string());
            // The cast keeps the low 16 bits, so a port in the file has to be within 0 to 65535:
            // 65616 would be compared as 80.
            want.port = static_cast<std::uint16_t>(c.at("port").to_number<int>());
        }
        auto got = ServerAddress::parse(input);
        const bool ok = matches(got, want);
        // A listed case must mismatch. Once it matches, its entry no longer holds and the test
        // fails until the entry is taken out, so the list cannot outlive its reasons. Such a case
        // is counted apart and gets no round trip.
        if (auto reason = exception_reason(ref)) {
            ++excused;
            EXPECT_FALSE(ok) << ref << " is listed as a known exception (" << *reason
                             << ") but now passes: remove it from the list";
            continue;
        }
        if (ok) {
            ++passed;
            // A case that rightly ended in an error has no address to write back.
            if (got) expect_round_trip(input, *got);
        } else {
            // Does not stop the loop, so one run reports all the mismatches of the file.
            ADD_FAILURE() << "[" << ref << "] input " << json_text(input) << "\n  expected "
                          << describe(want) << "\n  got      " << describe(got);
        }
    }
    // The counts go into the test report, where the number of excused cases can be seen even when
    // the test passes.
    RecordProperty("passed", passed);
    RecordProperty("known_exceptions", excused);
}

INSTANTIATE_TEST_SUITE_P(Shared, AddressVectors,
                         ::testing::Values("address_wpt.json", "address_rules.json"),
                         [](const auto& info) {
                             // Parameter names may hold only letters, digits and underscores, so
                             // the extension is cut off: "address_wpt.json" becomes "address_wpt".
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

struct ParseCase {
    const char* input;
    Expect want;
};

// These three stay above PARSE_CASES, which copies them: objects at namespace scope in one source
// file are initialised in the order of their definitions.
const std::string INVALID(qor::relay::ADDRESS_INVALID);
const std::string EMPTY(qor::relay::ADDRESS_EMPTY);
const std::string NOT_HTTPS(qor::relay::ADDRESS_NOT_HTTPS);

Expect ok(const char* host, std::uint16_t port) {
    return {host, port, {}};
}
// The text must not be empty, or matches would take the case for a success with an empty host and
// port 0.
Expect fails(const std::string& error) {
    return {{}, 0, error};
}

const std::vector<ParseCase> PARSE_CASES = {
    // Trimming: Unicode White_Space at the ends; the URL parser then drops C0 controls at the
    // ends and tabs and newlines anywhere.
    ParseCase{"  10.0.1.20  ", ok("10.0.1.20", 8443)},
    ParseCase{"\u00A0\u2003"
              "example.com\u2028",
              ok("example.com", 8443)},
    ParseCase{" \t\r\n\u3000", fails(EMPTY)},
    ParseCase{"exa\tmple.com", ok("example.com", 8443)},
    ParseCase{"exa\nmp\rle.com:9\t000", ok("example.com", 9000)},
    ParseCase{"example.com\x01", ok("example.com", 8443)},
    ParseCase{"\x01"
              "example.com",
              fails(INVALID)},
    // Scheme checks are exact and case-sensitive.
    ParseCase{"http://example.com", fails(NOT_HTTPS)},
    ParseCase{" http://example.com", fails(NOT_HTTPS)},
    ParseCase{"HTTP://example.com", ok("http", 8443)},
    ParseCase{"Https://example.com", ok("https", 8443)},
    ParseCase{"http:/example.com", ok("http", 8443)},
    ParseCase{"https://", fails(INVALID)},
    ParseCase{"https:///", fails(INVALID)},
    ParseCase{"\\\\example.com\\path", ok("example.com", 8443)},
    // User info.
    ParseCase{"a@b@example.com", ok("example.com", 8443)},
    ParseCase{"user:pa:ss@example.com:9000", ok("example.com", 9000)},
    ParseCase{"example.com@", fails(INVALID)},
    ParseCase{"user@:80", fails(INVALID)},
    // Ports: digits only, any number of them, never past 65535; 443 only from the text.
    ParseCase{"10.0.1.20:443", ok("10.0.1.20", 443)},
    ParseCase{"10.0.1.20:0443", ok("10.0.1.20", 8443)},
    ParseCase{"10.0.1.20/x:443", ok("10.0.1.20", 443)},
    ParseCase{"example.com:0", ok("example.com", 0)},
    ParseCase{"example.com:00000000000000000000000080", ok("example.com", 80)},
    ParseCase{"example.com:65536", fails(INVALID)},
    ParseCase{"example.com:99999999999999999999999999", fails(INVALID)},
    ParseCase{"example.com:4294967377", fails(INVALID)},
    ParseCase{"example.com:80a", fails(INVALID)},
    ParseCase{"example.com: 80", fails(INVALID)},
    ParseCase{"example.com:80:90", fails(INVALID)},
    ParseCase{"[::1]:443", ok("::1", 443)},
    ParseCase{"[::443]", ok("::443", 443)},  // ":443" is in the text
    // IPv6: longest zero run compressed, the first one on ties, never a single zero piece.
    ParseCase{"[fd00::5]:9000", ok("fd00::5", 9000)},
    ParseCase{"fd00::5", fails(INVALID)},
    ParseCase{"[FD00:0:0:0:0:0:0:5]", ok("fd00::5", 8443)},
    ParseCase{"[0:0:1:0:0:0:0:1]", ok("0:0:1::1", 8443)},
    ParseCase{"[1:0:0:2:0:0:3:4]", ok("1::2:0:0:3:4", 8443)},
    ParseCase{"[1:0:2:3:4:5:6:7]", ok("1:0:2:3:4:5:6:7", 8443)},
    ParseCase{"[0:0:0:0:0:0:0:0]", ok("::", 8443)},
    ParseCase{"[1:0:0:0:0:0:0:0]", ok("1::", 8443)},
    ParseCase{"[::1.2.3.4]", ok("::102:304", 8443)},
    ParseCase{"[::ffff:1.2.3.04]", fails(INVALID)},
    ParseCase{"[::1.2.3]", fails(INVALID)},
    ParseCase{"[1::2::3]", fails(INVALID)},
    ParseCase{"[1:2:3:4:5:6:7:8:9]", fails(INVALID)},
    ParseCase{"[1:2:3:4:5:6:7]", fails(INVALID)},
    ParseCase{"[12345::]", fails(INVALID)},
    ParseCase{"[::1", fails(INVALID)},
    ParseCase{"[::1]x", fails(INVALID)},
    ParseCase{"[]", fails(INVALID)},
    // IPv4 number forms and their limits.
    ParseCase{"127.1", ok("127.0.0.1", 8443)},
    ParseCase{"0x7F.0.0.0x1", ok("127.0.0.1", 8443)},
    ParseCase{"4294967295", ok("255.255.255.255", 8443)},
    ParseCase{"4294967296", fails(INVALID)},
    ParseCase{"0xffffffff", ok("255.255.255.255", 8443)},
    ParseCase{"0x100000000", fails(INVALID)},
    ParseCase{"99999999999999999999999999999", fails(INVALID)},
    ParseCase{"00000000000000000000000000001", ok("0.0.0.1", 8443)},
    ParseCase{"1.256", ok("1.0.1.0", 8443)},
    ParseCase{"256.1", fails(INVALID)},
    ParseCase{"1.2.3.4.", ok("1.2.3.4", 8443)},
    ParseCase{"1.2.3.4.5", fails(INVALID)},
    ParseCase{"1.2.3.09", fails(INVALID)},
    ParseCase{"0x", ok("0.0.0.0", 8443)},
    ParseCase{"example.0x", fails(INVALID)},
    ParseCase{"1.2.3.4x", ok("1.2.3.4x", 8443)},
    // Percent-decoding happens before IDNA; what it leaves must still be a valid domain.
    ParseCase{"ex%41mple.com", ok("example.com", 8443)},
    ParseCase{"%C3%A9.com", ok("xn--9ca.com", 8443)},
    ParseCase{"%ff.com", fails(INVALID)},
    ParseCase{"example.com%2F", fails(INVALID)},
    ParseCase{"%31%32%37.1", ok("127.0.0.1", 8443)},
    // Bytes that are not UTF-8 count as U+FFFD.
    ParseCase{"\xFF"
              "example.com",
              fails(INVALID)},
    ParseCase{"\xC3", fails(INVALID)},
    ParseCase{"example.com/\xFF\xFE", ok("example.com", 8443)},
    // Domains.
    ParseCase{"EXAMPLE.com./x?y#z", ok("example.com.", 8443)},
    ParseCase{"xn--a.example", ok("xn--a.example", 8443)},
    ParseCase{"a..b", ok("a..b", 8443)},
    ParseCase{"exa<mple.com", fails(INVALID)},
    ParseCase{"exa^mple.com", fails(INVALID)},
};

TEST(AddressParse, OwnCases) {
    for (const auto& c : PARSE_CASES) {
        auto got = ServerAddress::parse(c.input);
        EXPECT_TRUE(matches(got, c.want)) << "input " << json_text(c.input) << "\n  expected "
                                          << describe(c.want) << "\n  got      " << describe(got);
        // Runs for any address parse gave, whether or not it was the wanted one.
        if (got) expect_round_trip(c.input, *got);
    }
}

struct AuthorityCase {
    ServerAddress address;
    const char* authority;
    const char* url;
};

// At port 443 the authority leaves the port out while the URL keeps it. An IPv6 host is held
// without brackets and gets them in both texts. The host "::443" with port 8443 puts ":443" into
// the URL's host part: the written port has to win over it when the URL is parsed back.
const std::vector<AuthorityCase> AUTHORITY_CASES = {
    AuthorityCase{{"10.0.1.20", 8443}, "10.0.1.20:8443", "https://10.0.1.20:8443"},
    AuthorityCase{{"10.0.1.20", 443}, "10.0.1.20", "https://10.0.1.20:443"},
    AuthorityCase{{"example.com", 0}, "example.com:0", "https://example.com:0"},
    AuthorityCase{{"example.com", 65535}, "example.com:65535", "https://example.com:65535"},
    AuthorityCase{{"fd00::5", 9000}, "[fd00::5]:9000", "https://[fd00::5]:9000"},
    AuthorityCase{{"::1", 443}, "[::1]", "https://[::1]:443"},
    AuthorityCase{{"::443", 8443}, "[::443]:8443", "https://[::443]:8443"},
    AuthorityCase{
        {"xn--fa-hia.example.", 80}, "xn--fa-hia.example.:80", "https://xn--fa-hia.example.:80"},
};

TEST(AddressAuthority, AuthorityAndUrl) {
    for (const auto& c : AUTHORITY_CASES) {
        EXPECT_EQ(c.address.authority(), c.authority) << c.url;
        EXPECT_EQ(c.address.url(), c.url);
        // c.url only labels a failure here; the text parsed is the one c.address writes.
        expect_round_trip(c.url, c.address);
    }
}

}  // namespace
