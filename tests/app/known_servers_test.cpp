/*
 * Checks how a list of known servers is written, parsed, ordered and changed on disk, and how
 * local relay ports are derived and picked. The format tests work on strings in memory:
 * serialize_known gives the bytes, parse_known reads them back, and a table of inputs fixes what
 * is skipped and what makes the whole text unreadable. The KnownFile tests run the same functions
 * through real files, with servers.json as the list and server.json as the saved server laid over
 * it on loading. They share a temporary directory per test, and the order of the note calls
 * matters, since a record's dates, pin history and place in the list come from the calls before.
 * The port tests use fixed ranges, plus the running kernel's own range and real loopback
 * listeners.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "src/core/app_identity.hpp"
#include "src/core/known_servers.hpp"
#include "src/core/relay_ports.hpp"
#include "tests/support/support.hpp"

namespace qor::app {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in KnownServer's own
// namespace. It prints the number of pin changes, not their contents, and leaves out login_origins
// and other: two records that differ just there look alike in a failure message.
inline void PrintTo(const KnownServer& s, std::ostream* os) {
    *os << "KnownServer{" << s.address << ", " << s.fingerprint << ", " << s.first_trusted << ", "
        << s.last_used << ", " << s.port << ", " << s.pin_history.size() << " changes}";
}
}  // namespace qor::app

namespace fs = std::filesystem;
using qor::app::KnownServer;
using qor::app::PinChange;
using qor::app::PortRange;
using qor::app::Saved;

namespace {

// Gives "" for a file that can't be opened, so an expected text must not be empty if the file's
// presence matters.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The empty braces are the end-of-stream iterator. Binary mode keeps the bytes as they are,
    // which the exact comparisons below rely on.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes a view with its length, so bytes such as NUL are written too. The parent directory must
// exist already; the stream does not create it.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// These constants are defined before the tables that use them, because globals in one source file
// are initialised from top to bottom.
const std::string FP_A = "AA:01";
const std::string FP_B = "BB:02";
const std::string T1 = "2025-03-12T14:05:09Z";
const std::string T2 = "2025-04-01T08:00:00Z";

// A record as if never dated: first_trusted and the pin history stay empty, and last_used is empty
// unless given. Port 0 stands for a port not known.
KnownServer server(std::string address, std::string fp, std::string last_used = {},
                   std::uint16_t port = 0) {
    return KnownServer{std::move(address), std::move(fp), {}, std::move(last_used), port, {}, {}};
}

// Keeps the list's order, so comparing the result checks the order as well as the members.
std::vector<std::string> addresses(const std::vector<KnownServer>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) out.push_back(s.address);
    return out;
}

// The written form, whole: what a user finds in the file.
TEST(KnownFormat, ExactBytes) {
    // Between them the two records cover what is optional. The first has both dates and a pin
    // change; the second has no dates, so those two members are left out, while port 0 and an
    // empty pin_history are still written. Neither has login origins, and no login_origins member
    // appears. The quotes in the second fingerprint must come out escaped.
    KnownServer a{"https://10.0.1.20:8443", "AB:CD", T1, T2, 24857, {{"AB:00", "AB:CD", T2}}, {}};
    KnownServer b = server("https://qor.exemple.fr", "EF:\"01\"");
    EXPECT_EQ(qor::app::serialize_known({a, b}),
              "{\n"
              "  \"version\": 1,\n"
              "  \"servers\": [\n"
              "    {\n"
              "      \"address\": \"https://10.0.1.20:8443\",\n"
              "      \"fingerprint\": \"AB:CD\",\n"
              "      \"first_trusted\": \"2025-03-12T14:05:09Z\",\n"
              "      \"last_used\": \"2025-04-01T08:00:00Z\",\n"
              "      \"port\": 24857,\n"
              "      \"pin_history\": [\n"
              "        {\n"
              "          \"old\": \"AB:00\",\n"
              "          \"new\": \"AB:CD\",\n"
              "          \"date\": \"2025-04-01T08:00:00Z\"\n"
              "        }\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"address\": \"https://qor.exemple.fr\",\n"
              "      \"fingerprint\": \"EF:\\\"01\\\"\",\n"
              "      \"port\": 0,\n"
              "      \"pin_history\": []\n"
              "    }\n"
              "  ]\n"
              "}");
    // An empty list stays on one line as [], and there is no newline after the last brace.
    EXPECT_EQ(qor::app::serialize_known({}), "{\n  \"version\": 1,\n  \"servers\": []\n}");
}

// A server's login origins, written after its history and before what a later version added;
// read forgivingly: written again in their canonical form, once each, anything else left out.
TEST(KnownFormat, LoginOriginsAsTheyWereAccepted) {
    // The origins are already canonical here, so writing and reading them must give back an equal
    // record. The substring fixes the place of the member: after pin_history, before what comes
    // from other.
    KnownServer a = server("https://10.0.1.20:8443", "AB");
    a.login_origins = {"https://idp.example", "https://[::1]:9443"};
    a.other = boost::json::parse(R"({"note":"x"})").as_object();
    const std::string bytes = qor::app::serialize_known({a});
    EXPECT_NE(bytes.find("      \"pin_history\": [],\n"
                         "      \"login_origins\": [\n"
                         "        \"https://idp.example\",\n"
                         "        \"https://[::1]:9443\"\n"
                         "      ],\n"
                         "      \"note\": \"x\"\n"),
              std::string::npos)
        << bytes;
    const auto back = qor::app::parse_known(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<KnownServer>{a});

    // Ten entries go in and two come out. The first loses its capitals, its default port 443 and
    // its final slash, which makes the second a duplicate. The IPv6 address 0:0::1 is shortened to
    // ::1 and keeps port 9443. The number, the null, plain http, a path, a user name, a missing //
    // and a missing scheme each drop their own entry without touching the rest.
    const auto read = qor::app::parse_known(
        R"({"version":1,"servers":[{"address":"https://a","fingerprint":"AA","login_origins":)"
        R"(["HTTPS://IdP.Example:443/","https://idp.example",5,"http://idp.example",)"
        R"("https://idp.example/login","https://user@idp.example","https://[0:0::1]:9443",)"
        R"("https:idp.example","idp.example",null]}]})");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].login_origins,
              (std::vector<std::string>{"https://idp.example", "https://[::1]:9443"}));
    // The dropped entries must not turn up in other, or they would be written back to the file as
    // unknown members.
    EXPECT_TRUE((*read)[0].other.empty());
    // A login_origins that is no array reads as an empty list, and the server itself is kept.
    const auto not_a_list = qor::app::parse_known(
        R"({"version":1,"servers":[{"address":"https://a","fingerprint":"AA","login_origins":"x"}]})");
    ASSERT_TRUE(not_a_list);
    EXPECT_TRUE((*not_a_list)[0].login_origins.empty());
}

// What a later version adds to a record comes back as it was, and reads again the same.
TEST(KnownFormat, RoundTripKeepsWhatALaterVersionAdded) {
    // Covers an IPv6 address, a pin change with an empty date, and nested values of several JSON
    // types in other. The second server has the highest port, 65535.
    KnownServer a{
        "https://[::1]:8443", "AB:CD", T1, T2, 24857, {{"00", "11", T1}, {"11", "AB:CD", ""}}, {}};
    a.other = boost::json::parse(R"({"login_sites":[{"origin":"https://idp.exemple.fr",)"
                                 R"("since":null,"n":[1,2.5,true,{}]}],"note":"é\n"})")
                  .as_object();
    const std::vector<KnownServer> list = {a, server("https://b:8443", "FF", "", 65535)};
    const std::string bytes = qor::app::serialize_known(list);
    const auto back = qor::app::parse_known(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
    // Comparing bytes is stricter than comparing records: Boost.JSON objects are equal whatever
    // the order of their members, while the text also shows a changed order.
    EXPECT_EQ(qor::app::serialize_known(*back), bytes);
    // Unknown members are indented like the known ones, six spaces for a member of a record, and
    // not squeezed onto one line.
    EXPECT_NE(bytes.find("\n      \"login_sites\": [\n        {\n"), std::string::npos) << bytes;
}

// One input for parse_known. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string bytes;
    // An empty list and no value are different results: the first is a readable file without
    // servers, the second a text that is refused whole.
    std::optional<std::vector<std::string>> addresses;  // nothing: the file is not read at all
};

// Without this GoogleTest would have no readable form for the parameter; the name is enough to
// find the row.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Both arguments are pasted in as raw JSON, unescaped. That lets a case pass a version such as
// "1.0" or a quoted one, or a servers text that is malformed on purpose.
std::string file_of(const std::string& servers, const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"servers":[)" + servers + "]}";
}

// The smallest record that is accepted: an address and a fingerprint, both non-empty strings.
const std::string A = R"({"address":"https://a","fingerprint":"AA"})";
const std::string B = R"({"address":"https://b","fingerprint":"BB"})";

// The dividing line is the level of the damage. A bad entry inside a sound list costs that entry
// alone, and a repeated address gives one record. Broken JSON, text after the value, a comment, a
// version other than the integer 1, or a servers member that is missing or no array refuses the
// whole text. In "truncated", file_of puts 24 characters before the list and the first record has
// 42, so the cut at 60 falls inside that record, after its "fingerprint" key.
const std::vector<ParseCase> PARSE_CASES = {
    {"empty_list", file_of(""), std::vector<std::string>{}},
    {"two", file_of(A + "," + B), std::vector<std::string>{"https://a", "https://b"}},
    {"other_top_members_and_space", " \n" + file_of(A).insert(1, R"("later":{"x":[1]},)") + "\n",
     std::vector<std::string>{"https://a"}},
    // entries left out, the rest read
    {"entry_without_fingerprint", file_of(R"({"address":"https://x"},)" + A),
     std::vector<std::string>{"https://a"}},
    {"entry_with_empty_address", file_of(R"({"address":"","fingerprint":"F"},)" + B),
     std::vector<std::string>{"https://b"}},
    {"entry_not_an_object", file_of(R"("https://x",null,[1],)" + B),
     std::vector<std::string>{"https://b"}},
    {"fingerprint_not_a_string", file_of(R"({"address":"https://x","fingerprint":5},)" + A),
     std::vector<std::string>{"https://a"}},
    {"repeated_address", file_of(A + "," + R"({"address":"https://a","fingerprint":"ZZ"})"),
     std::vector<std::string>{"https://a"}},
    // not read
    {"not_json", "{\"version\":1,\"servers\":[", std::nullopt},
    {"truncated", file_of(A + "," + B).substr(0, 60), std::nullopt},
    {"trailing_text", file_of(A) + " x", std::nullopt},
    {"two_values", file_of(A) + file_of(B), std::nullopt},
    {"comment", "/* c */" + file_of(A), std::nullopt},
    {"array_on_top", "[" + A + "]", std::nullopt},
    {"later_version", file_of(A, "2"), std::nullopt},
    {"version_zero", file_of(A, "0"), std::nullopt},
    {"version_as_text", file_of(A, "\"1\""), std::nullopt},
    {"version_as_fraction", file_of(A, "1.0"), std::nullopt},
    {"no_version", R"({"servers":[)" + A + "]}", std::nullopt},
    {"no_list", R"({"version":1})", std::nullopt},
    {"list_not_an_array", R"({"version":1,"servers":{}})", std::nullopt},
    {"invalid_utf8", file_of(R"({"address":"https://\xff","fingerprint":"F"})"), std::nullopt},
    {"empty_file", "", std::nullopt},
};

// Empty because the cases need no shared state; GetParam gives the row.
class KnownParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KnownParse, ReadsWhatItCan) {
    const ParseCase& c = GetParam();
    const auto parsed = qor::app::parse_known(c.bytes);
    // ASSERT, not EXPECT: once both sides agree on having a value, c.addresses can be dereferenced
    // below.
    ASSERT_EQ(parsed.has_value(), c.addresses.has_value());
    if (parsed) {
        EXPECT_EQ(addresses(*parsed), *c.addresses);
    }
}

// The last argument names the tests after the rows instead of numbering them, so a single row can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, KnownParse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Members of the wrong form read as not known; the entry stays.
TEST(KnownFormat, MembersOfTheWrongFormReadAsNotKnown) {
    // Four records, each readable by its address and fingerprint. For the ports, 70000 is above
    // the 16-bit limit of 65535, -1 is below zero, "8443" is text and 8443.0 is a fraction: each
    // becomes 0. A last_used without its final Z is refused like a number in its place.
    const auto parsed = qor::app::parse_known(file_of(
        R"({"address":"https://a","fingerprint":"AA","first_trusted":"12/03/2025",)"
        R"("last_used":20250312,"port":70000,"pin_history":[{"old":"1","new":"2","date":"hier"},)"
        R"({"old":"2"},{"new":"3"},"x",{"old":"2","new":"AA","date":"2025-04-01T08:00:00Z"}]},)"
        R"({"address":"https://b","fingerprint":"BB","port":-1,"pin_history":{}},)"
        R"({"address":"https://c","fingerprint":"CC","port":"8443","last_used":"2025-04-01T08:00:00"},)"
        R"({"address":"https://d","fingerprint":"DD","port":8443.0})"));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 4u);
    const KnownServer& a = (*parsed)[0];
    EXPECT_EQ(a.first_trusted, "");
    EXPECT_EQ(a.last_used, "");
    EXPECT_EQ(a.port, 0);
    // Of five history entries two survive. A bad date is merely blanked, so 1 to 2 stays; an entry
    // lacking old or new, or one that is no object, is dropped.
    EXPECT_EQ(a.pin_history, (std::vector<PinChange>{{"1", "2", ""}, {"2", "AA", T2}}));
    // A known member with a wrong value does not move to other, so it isn't written back.
    EXPECT_TRUE(a.other.empty());
    // Starts at 1, since the first record has a history and was checked above.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ((*parsed)[i].port, 0) << (*parsed)[i].address;
        EXPECT_EQ((*parsed)[i].last_used, "") << (*parsed)[i].address;
        EXPECT_TRUE((*parsed)[i].pin_history.empty()) << (*parsed)[i].address;
    }
}

// In the first case T2 is later than T1, so b comes before c; a and d have no date and follow in
// address order. The named server goes ahead of that order even with no date, and a name that
// isn't in the list must not add an entry.
TEST(KnownOrder, TheReconnectedServerFirstThenByLastUse) {
    struct Case {
        const char* name;
        std::vector<KnownServer> list;
        std::optional<std::string> first;
        std::vector<std::string> expected;
    } cases[] = {
        {"by last use, unknown last, then by address",
         {server("https://d", "", ""), server("https://c", "", T1), server("https://a", "", ""),
          server("https://b", "", T2)},
         std::nullopt,
         {"https://b", "https://c", "https://a", "https://d"}},
        {"the reconnected one first, even never used",
         {server("https://a", "", T2), server("https://b", "", ""), server("https://c", "", T1)},
         "https://b",
         {"https://b", "https://a", "https://c"}},
        {"a first server that is not in the list changes nothing",
         {server("https://a", "", T1), server("https://b", "", T2)},
         "https://z",
         {"https://b", "https://a"}},
        {"empty", {}, "https://a", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sorts the list in place. A null pointer means that no server is to go first; otherwise
        // it points into the case, which outlives the call.
        qor::app::order_known(c.list, c.first ? &*c.first : nullptr);
        EXPECT_EQ(addresses(c.list), c.expected);
    }
}

TEST(KnownWithSaved, ServerJsonHoldsForItsServer) {
    // The two servers differ in pin, date and port, so a value taken from the wrong record would
    // show.
    const std::vector<KnownServer> list = {server("https://a", FP_A, T1, 20001),
                                           server("https://b", FP_B, T2, 20002)};
    // Not in the list (the first start of this version): added first, dates not known.
    auto added = qor::app::with_saved(list, Saved{"https://c", "CC", 40000});
    EXPECT_EQ(addresses(added), (std::vector<std::string>{"https://c", "https://a", "https://b"}));
    EXPECT_EQ(added[0], server("https://c", "CC", "", 40000));
    // In it: its pin and port as server.json has them, the rest as the list has it.
    auto overlaid = qor::app::with_saved(list, Saved{"https://b", "B2", 40000});
    // An overlaid record keeps its place at index 1, unlike an added one, which goes to the front.
    // Its date T2 comes from the list, its pin and port from the saved server.
    EXPECT_EQ(overlaid[1], server("https://b", "B2", T2, 40000));
    EXPECT_EQ(overlaid[0], list[0]);
    // No port in server.json: the list's stays.
    EXPECT_EQ(qor::app::with_saved(list, Saved{"https://a", FP_A, 0})[0].port, 20001);
    // With no saved server the list comes back unchanged.
    EXPECT_EQ(qor::app::with_saved(list, std::nullopt), list);
}

TEST(KnownTime, WrittenInUtc) {
    // 1741788309 is 20159 days of 86400 seconds, which reach 2025-03-12, plus 50709 seconds, which
    // are 14:05:09. A result in local time would fail on a machine whose zone is not at UTC.
    EXPECT_EQ(qor::app::utc_time_text(std::chrono::system_clock::from_time_t(1741788309)), T1);
}

// Gives each test its own configuration directory, so that a list written by one test can't be
// read by another.
class KnownFile : public ::testing::Test {
protected:
    fs::path known() const { return dir_ / "servers.json"; }
    fs::path saved() const { return dir_ / "server.json"; }
    // Reads the files again at each call, so a check after a change sees what reached the disk,
    // with server.json's values laid over it.
    std::vector<KnownServer> load() const { return qor::app::load_known(config_dir_); }
    // Returns void because ASSERT_TRUE needs that. A failure ends this helper but not the calling
    // test.
    void note(const std::string& address, const std::string& fp, std::uint16_t port,
              const std::string& now) {
        ASSERT_TRUE(qor::app::note_connection(config_dir_, address, fp, port, now));
    }

    // Members are initialised in the order of declaration: dir_ is built from tmp_'s path, so tmp_
    // has to stay first.
    qor::test::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "config" / std::string(qor::app::APP_ID);
    // Stands in for the lookup of the user's real directory. It returns the path and creates
    // nothing. It holds this, which is valid as long as the fixture lives.
    qor::app::ConfigDirFn config_dir_ = [this]() -> qor::relay::Expected<fs::path, std::string> {
        return dir_;
    };
};

TEST_F(KnownFile, NothingAtAllIsAnEmptyList) {
    EXPECT_TRUE(load().empty());
    // Loading leaves the directory in place but must not create servers.json.
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_FALSE(fs::exists(known()));
}

// servers.json missing (the first start of this version) or broken: server.json's server alone.
TEST_F(KnownFile, MissingOrBrokenListIsServerJsonsServer) {
    ASSERT_TRUE(qor::app::write_saved(config_dir_, Saved{"https://a", FP_A, 40123}));
    const std::vector<KnownServer> from_saved = {server("https://a", FP_A, "", 40123)};
    EXPECT_EQ(load(), from_saved);
    // A list cut short, one with version 2, and three NUL bytes. The last needs its explicit
    // length, since a plain C string would end at the first NUL and be empty.
    for (const std::string& broken :
         {std::string("{\"version\":1,\"servers\":[{\"address\":\"https://b\""), file_of(B, "2"),
          std::string("\0\0\0", 3)}) {
        write_file(known(), broken);
        EXPECT_EQ(load(), from_saved) << broken;
    }
    // A directory under the list's name can't be read as a file, and must fall back in the same
    // way as broken contents. It is removed before the next step, which has to write there.
    fs::remove(known());
    fs::create_directory(known());
    EXPECT_EQ(load(), from_saved);
    fs::remove(known());

    // The next change writes the list whole, server.json's server in it first.
    note("https://b", FP_B, 20002, T1);
    // Reads servers.json directly instead of through load(), which would put server.json's server
    // first even if it had not been written.
    EXPECT_EQ(addresses(*qor::app::parse_known(read_file(known()))),
              (std::vector<std::string>{"https://a", "https://b"}));
    EXPECT_EQ(read_file(saved()), qor::app::serialize_saved(Saved{"https://a", FP_A, 40123}))
        << "server.json is never written here";
}

TEST_F(KnownFile, AConnectionMakesOrUpdatesItsRecordOnly) {
    note("https://a", FP_A, 20001, T1);
    note("https://b", FP_B, 20002, T1);
    // A first connection sets both dates to the given time, and a new record goes after those
    // already there.
    EXPECT_EQ(load(), (std::vector<KnownServer>{{"https://a", FP_A, T1, T1, 20001, {}, {}},
                                                {"https://b", FP_B, T1, T1, 20002, {}, {}}}));

    // The same pin in another spelling is no change of the pin.
    note("https://a", "aa 01", 20011, T2);
    // "AA:01" and "aa 01" differ in case and separator alone, so no history entry is made. The new
    // spelling, the port and last_used are taken over; first_trusted stays at T1.
    EXPECT_EQ(load()[0], (KnownServer{"https://a", "aa 01", T1, T2, 20011, {}, {}}));

    // A new pin: the change in A's history, B untouched.
    note("https://a", "AA:99", 20011, "2025-05-01T00:00:00Z");
    const auto now = load();
    EXPECT_EQ(now[0].fingerprint, "AA:99");
    // The old value is "aa 01", the spelling stored by the call before, not the first one.
    EXPECT_EQ(now[0].pin_history,
              (std::vector<PinChange>{{"aa 01", "AA:99", "2025-05-01T00:00:00Z"}}));
    EXPECT_EQ(now[1], (KnownServer{"https://b", FP_B, T1, T1, 20002, {}, {}}));
    // Written whole through a temporary file, which is gone.
    std::vector<std::string> names;
    // Listing the directory shows any leftover beside the list. No server.json is expected, as
    // this test saves none.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"servers.json"});
}

// server.json's pin is the old one when the list lacks the server's record.
TEST_F(KnownFile, TheChangeIsTheOneFromServerJsonsPin) {
    // The saved server is the sole source of the old pin here, since servers.json does not exist
    // yet.
    ASSERT_TRUE(qor::app::write_saved(config_dir_, Saved{"https://a", "OLD", 40123}));
    note("https://a", FP_A, 40123, T1);
    // load() still shows OLD because server.json's pin wins over the list's, though the history
    // already holds the change. The file itself, read below, has the new pin. first_trusted stays
    // empty: a server taken from server.json has no known date, and the connection does not invent
    // one.
    EXPECT_EQ(load()[0], (KnownServer{"https://a", "OLD", "", T1, 40123, {{"OLD", FP_A, T1}}, {}}))
        << "server.json, rewritten by the command next, still has the old pin";
    const auto written = qor::app::parse_known(read_file(known()));
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)[0],
              (KnownServer{"https://a", FP_A, "", T1, 40123, {{"OLD", FP_A, T1}}, {}}));
}

TEST_F(KnownFile, ForgettingOneKeepsTheOthers) {
    note("https://a", FP_A, 20001, T1);
    note("https://b", FP_B, 20002, T2);
    const std::string before = read_file(known());
    // Forgetting an unknown address counts as success, not as an error.
    ASSERT_TRUE(qor::app::forget_known(config_dir_, "https://z"));
    EXPECT_EQ(read_file(known()), before) << "nothing to forget, nothing written";
    ASSERT_TRUE(qor::app::forget_known(config_dir_, "https://a"));
    EXPECT_EQ(load(), (std::vector<KnownServer>{{"https://b", FP_B, T2, T2, 20002, {}, {}}}));
    ASSERT_TRUE(qor::app::forget_known(config_dir_, "https://b"));
    // After the last server goes, the file remains with an empty list instead of being deleted.
    EXPECT_EQ(read_file(known()), qor::app::serialize_known({}));
}

// A login origin joins its server's record once, in its canonical form, and leaves it; another
// server's record is untouched, a server not known is the error, and so is a site that is no https
// origin. The record goes with its origins.
TEST_F(KnownFile, LoginOriginsJoinAndLeaveTheirServersRecord) {
    note("https://a", FP_A, 20001, T1);
    note("https://b", FP_B, 20002, T1);
    // The two sites are given in uncanonical form, one with the default port 443 and capitals, the
    // other with a final slash, so the stored text shows that both were normalised.
    ASSERT_TRUE(qor::app::add_login_site(config_dir_, "https://a", "https://IdP.example:443"));
    ASSERT_TRUE(qor::app::add_login_site(config_dir_, "https://a", "https://sso.example:8443/"));
    const std::string written = read_file(known());
    ASSERT_TRUE(qor::app::add_login_site(config_dir_, "https://a", "https://idp.example"));
    EXPECT_EQ(read_file(known()), written) << "known already, nothing written";
    EXPECT_EQ(load()[0].login_origins,
              (std::vector<std::string>{"https://idp.example", "https://sso.example:8443"}));
    EXPECT_TRUE(load()[1].login_origins.empty());
    // The port left out of the canonical origin comes back as 443, while 8443 is read from the
    // text.
    EXPECT_EQ(qor::app::login_sites_of_server(config_dir_, "https://a"),
              (std::vector<qor::relay::LoginSite>{{"idp.example", 443}, {"sso.example", 8443}}));
    // Asking for the sites of an unknown server gives an empty list, whereas adding one to it,
    // just below, is an error.
    EXPECT_TRUE(qor::app::login_sites_of_server(config_dir_, "https://z").empty());

    EXPECT_EQ(qor::app::add_login_site(config_dir_, "https://z", "https://idp.example").error(),
              "serveur inconnu : https://z");
    // Adding is stricter than reading the file: there a bad origin is silently left out, here it
    // is refused with an error text.
    for (const char* site : {"http://idp.example", "https://idp.example/x", "idp.example", ""})
        EXPECT_EQ(qor::app::add_login_site(config_dir_, "https://a", site).error(),
                  "adresse invalide")
            << site;

    // Removal compares canonical forms too, so a different spelling finds the stored origin.
    ASSERT_TRUE(qor::app::remove_login_site(config_dir_, "https://a", "https://IDP.example/"));
    EXPECT_EQ(load()[0].login_origins, std::vector<std::string>{"https://sso.example:8443"});
    const std::string after = read_file(known());
    ASSERT_TRUE(qor::app::remove_login_site(config_dir_, "https://a", "https://idp.example"));
    EXPECT_EQ(read_file(known()), after) << "nothing to take back, nothing written";
    ASSERT_TRUE(qor::app::forget_known(config_dir_, "https://a"));
    EXPECT_TRUE(qor::app::login_sites_of_server(config_dir_, "https://a").empty());
    note("https://a", FP_A, 20001, T2);
    // Index 1 is a's new record: forgetting it left b alone at 0, and a returning server is added
    // at the end.
    EXPECT_TRUE(load()[1].login_origins.empty()) << "a server trusted again starts without them";
}

TEST_F(KnownFile, AWriteThatFailsIsTheErrorText) {
    // Nothing has created the directory yet in this test, so it is made by hand, with a non-empty
    // directory where the list should be written.
    fs::create_directories(dir_);
    fs::create_directory(known());
    write_file(known() / "x", "x");
    auto failed = qor::app::note_connection(config_dir_, "https://a", FP_A, 1, T1);
    ASSERT_FALSE(failed);
    // 21 is EISDIR on Linux. The system's error text must reach the caller unchanged.
    EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
}

// Tabs, spaces and a final newline are accepted around exactly two numbers. A range of one port is
// valid; a reversed one, a third number, a negative one or one above 65535 gives no value.
TEST(RelayPorts, TheKernelsRangeAsItWritesIt) {
    struct Case {
        const char* text;
        std::optional<PortRange> expected;
    } cases[] = {
        {"32768\t60999\n", PortRange{32768, 60999}},
        {" 1024 65535", PortRange{1024, 65535}},
        {"40000 40000\n", PortRange{40000, 40000}},
        {"60999 32768", std::nullopt},
        {"32768", std::nullopt},
        {"32768 60999 3", std::nullopt},
        {"32768 70000", std::nullopt},
        {"-1 60999", std::nullopt},
        {"", std::nullopt},
        {"a b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::app::parse_port_range(c.text), c.expected) << c.text;
    const PortRange here = qor::app::ephemeral_ports();
    // Compares against the live file, so the test needs a system that provides it: with no file
    // the text is empty, the parse gives no value, and the comparison fails.
    EXPECT_EQ(qor::app::parse_port_range(read_file(qor::app::EPHEMERAL_RANGE_FILE)), here);
}

TEST(RelayPorts, DerivedPortsAreStableAndOutsideTheEphemeralRange) {
    // The ranges leave room below, above or on both sides. The tightest is 20000 to 65000, which
    // leaves the 535 ports from 65001 to 65535.
    const PortRange ranges[] = {
        {32768, 60999}, {1024, 60999}, {20000, 65000}, {25000, 30000}, {49152, 65535}};
    for (const PortRange range : ranges) {
        SCOPED_TRACE(std::to_string(range.low) + "-" + std::to_string(range.high));
        std::vector<std::uint16_t> firsts;
        for (int i = 0; i < 200; ++i) {
            const std::string address = "https://10.0.1." + std::to_string(i) + ":8443";
            const auto ports = qor::app::derived_ports(address, range);
            ASSERT_EQ(ports.size(), 2u);
            EXPECT_NE(ports[0], ports[1]);
            for (std::uint16_t p : ports) {
                EXPECT_GE(p, qor::app::DERIVED_PORT_FLOOR) << address;
                EXPECT_TRUE(p < range.low || p > range.high) << address << ": " << p;
            }
            EXPECT_EQ(qor::app::derived_ports(address, range), ports) << "stable";
            firsts.push_back(ports[0]);
        }
        // std::unique drops neighbouring duplicates alone, hence the sort. The bound is 150 and
        // not 200 because addresses may share a port: 200 of them spread over 535 ports are
        // expected to collide now and then.
        std::sort(firsts.begin(), firsts.end());
        EXPECT_GT(std::unique(firsts.begin(), firsts.end()) - firsts.begin(), 150)
            << "addresses spread over the ports";
    }
    // The same on every machine and in every build: a user's servers keep their origins across
    // upgrades.
    EXPECT_EQ(qor::app::derived_ports("https://10.0.1.20:8443", {32768, 60999}),
              (std::vector<std::uint16_t>{21383, 26846}));
    EXPECT_EQ(qor::app::derived_ports("https://qor.exemple.fr", {32768, 60999}),
              (std::vector<std::uint16_t>{20454, 30555}));
    // No room, or room for one.
    EXPECT_TRUE(qor::app::derived_ports("https://a", {1024, 65535}).empty());
    // These edges pin the floor at 20000. A range from 20000 up leaves nothing, one from 20001
    // leaves 20000 alone, and one ending at 65534 leaves 65535 alone. With a single port left the
    // result has one element, so callers can't count on two.
    EXPECT_TRUE(qor::app::derived_ports("https://a", {20000, 65535}).empty());
    EXPECT_EQ(qor::app::derived_ports("https://a", {20001, 65535}),
              std::vector<std::uint16_t>{20000});
    EXPECT_EQ(qor::app::derived_ports("https://a", {0, 65534}), std::vector<std::uint16_t>{65535});
}

TEST(RelayPorts, CandidatesInOrder) {
    // The known ports come first in the order given, then the derived ones; 0 means no port and is
    // skipped.
    EXPECT_EQ(qor::app::relay_port_candidates({0, 40000}, {21000, 22000}, {}),
              (std::vector<std::uint16_t>{40000, 21000, 22000}));
    EXPECT_EQ(qor::app::relay_port_candidates({41000, 40000}, {21000, 22000}, {21000, 0}),
              (std::vector<std::uint16_t>{41000, 40000, 22000}))
        << "another server's own port is not derived for this one";
    // A port that appears again, in the first list or among the derived ones, is tried once.
    EXPECT_EQ(qor::app::relay_port_candidates({21000, 21000}, {21000, 22000}, {}),
              (std::vector<std::uint16_t>{21000, 22000}));
    EXPECT_EQ(qor::app::relay_port_candidates({0}, {}, {}), std::vector<std::uint16_t>{});
}

// A port another program listens on is passed over; none free: any port (0).
TEST(RelayPorts, ATakenPortGivesTheNextOrAnyFreeOne) {
    // Both listeners live until the end of the test, so their ports stay taken during the calls
    // below.
    qor::test::LoopbackListener taken;
    qor::test::LoopbackListener also_taken;
    const std::uint16_t free = qor::test::free_port();
    EXPECT_FALSE(qor::app::loopback_port_free(taken.port()));
    EXPECT_TRUE(qor::app::loopback_port_free(free));
    // The check for a free port is passed in as a function, which keeps the choice itself apart
    // from the sockets.
    EXPECT_EQ(qor::app::first_free_port({taken.port(), free}, qor::app::loopback_port_free), free);
    EXPECT_EQ(
        qor::app::first_free_port({taken.port(), also_taken.port()}, qor::app::loopback_port_free),
        0);
    EXPECT_EQ(qor::app::first_free_port({}, qor::app::loopback_port_free), 0);
}

}  // namespace
