#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/app_identity.hpp"
#include "src/core/saved.hpp"

namespace qor::app {

using namespace qor::relay;
// Readable failure messages.
inline void PrintTo(const Saved& s, std::ostream* os) {
    *os << "Saved{" << s.address << ", " << s.fingerprint << ", " << s.port << "}";
}
}  // namespace qor::app

namespace fs = std::filesystem;
using qor::app::Saved;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is closed on return, so a read that follows sees all the bytes. Existing content is
// dropped.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// temporary file left behind shows up whatever it is called.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A private temporary tree; the configuration directory sits two levels below it so that
// creating parents is exercised.
class SavedFile : public ::testing::Test {
protected:
    // Done here and not in a constructor because ASSERT macros need a void function; a fatal
    // failure here also skips the test body.
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "qor-app-saved-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `templ` holds the real path afterwards.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        dir_ = root_ / "config" / std::string(qor::app::APP_ID);
        // Only the path is given, the directory is not created: the functions under test have to
        // do that themselves.
        config_dir_ = [this]() -> qor::relay::Expected<fs::path, std::string> { return dir_; };
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path file() const { return dir_ / "server.json"; }

    fs::path root_, dir_;
    qor::app::ConfigDirFn config_dir_;
};

// The layout serialize_saved produces: two spaces of indentation and no final line feed. It must
// stay above PARSE_CASES, whose rows copy it during static initialization.
const std::string WRITTEN =
    "{\n  \"address\": \"https://10.0.1.20:8443\",\n  \"fingerprint\": \"AB:CD\",\n  \"port\": "
    "40123\n}";

// What sits at the path of server.json; `bytes` is what it holds or carries.
enum class Place {
    regular_file,
    link_to_regular_file,
    fifo,          // a writer holds it open with the bytes in it
    link_to_fifo,  // likewise, behind a symbolic link
    link_to_dev_zero,
    directory,
};

// An empty `expected` means load_saved must return nothing. `name` ends up in the test's name, so
// it must be unique and limited to letters, digits and underscores.
struct ParseCase {
    const char* name;
    std::string bytes;
    std::optional<Saved> expected;
    Place place = Place::regular_file;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// The default port 0 is also what a record without a port loads as, so "no port" and "port 0"
// expect the same value.
Saved rec(std::string a, std::string f, std::uint16_t p = 0) {
    return Saved{std::move(a), std::move(f), p};
}

// The written record followed by spaces and line feeds up to `size` bytes.
std::string padded(std::size_t size) {
    // Trailing white space is valid JSON, so size alone separates the accepted case of 65536 bytes
    // from the rejected one of 65537. A line feed goes in wherever the length so far is a multiple
    // of 80.
    std::string bytes = WRITTEN;
    while (bytes.size() < size) bytes += bytes.size() % 80 == 0 ? '\n' : ' ';
    return bytes;
}

// nested(3) gives "[[[]]]"; depth inside a member that is ignored must not spoil the record.
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// An object may hold its members in any order, unknown ones included; an array is read by position
// as address, fingerprint and optional port. The port must be a plain integer from 0 to 65535:
// 65535 loads, while 65536, -0, 8443.0 and 1e2 do not. Repeating a known member is refused even
// with equal values, whereas a repeated unknown one is harmless. Invalid UTF-8 is refused even
// where the value would be ignored. After the value only spaces, tabs, line feeds and carriage
// returns may follow.
const std::vector<ParseCase> PARSE_CASES = {
    // accepted
    {"written_form", WRITTEN, rec("https://10.0.1.20:8443", "AB:CD", 40123)},
    {"any_order_no_port_extra_array", R"({"fingerprint":"F","other":[1,{"x":null}],"address":"A"})",
     rec("A", "F")},
    {"port_zero", R"({"address":"A","fingerprint":"F","port":0})", rec("A", "F", 0)},
    {"port_max", R"({"address":"A","fingerprint":"F","port":65535})", rec("A", "F", 65535)},
    {"array_two", R"(["A","F"])", rec("A", "F")},
    {"array_three", R"(["A","F",443])", rec("A", "F", 443)},
    {"surrounding_whitespace", " \t\r\n{\"address\":\"A\" , \"fingerprint\" :\"F\"}\n\n  \r\t",
     rec("A", "F")},
    {"repeated_unknown_member", R"({"x":1,"x":"y","address":"A","fingerprint":"F"})",
     rec("A", "F")},
    {"unknown_members_every_kind",
     R"({"a":true,"b":false,"c":null,"d":-1.5e3,"e":"s","f":{},"address":"A","fingerprint":"F"})",
     rec("A", "F")},
    {"escapes_decoded", R"({"address":"h\u0074tps:\/\/x","fingerprint":"\u00e9\ud83d\ude00\"\\"})",
     rec("https://x", "é😀\"\\")},
    {"escaped_key", R"({"addr\u0065ss":"A","fingerprint":"F"})", rec("A", "F")},
    {"raw_utf8", "{\"address\":\"https://bastion.example\",\"fingerprint\":\"é…\"}",
     rec("https://bastion.example", "é…")},
    {"deep_unknown_member",
     "{\"deep\":" + nested(100) + ",\"address\":\"A\",\"fingerprint\":\"F\"}", rec("A", "F")},
    {"empty_strings", R"(["",""])", rec("", "")},
    {"exactly_64_KiB", padded(64 * 1024), rec("https://10.0.1.20:8443", "AB:CD", 40123)},
    {"link_to_regular_file", WRITTEN, rec("https://10.0.1.20:8443", "AB:CD", 40123),
     Place::link_to_regular_file},
    // rejected
    {"empty_file", "", std::nullopt},
    {"only_whitespace", " \n", std::nullopt},
    {"empty_object", "{}", std::nullopt},
    {"no_fingerprint", R"({"address":"A","port":1})", std::nullopt},
    {"no_address", R"({"fingerprint":"F"})", std::nullopt},
    {"port_too_big", R"({"address":"A","fingerprint":"F","port":70000})", std::nullopt},
    {"port_65536", R"({"address":"A","fingerprint":"F","port":65536})", std::nullopt},
    {"port_negative", R"({"address":"A","fingerprint":"F","port":-1})", std::nullopt},
    {"port_minus_zero", R"({"address":"A","fingerprint":"F","port":-0})", std::nullopt},
    {"port_fraction", R"({"address":"A","fingerprint":"F","port":8443.0})", std::nullopt},
    {"port_exponent", R"({"address":"A","fingerprint":"F","port":1e2})", std::nullopt},
    {"port_huge", R"({"address":"A","fingerprint":"F","port":18446744073709551616})", std::nullopt},
    {"port_string", R"({"address":"A","fingerprint":"F","port":"8443"})", std::nullopt},
    {"port_null", R"({"address":"A","fingerprint":"F","port":null})", std::nullopt},
    {"port_bool", R"({"address":"A","fingerprint":"F","port":true})", std::nullopt},
    {"port_leading_zero", R"({"address":"A","fingerprint":"F","port":08443})", std::nullopt},
    {"address_number", R"({"address":5,"fingerprint":"F"})", std::nullopt},
    {"address_null", R"({"address":null,"fingerprint":"F"})", std::nullopt},
    {"fingerprint_array", R"({"address":"A","fingerprint":["F"]})", std::nullopt},
    {"fingerprint_object", R"({"address":"A","fingerprint":{"v":"F"}})", std::nullopt},
    {"repeated_address", R"({"address":"A","address":"B","fingerprint":"F"})", std::nullopt},
    {"repeated_fingerprint", R"({"address":"A","fingerprint":"F","fingerprint":"F"})",
     std::nullopt},
    {"repeated_port", R"({"address":"A","fingerprint":"F","port":1,"port":1})", std::nullopt},
    {"array_one", R"(["A"])", std::nullopt},
    {"array_empty", "[]", std::nullopt},
    {"array_four", R"(["A","F",1,2])", std::nullopt},
    {"array_port_string", R"(["A","F","1"])", std::nullopt},
    {"array_address_number", R"([1,"F"])", std::nullopt},
    {"top_string", R"("A")", std::nullopt},
    {"top_number", "1", std::nullopt},
    {"top_null", "null", std::nullopt},
    {"second_value", R"({"address":"A","fingerprint":"F"} {})", std::nullopt},
    {"trailing_text", R"({"address":"A","fingerprint":"F"}x)", std::nullopt},
    {"trailing_comma_after", R"({"address":"A","fingerprint":"F"},)", std::nullopt},
    {"trailing_nul", std::string(R"({"address":"A","fingerprint":"F"})") + '\0', std::nullopt},
    {"trailing_vertical_tab", "{\"address\":\"A\",\"fingerprint\":\"F\"}\v", std::nullopt},
    {"trailing_comma_inside", R"({"address":"A","fingerprint":"F",})", std::nullopt},
    {"comment", R"(/*c*/{"address":"A","fingerprint":"F"})", std::nullopt},
    {"single_quotes", R"({'address':'A','fingerprint':'F'})", std::nullopt},
    {"byte_order_mark", "\uFEFF{\"address\":\"A\",\"fingerprint\":\"F\"}", std::nullopt},
    {"truncated", R"({"address":"A","fingerprint":"F")", std::nullopt},
    {"raw_control_in_string", "{\"address\":\"A\tB\",\"fingerprint\":\"F\"}", std::nullopt},
    {"invalid_utf8_value", "{\"address\":\"A\xff\",\"fingerprint\":\"F\"}", std::nullopt},
    {"invalid_utf8_ignored_member", "{\"x\":\"\xc0\xaf\",\"address\":\"A\",\"fingerprint\":\"F\"}",
     std::nullopt},
    {"invalid_utf8_key", "{\"\xed\xa0\x80\":1,\"address\":\"A\",\"fingerprint\":\"F\"}",
     std::nullopt},
    {"truncated_utf8", "{\"address\":\"A\",\"fingerprint\":\"\xe2\x80\"}", std::nullopt},
    // only a regular file of at most 64 KiB is read
    {"over_64_KiB", padded(64 * 1024 + 1), std::nullopt},
    {"fifo", WRITTEN, std::nullopt, Place::fifo},
    {"link_to_fifo", WRITTEN, std::nullopt, Place::link_to_fifo},
    {"link_to_dev_zero", "", std::nullopt, Place::link_to_dev_zero},
    {"directory", "", std::nullopt, Place::directory},
};

// Puts the case's thing at `path`. For a FIFO it keeps a descriptor open for reading and writing,
// with the bytes in the pipe: opening never waits for a writer, and a reader that waits for more
// waits until release() closes it.
class Placed {
public:
    // `path` is what load_saved opens; `spare` holds the real target in the link cases and is
    // unused otherwise. The parent directories of both must exist.
    Placed(const ParseCase& c, const fs::path& path, const fs::path& spare) {
        switch (c.place) {
            case Place::regular_file:
                write_file(path, c.bytes);
                break;
            case Place::link_to_regular_file:
                write_file(spare, c.bytes);
                fs::create_symlink(spare, path);
                break;
            case Place::fifo:
                make_fifo(path, c.bytes);
                break;
            case Place::link_to_fifo:
                make_fifo(spare, c.bytes);
                fs::create_symlink(spare, path);
                break;
            case Place::link_to_dev_zero:
                // This device never reaches an end, so a reader that looked for one before
                // checking the file type or size would not return.
                fs::create_symlink("/dev/zero", path);
                break;
            case Place::directory:
                fs::create_directory(path);
                break;
        }
    }
    ~Placed() { release(); }
    // A copy would close the same descriptor a second time.
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

    // May be called again: -1 marks the descriptor as closed, so the destructor does nothing after
    // an explicit release.
    void release() {
        if (fifo_ >= 0) ::close(fifo_);
        fifo_ = -1;
    }

private:
    // The ASSERT macros leave only this function, not the constructor that called it, which is why
    // the test checks HasFatalFailure() once the object is built.
    void make_fifo(const fs::path& path, std::string_view bytes) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fifo_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fifo_, 0);
        // The bytes fit in the pipe's buffer, so the write finishes although nobody reads yet.
        ASSERT_EQ(::write(fifo_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int fifo_ = -1;
};

}  // namespace

class SavedParse : public SavedFile, public ::testing::WithParamInterface<ParseCase> {};

// Every case goes through the real path, as the application reads it. The read runs on a thread
// of its own: one that blocks fails its case instead of holding the whole suite.
TEST_P(SavedParse, LoadsOnlyWhatIsUnambiguous) {
    const ParseCase& c = GetParam();
    // Needed before Placed, which writes into the directory before load_saved has had a chance to
    // create it.
    fs::create_directories(dir_);
    // The link target lies outside the configuration directory, so links leading out of it are
    // covered.
    Placed placed(c, file(), root_ / "elsewhere");
    if (HasFatalFailure()) return;

    // The thread uses these locals by reference, so it has to be joined before they go out of
    // scope.
    std::promise<std::optional<Saved>> loaded;
    std::future<std::optional<Saved>> result = loaded.get_future();
    std::thread reader([&] { loaded.set_value(qor::app::load_saved(config_dir_)); });
    const bool answered = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before join(), which would otherwise wait for a reader that is itself waiting on
    // the pipe.
    placed.release();  // a reader still waiting on the FIFO now sees its end
    reader.join();
    // Asserted only after the join: returning with the thread still joinable would end the whole
    // program through std::terminate.
    ASSERT_TRUE(answered) << "load_saved blocked";
    EXPECT_EQ(result.get(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SavedParse, ::testing::ValuesIn(PARSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SavedFormat, ExactBytes) {
    const Saved s{"https://[fd00::5]:9000/a\"b\\c", std::string("\b\t\n\f\r\x01\x1f\x7f/é\0", 12),
                  8443};
    EXPECT_EQ(qor::app::serialize_saved(s),
              "{\n"
              "  \"address\": \"https://[fd00::5]:9000/a\\\"b\\\\c\",\n"
              "  \"fingerprint\": \"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\\u0000\",\n"
              "  \"port\": 8443\n"
              "}");
    // Port 0 is written out, not left away.
    EXPECT_EQ(qor::app::serialize_saved(Saved{"a", "b", 0}),
              "{\n  \"address\": \"a\",\n  \"fingerprint\": \"b\",\n  \"port\": 0\n}");
}

TEST_F(SavedFile, WriteThenLoadRoundTrips) {
    std::string every_byte;
    // All of ASCII except NUL, followed by characters of two, three and four bytes in UTF-8.
    for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
    every_byte += "é…😀";
    const Saved s{"https://10.0.1.20:8443", every_byte, 65535};

    // A fixed mask makes the modes below predictable: 0666 without 022 is 0644 for the file, and
    // 0777 without 022 is 0755 for the directory. It belongs to the whole process, so it is
    // restored before the first assertion that could leave the test.
    const mode_t old_mask = ::umask(022);
    auto written = qor::app::write_saved(config_dir_, s);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();

    EXPECT_EQ(read_file(file()), qor::app::serialize_saved(s));
    EXPECT_EQ(qor::app::load_saved(config_dir_), s);
    // No temporary file may remain next to the record after a successful write.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"server.json"});
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A second write replaces the whole record.
    const Saved t{"https://b", "F", 1};
    // This record is shorter than the first, so bytes left over from the old one would show at the
    // end.
    ASSERT_TRUE(qor::app::write_saved(config_dir_, t));
    EXPECT_EQ(read_file(file()), qor::app::serialize_saved(t));
    EXPECT_EQ(qor::app::load_saved(config_dir_), t);
}

// Reading has a side effect: the directory is created even when there is nothing to load.
TEST_F(SavedFile, LoadWithoutFileCreatesTheDirectory) {
    EXPECT_EQ(qor::app::load_saved(config_dir_), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(SavedFile, DirectoryInPlaceOfTheFile) {
    fs::create_directories(file());
    EXPECT_EQ(qor::app::load_saved(config_dir_), std::nullopt);
    auto w = qor::app::write_saved(config_dir_, Saved{"a", "b", 1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Is a directory (os error 21)");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"server.json"});  // no temporary file left
    // The directory is empty, so a general-purpose removal such as std::filesystem::remove would
    // succeed here; the expected error rules that out.
    auto r = qor::app::remove_saved(config_dir_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

// The file-size limit makes the write of the temporary file fail part-way, as a full disk
// would, without needing a mount or privileges.
TEST_F(SavedFile, FailedWriteKeepsThePreviousFile) {
    const Saved before{"https://a", "F", 1};
    ASSERT_TRUE(qor::app::write_saved(config_dir_, before));
    const std::string previous = read_file(file());

    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // the write fails with EFBIG, number 27, and can be reported.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Sixteen bytes are fewer than any record takes. Only the soft limit is lowered, so it can be
    // raised again without privileges, and that happens before the assertions.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto w =
        qor::app::write_saved(config_dir_, Saved{"https://bastion.example:9443", "AA:BB:CC", 2});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "File too large (os error 27)");
    // The old record must survive byte for byte, and no partial temporary file may stay beside it.
    EXPECT_EQ(read_file(file()), previous);
    EXPECT_EQ(qor::app::load_saved(config_dir_), before);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"server.json"});
}

TEST_F(SavedFile, RemoveWithAndWithoutFile) {
    // With no file, and not even a directory, removal succeeds and leaves an empty directory
    // behind.
    EXPECT_TRUE(qor::app::remove_saved(config_dir_));
    EXPECT_TRUE(fs::is_directory(dir_));
    ASSERT_TRUE(qor::app::write_saved(config_dir_, Saved{"a", "b", 1}));
    EXPECT_TRUE(qor::app::remove_saved(config_dir_));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(qor::app::load_saved(config_dir_), std::nullopt);
}

TEST_F(SavedFile, ConfigDirErrorIsPassedOn) {
    const qor::app::ConfigDirFn failing = []() -> qor::relay::Expected<fs::path, std::string> {
        return qor::relay::unexpected(std::string("pas de répertoire"));
    };
    // Loading has no way to report a reason and gives no record, while writing and removing hand
    // the text on unchanged.
    EXPECT_EQ(qor::app::load_saved(failing), std::nullopt);
    EXPECT_EQ(qor::app::write_saved(failing, Saved{"a", "b", 1}).error(), "pas de répertoire");
    EXPECT_EQ(qor::app::remove_saved(failing).error(), "pas de répertoire");
}

// Restores the environment variables it changes.
class EnvGuard {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the guard, as a
    // string literal does.
    explicit EnvGuard(const char* name) : name_(name) {
        // The value is copied because a later setenv may invalidate what getenv returned.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // A variable that was absent is removed again, not set to an empty value.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(SavedFile, ConfigDirFromEnvironment) {
    // Both guards exist before the first change, so the original values come back even if an
    // assertion fails.
    EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);

    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    // The directory name is spelled out instead of taken from APP_ID, so changing the identifier,
    // and with it the place where existing records are looked for, fails here.
    EXPECT_EQ(*qor::app::config_dir(), root_ / "xdg" / "fr.qor.app");

    // The XDG rules accept only an absolute path; a relative or empty value counts as unset and
    // falls back to .config under HOME.
    for (const char* ignored : {"relative/dir", ""}) {
        ::setenv("XDG_CONFIG_HOME", ignored, 1);
        EXPECT_EQ(*qor::app::config_dir(), root_ / "home" / ".config" / "fr.qor.app") << ignored;
    }
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(*qor::app::config_dir(), root_ / "home" / ".config" / "fr.qor.app");
}

TEST_F(SavedFile, ConfigDirUnderARegularFile) {
    EnvGuard xdg("XDG_CONFIG_HOME");
    write_file(root_ / "plain", "x");
    ::setenv("XDG_CONFIG_HOME", (root_ / "plain" / "sub").c_str(), 1);
    // Reads the environment at each call, so it sees the value set just above.
    const qor::app::ConfigDirFn real = [] { return qor::app::config_dir(); };

    EXPECT_EQ(qor::app::load_saved(real), std::nullopt);
    auto w = qor::app::write_saved(real, Saved{"a", "b", 1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Not a directory (os error 20)");
    auto r = qor::app::remove_saved(real);
    ASSERT_FALSE(r);
    // Unlike a file that is merely missing, a directory that cannot be created makes removal fail.
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    // The regular file in the way must come through all three calls untouched.
    EXPECT_EQ(read_file(root_ / "plain"), "x");
}
