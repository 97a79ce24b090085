// The shell's pure rules: download names and messages, the toast script, the settings address,
// the bridge's argument checks, the page's files and policy, the window icon.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "src/core/json_quote.hpp"
#include "src/desktop/page_notifications.hpp"
#include "src/engine/app_scheme.hpp"
#include "src/engine/bridge.hpp"
#include "src/engine/downloads.hpp"
#include "src/engine/embedded_assets.hpp"
#include "src/engine/navigation_rules.hpp"
#include "src/window/main_window.hpp"
#include "src/window/window_views.hpp"

namespace qor::app {

using namespace qor::relay;
namespace {

// The failure text is the same whether or not a path is known, whereas success names the full path
// when there is one and otherwise only the folder.
TEST(DownloadMessage, FailureHidesThePathThenSuccessWithAndWithoutPath) {
    EXPECT_EQ(download_message(false, "/home/u/Téléchargements/a.pdf"), "Échec du téléchargement");
    EXPECT_EQ(download_message(false, std::nullopt), "Échec du téléchargement");
    EXPECT_EQ(download_message(true, std::nullopt), "Fichier enregistré dans Téléchargements");
    EXPECT_EQ(download_message(true, "/home/u/Téléchargements/é \"q\".pdf"),
              "Fichier enregistré : /home/u/Téléchargements/é \"q\".pdf");
}

TEST(JsonStringLiteral, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
        {"\x1b", "\"\\u001b\""},
        {"/é€😀\x7f", "\"/é€😀\x7f\""},
        {"</script>", "\"</script>\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

// The message goes into the script as a JSON string literal, set as the element's text; whatever
// it holds, the script around it stays the same (what it shows is the window tests').
TEST(ToastScript, TheMessageIsQuotedAsItsText) {
    const std::string empty = toast_script("");
    const std::string before = "d.textContent=";
    const auto at = empty.find(before + "\"\";");
    ASSERT_NE(at, std::string::npos) << empty;
    struct Case {
        std::string message, literal;
    } cases[] = {
        {"Fichier enregistré : /tmp/a", "\"Fichier enregistré : /tmp/a\""},
        {"x\"y\\z", "\"x\\\"y\\\\z\""},
        {"a\nb\tc\x01", "\"a\\nb\\tc\\u0001\""},
        {"</script><b>", "\"</script><b>\""},
    };
    for (const auto& c : cases) {
        const std::string script = toast_script(c.message);
        EXPECT_EQ(script, empty.substr(0, at + before.size()) + c.literal +
                              empty.substr(at + before.size() + 2))
            << c.message;
    }
}

// The name is what follows the last slash; a backslash is an ordinary character. Whatever leaves
// no usable name, such as "", "..", "dir/" or a name with a zero byte, becomes "telechargement".
TEST(DownloadBaseName, KeepsOnlyAPlainName) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"rapport.pdf", "rapport.pdf"}, {"a/b/c.txt", "c.txt"},
        {"../../etc/passwd", "passwd"}, {"/abs/x", "x"},
        {"", "telechargement"},         {".", "telechargement"},
        {"..", "telechargement"},       {"dir/", "telechargement"},
        {"a/..", "telechargement"},     {".bashrc", "bashrc"},
        {"nul\0x", "telechargement"},   {"é t\\é.zip", "é t\\é.zip"},
    };
    // The literal in the table stops at its zero byte when it becomes a std::string, leaving just
    // "nul". The row is therefore refilled with all five bytes. The index 10 counts rows from
    // zero, so it must follow if a row is added or removed above it.
    cases[10].in = std::string("nul\0x", 5);
    for (const auto& c : cases) EXPECT_EQ(download_base_name(c.in), c.out) << c.in;
    // Never a hidden file: every leading dot goes.
    const struct {
        std::string in, out;
    } dotted[] = {
        {"..profile", "profile"}, {"x/.ssh.tar", "ssh.tar"}, {"...", "telechargement"},
        {"a/.../b.txt", "b.txt"}, {". .x", " .x"},           {"rapport..pdf", "rapport..pdf"},
    };
    // Only dots at the very start go: ". .x" keeps its space and second dot, and "rapport..pdf" is
    // unchanged. The directory part is cut first, so "x/.ssh.tar" gives "ssh.tar", and "..." has
    // nothing left and takes the fallback name.
    for (const auto& c : dotted) EXPECT_EQ(download_base_name(c.in), c.out) << c.in;
}

// Counts pieces, not bytes: times(86, "文") is 86 characters but 258 bytes, which is what the
// length limits below depend on.
std::string times(std::size_t n, std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The counter goes before the last extension, and the stem pays for it. For 251 "a" and ".pdf"
// with n = 10, " (10)" takes 5 bytes and ".pdf" 4, so 255 - 9 = 246 letters stay. For 86
// three-byte characters with n = 0, 251 bytes are free for the stem, which holds 83 whole
// characters (249 bytes), and the name ends at 253 bytes.
TEST(DownloadFileName, FitsIn255BytesCutAtACharacterBoundary) {
    const std::string cjk = "文";   // 3 bytes
    const std::string emoji = "😀";  // 4 bytes
    struct Case {
        std::string base;
        // Zero means the plain name without a counter; from 1 on, " (n)" is inserted.
        unsigned n;
        // A leading dot does not begin an extension, so ".bashrc" gets its counter at the end. The
        // extension of "a." and 300 "x" is over 32 bytes and the name must be cut, so the whole is
        // treated as a stem: with n = 1, 255 - 4 = 251 bytes remain, "a." and 249 "x".
        std::string name;
    } cases[] = {
        {"rapport.pdf", 0, "rapport.pdf"},
        {"rapport.pdf", 3, "rapport (3).pdf"},
        {"report.tar.gz", 2, "report.tar (2).gz"},
        {".bashrc", 1, ".bashrc (1)"},
        {"sans-extension", 12, "sans-extension (12)"},
        // 255 bytes: kept as is; its counted forms give up stem bytes for the counter.
        {times(251, "a") + ".pdf", 0, times(251, "a") + ".pdf"},
        {times(251, "a") + ".pdf", 1, times(247, "a") + " (1).pdf"},
        {times(251, "a") + ".pdf", 10, times(246, "a") + " (10).pdf"},
        // 86 CJK characters + ".pdf" = 262 bytes: whole characters only.
        {times(86, cjk) + ".pdf", 0, times(83, cjk) + ".pdf"},
        {times(86, cjk) + ".pdf", 1, times(82, cjk) + " (1).pdf"},
        {times(63, emoji) + ".txt", 0, times(62, emoji) + ".txt"},
        {times(126, "é") + ".pdf", 0, times(125, "é") + ".pdf"},
        {times(126, "é") + ".pdf", 7, times(123, "é") + " (7).pdf"},
        {times(300, "b"), 2, times(251, "b") + " (2)"},
        // An extension of 32 bytes is kept; a longer one is cut with the stem when cutting is
        // needed.
        {times(250, "c") + "." + times(31, "e"), 1, times(219, "c") + " (1)." + times(31, "e")},
        {"a." + times(300, "x"), 0, "a." + times(253, "x")},
        {"a." + times(300, "x"), 1, "a." + times(249, "x") + " (1)"},
        {"a." + times(40, "x"), 1, "a (1)." + times(40, "x")},  // fits: split as usual
    };
    for (const auto& c : cases) {
        const std::string name = download_file_name(c.base, c.n);
        EXPECT_EQ(name, c.name) << c.base.size() << " bytes, n = " << c.n;
        // Checked apart from the expected name, so that a wrong expectation in a new row cannot
        // let a name over the limit through.
        EXPECT_LE(name.size(), 255u);
    }
}

// Gives each test its own empty directory, so the counters in the expected names depend only on
// what that test puts there.
class ClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qor-claim-XXXXXX";
        // mkdtemp replaces the X characters in the array itself, so the array holds the real path
        // afterwards. A failed assertion here keeps the test body from running.
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A file that cannot be opened reads as an empty string, just like an empty file, so callers
    // that care about the difference must check for the file first.
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path dir;
};

// A claim reduces the suggested name to its base name, then tries the plain form and counters 1, 2
// and so on until one is free. With the plain name and "(1)" taken, it must return "(2)".
TEST_F(ClaimTest, PicksTheNextFreeNameAndLeavesExistingFilesAlone) {
    std::ofstream(dir / "report.tar.gz") << "old";
    std::ofstream(dir / "report.tar (1).gz") << "older";
    auto first = claim_download_file(dir, "x/report.tar.gz");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path.filename(), "report.tar (2).gz");
    EXPECT_EQ(read("report.tar.gz"), "old");
    EXPECT_EQ(read("report.tar (1).gz"), "older");

    // The leading dot is dropped before the search for a free name. The second claim gets "(1)"
    // although nothing was written in between, because a claim creates its file at once.
    auto dotfile = claim_download_file(dir, ".bashrc");
    auto dotfile2 = claim_download_file(dir, ".bashrc");
    ASSERT_TRUE(dotfile && dotfile2);
    EXPECT_EQ(dotfile->path.filename(), "bashrc");
    EXPECT_EQ(dotfile2->path.filename(), "bashrc (1)");

    auto unnamed = claim_download_file(dir, "..");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->path.filename(), "telechargement");
}

// Cut so that the engine's temporary file, the name and ".wkdownload", fits in 255 bytes too.
TEST_F(ClaimTest, LongNamesAreShortenedToFit) {
    const std::string name = times(86, "文") + ".pdf";
    auto first = claim_download_file(dir, "dossier/" + name);
    auto second = claim_download_file(dir, name);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // The suffix ".wkdownload" takes 11 of the 255 bytes, leaving 244. Less 4 for ".pdf" that is
    // 240 bytes, exactly 80 characters of 3 bytes.
    EXPECT_EQ(first->path.filename(), times(80, "文") + ".pdf");
    // " (1).pdf" takes 8 of the 244 bytes; the remaining 236 hold 78 whole characters, or 234
    // bytes.
    EXPECT_EQ(second->path.filename(), times(78, "文") + " (1).pdf");
    EXPECT_TRUE(std::filesystem::exists(first->path));
    EXPECT_TRUE(std::filesystem::exists(second->path));
}

// What became of the placeholder before the download failed decides whether it goes.
TEST_F(ClaimTest, OnlyAnUntouchedPlaceholderIsRemoved) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the path they are given.
        void (*change)(const std::filesystem::path& placeholder);
        // The result expected from remove_placeholder, which is true only when it removed the file
        // itself. It differs from `gone` in the last row: a file deleted beforehand is absent, yet
        // the result is false.
        bool removed;
        bool gone;         // nothing at the path afterwards
        std::string left;  // content of a regular file left at the path
    } cases[] = {
        {"untouched", [](const std::filesystem::path&) {}, true, true, ""},
        {"written_to",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "x"; }, false,
         false, "x"},
        // The new file exists before the old one goes, so it cannot reuse the inode.
        {"replaced_by_another_empty_file",
         [](const std::filesystem::path& p) {
             std::ofstream(p.string() + ".new").flush();
             // Renaming replaces the placeholder in one step with another file that is just as
             // empty and has the same name, so neither name nor size can tell the two apart.
             std::filesystem::rename(p.string() + ".new", p);
         },
         false, false, ""},
        {"replaced_by_a_link_to_an_empty_file",
         [](const std::filesystem::path& p) {
             // The target is made while the placeholder still exists, so it has a different inode.
             // A check that followed the link would find an empty regular file, which makes this
             // row a test of the link itself.
             std::ofstream(p.string() + ".target").flush();
             std::filesystem::remove(p);
             std::filesystem::create_symlink(p.string() + ".target", p);
         },
         false, false, ""},
        {"replaced_by_a_directory",
         [](const std::filesystem::path& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         },
         false, false, ""},
        {"already_gone", [](const std::filesystem::path& p) { std::filesystem::remove(p); }, false,
         true, ""},
    };
    for (const auto& c : cases) {
        // Each row claims its own name, because several rows leave an entry behind that would
        // otherwise push the next claim to a counter.
        auto placeholder = claim_download_file(dir, std::string(c.name) + ".bin");
        ASSERT_TRUE(placeholder) << c.name;
        c.change(placeholder->path);
        EXPECT_EQ(remove_placeholder(*placeholder), c.removed) << c.name;
        // symlink_status looks at the entry itself, so a link counts as present whatever it points
        // to.
        const bool gone =
            !std::filesystem::exists(std::filesystem::symlink_status(placeholder->path));
        EXPECT_EQ(gone, c.gone) << c.name;
        // Unlike the check above, this one follows links, so the link row reads its empty target.
        // The directory row is skipped, as there is no content to compare.
        if (!gone && std::filesystem::is_regular_file(placeholder->path)) {
            EXPECT_EQ(read(placeholder->path.filename()), c.left) << c.name;
        }
    }
}

// Sixteen claims of one name must use the plain form and counters 1 to 15, each once. A single
// failed claim would leave one empty string, which still counts as distinct; the check for "same
// (15).bin" covers that, since fifteen files end at "(14)".
TEST_F(ClaimTest, SimultaneousClaimsNeverShareAFile) {
    constexpr int N = 16;
    std::vector<std::string> names(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread writes only its own element of a vector that does not grow, so no lock is needed.
        threads.emplace_back([&, i] {
            auto p = claim_download_file(dir, "same.bin");
            if (p) names[i] = p->path.filename().string();
        });
    }
    // Reading the names before every thread has been joined would be a data race.
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(N));
    EXPECT_TRUE(distinct.count("same.bin"));
    EXPECT_TRUE(distinct.count("same (15).bin"));
}

// The directory is not created on demand. The window shows the same condition to the user as the
// failure toast once the download directory has been removed.
TEST_F(ClaimTest, AMissingDirectoryIsAnError) {
    auto r = claim_download_file(dir / "absent", "a.txt");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

// The fragment begins at the first "#", so in "?x#f?g" the query is just "x" and the later
// question mark stays in the fragment. The old query is dropped whole, so applying the function
// twice adds nothing.
TEST(SettingsUrl, ReplacesTheQueryAndKeepsTheFragment) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"qor://app/index.html", "qor://app/index.html?settings=1"},
        {"qor://app/index.html?a=1&b=2", "qor://app/index.html?settings=1"},
        {"qor://app/index.html?settings=1", "qor://app/index.html?settings=1"},
        {"qor://app/index.html#top", "qor://app/index.html?settings=1#top"},
        {"qor://app/index.html?x#f?g", "qor://app/index.html?settings=1#f?g"},
        {"qor://app/index.html?", "qor://app/index.html?settings=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_url(c.in), c.out) << c.in;
}

// Only the presence and the type of the arguments are checked here: an empty fingerprint is
// accepted, while null or a number is refused. Other members, such as "id" or "extra", do not
// cause a rejection. A text that is not a JSON object with a string name gets the general error.
TEST(BridgeCall, ChecksCommandAndArgumentsNatively) {
    struct Case {
        std::string message;
        std::string name_or_error;  // name on success, rejection text otherwise
        bool ok;
    } cases[] = {
        {R"({"name":"saved_server","args":{}})", "saved_server", true},
        {R"({"id":3,"name":"forget_server","args":{"extra":1}})", "forget_server", true},
        {R"({"name":"probe_server","args":{"address":"10.0.1.20"}})", "probe_server", true},
        {R"({"name":"connect_server","args":{"address":"a","fingerprint":""}})", "connect_server",
         true},
        {R"({"name":"probe_server","args":{}})", "argument manquant ou invalide : address", false},
        {R"({"name":"probe_server","args":{"address":12}})",
         "argument manquant ou invalide : address", false},
        {R"({"name":"connect_server","args":{"address":"a"}})",
         "argument manquant ou invalide : fingerprint", false},
        {R"({"name":"connect_server","args":{"address":"a","fingerprint":null}})",
         "argument manquant ou invalide : fingerprint", false},
        {R"({"name":"saved_server","args":[]})", "arguments invalides : un objet JSON est attendu",
         false},
        {R"({"name":"saved_server"})", "arguments invalides : un objet JSON est attendu", false},
        {R"({"name":"plugin:fs|read","args":{}})", "commande inconnue : plugin:fs|read", false},
        {R"({"name":1,"args":{}})", "appel de commande invalide", false},
        {R"(["saved_server",{}])", "appel de commande invalide", false},
        {"not json", "appel de commande invalide", false},
        {"", "appel de commande invalide", false},
    };
    for (const auto& c : cases) {
        auto r = parse_bridge_call(c.message);
        // Must be fatal: the next line reads either the value or the error according to c.ok, and
        // that side exists only if the outcome matched.
        ASSERT_EQ(static_cast<bool>(r), c.ok) << c.message;
        EXPECT_EQ(c.ok ? r->name : r.error(), c.name_or_error) << c.message;
    }
    auto r = parse_bridge_call(R"({"name":"probe_server","args":{"address":"é\n"}})");
    ASSERT_TRUE(r);
    // The arguments travel on as JSON text, not as decoded values: the newline is still a
    // backslash and an "n", and the accented letter is kept as it is.
    EXPECT_EQ(r->args_json, "{\"address\":\"é\\n\"}");
}

TEST(BridgeReply, WrapsValuesAndRejections) {
    // A command without a result still gets a "value" member, set to null.
    EXPECT_EQ(bridge_reply(CommandResult(boost::json::value(nullptr))),
              R"({"ok":true,"value":null})");
    const auto ready = boost::json::parse(R"({"status":"ready","url":"http://127.0.0.1:1/"})");
    EXPECT_EQ(bridge_reply(CommandResult(ready)),
              R"({"ok":true,"value":{"status":"ready","url":"http://127.0.0.1:1/"}})");
    EXPECT_EQ(bridge_reply(CommandResult(unexpected(std::string("adresse vide")))),
              R"({"ok":false,"error":"adresse vide"})");
    // Members in the order the command gave them, strings escaped as JSON requires and no more.
    EXPECT_EQ(bridge_reply(CommandResult(boost::json::object{{"z", "é\"\n\x01/"}, {"a", 40000}})),
              R"({"ok":true,"value":{"z":"é\"\n\u0001/","a":40000}})");
    // The page is never handed text that is not UTF-8.
    EXPECT_EQ(bridge_reply(CommandResult(boost::json::value("a\xff"))),
              R"({"ok":false,"error":"réponse de commande invalide"})");
}

// Reads the page's source at run time, to be compared with what the application serves. Binary
// mode keeps the bytes as they are on disk, which the hash and the comparison need.
std::string source_file(const std::string& name) {
    std::ifstream in(std::filesystem::path(QOR_UI_DIR) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies by length, because a GBytes has no terminating zero, and the copy stays valid after the
// GBytes is released.
std::string bytes_text(GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

// The served script is the one the policy lets run: its hash, taken here from the source file.
TEST(ContentPolicy, LetsRunExactlyTheServedScriptAndReachesNoNetwork) {
    const std::string js = source_file("app.js");
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(js.data()), js.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
    // characters, and EVP_EncodeBlock adds a terminating zero.
    unsigned char b64[45];
    EVP_EncodeBlock(b64, digest, sizeof digest);
    const std::string hash = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
    EXPECT_EQ(app_script_hash(), hash);
    // The hash is part of the policy text, so an edit to app.js must change both together. The
    // effect of `connect-src 'none'` is tested in the real window, where even a fetch of the
    // page's own script is refused.
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'none'; script-src 'self' " +
                  hash);
}

// The four files are served byte for byte as they are in ui/, and nothing else is.
TEST(PageFiles, TheFourFilesByteForByteAndNothingElse) {
    for (const char* name : {"index.html", "app.js", "style.css", "favicon.svg"}) {
        // The reference is released at the end of each round, so page_file must hand over one that
        // the caller owns.
        g_autoptr(GBytes) served = page_file(std::string("/") + name);
        ASSERT_NE(served, nullptr) << name;
        EXPECT_EQ(bytes_text(served), source_file(name)) << name;
    }
    // The path is matched exactly, with its single leading slash: "/" does not stand for
    // index.html, and doubled slashes, a trailing slash or ".." are not tidied up first.
    for (const char* path : {"/missing.html", "index.html", "/", "", "/ui/index.html",
                             "/../icons/32x32.png", "//index.html", "/index.html/", "/.", "/.."}) {
        g_autoptr(GBytes) served = page_file(path);
        EXPECT_EQ(served, nullptr) << path;
    }
}

// Only the relay's own origin stays in the application; the web outside goes to the browser and
// nothing else goes anywhere, for new windows and navigations alike.
TEST(Destination, TheRelaysOriginStaysTheWebGoesToTheBrowser) {
    using D = Destination;
    const std::string relay = "http://127.0.0.1:8123/";
    const std::string page = "http://127.0.0.1:8123/console/7";
    struct Case {
        std::string requested, page, relay;
        D destination;
    } cases[] = {
        {"http://127.0.0.1:8123/aide?x=1#y", page, relay, D::relay},
        {"http://127.0.0.1:8123", page, relay, D::relay},
        {"HTTP://127.0.0.1:8123/aide", page, relay, D::relay},
        {"http://127.0.0.1:8123/aide", "https://ailleurs.example/", relay, D::relay},
        {"http://127.0.0.1:8124/", page, relay, D::browser},
        {"http://localhost:8123/", page, relay, D::browser},
        {"https://127.0.0.1:8124/", page, relay, D::browser},
        {"https://aide.example/qor", page, relay, D::browser},
        {"http://aide.example:80/", page, relay, D::browser},
        {"http://127.0.0.1:8123/", page, "", D::browser},
        // An empty document shares the origin of the page that makes it.
        {"about:blank", page, relay, D::relay},
        {"about:srcdoc", page, relay, D::relay},
        {"", page, relay, D::relay},
        {"about:blank", "https://ailleurs.example/", relay, D::nowhere},
        {"about:blank", "qor://app/index.html", relay, D::nowhere},
        {"about:blank", page, "", D::nowhere},
        {"about:blank", "", relay, D::nowhere},
        // A blob has the origin of the page that made it; only the relay's is shown.
        {"blob:http://127.0.0.1:8123/0b9e2a8c", page, relay, D::relay},
        {"BLOB:http://127.0.0.1:8123/0b9e2a8c", page, relay, D::relay},
        {"blob:https://ailleurs.example/0b9e2a8c", page, relay, D::nowhere},
        {"qor://app/index.html?settings=1", "qor://app/index.html", relay, D::settings},
        {"qor://app/index.html", page, relay, D::settings},
        {"file:///etc/passwd", page, relay, D::nowhere},
        {"javascript:alert(1)", page, relay, D::nowhere},
        {"data:text/html,<p>x", page, relay, D::nowhere},
        {"mailto:admin@qor.example", page, relay, D::nowhere},
        {"ssh://root@10.0.1.20/", page, relay, D::nowhere},
        {"pas une adresse", page, relay, D::nowhere},
    };
    for (const auto& c : cases)
        EXPECT_EQ(destination_of(c.requested, c.page, c.relay), c.destination)
            << c.requested << " from " << c.page << " with relay " << c.relay;
}

// What the browser would have got, for a server's window's own navigation: from the relay's page
// or a login site's, an https address is a login site's or may be one (the window asks); plain
// http, blob: and any address from another page stay the browser's.
TEST(Destination, AnHttpsSiteFromTheServersPagesMayBeALoginSite) {
    using D = Destination;
    const std::string relay = "http://127.0.0.1:8123/";
    const std::string page = "http://127.0.0.1:8123/login";
    const std::vector<relay::LoginSite> sites = {{"idp.example", 443}, {"sso.example", 8443}};
    struct Case {
        std::string requested, page, relay;
        D destination;
    } cases[] = {
        {"https://idp.example/authorize?x", page, relay, D::login_site},
        {"HTTPS://user@IDP.example:443/a", page, relay, D::login_site},
        {"https://sso.example:8443/", page, relay, D::login_site},
        {"https://sso.example/", page, relay, D::maybe_login_site},
        {"https://other.example/", page, relay, D::maybe_login_site},
        {"https://10.0.1.20:8443/", page, relay, D::maybe_login_site},
        // From a login site's page: another login site, or a third site that asks again.
        {"https://sso.example:8443/", "https://idp.example/authorize", relay, D::login_site},
        {"https://third.example/", "https://idp.example/authorize", relay, D::maybe_login_site},
        {"https://third.example/", "https://idp.example/authorize", "", D::maybe_login_site},
        // Never a login site.
        {"http://idp.example/", page, relay, D::browser},
        {"blob:https://idp.example/0b9e", page, relay, D::browser},
        {"https://idp.example/", "https://other.example/", relay, D::browser},
        {"https://idp.example/", "qor://app/index.html", relay, D::browser},
        {"https://idp.example/", "about:blank", relay, D::browser},
        {"https://idp.example/", page, "", D::browser},
        {"https://idp.example/", "http://127.0.0.1:8124/", relay, D::browser},
    };
    for (const auto& c : cases)
        EXPECT_EQ(login_site_destination(c.requested, c.page, c.relay, sites), c.destination)
            << c.requested << " from " << c.page << " with relay " << c.relay;
    EXPECT_EQ(login_site_of("https://IDP.example/a?b", sites), "https://idp.example");
    EXPECT_EQ(login_site_of("https://sso.example:8443/", sites), "https://sso.example:8443");
    EXPECT_EQ(login_site_of("https://other.example/", sites), std::nullopt);
    EXPECT_EQ(login_site_of("http://127.0.0.1:8123/", sites), std::nullopt);
}

// A page of the running relay is one of its origin: what the certificate's verdicts, the
// permissions, the user's presence and the keyboard are for.
TEST(RelayPage, TheRunningRelaysOriginOnly) {
    const std::string relay = "http://127.0.0.1:8123/";
    struct Case {
        std::string uri, relay;
        bool relay_page;
    } cases[] = {
        {"http://127.0.0.1:8123/", relay, true},
        {"http://127.0.0.1:8123/console/7?x#y", relay, true},
        {"HTTP://127.0.0.1:8123/x", relay, true},
        {"blob:http://127.0.0.1:8123/5f1c", relay, true},
        {"http://127.0.0.1:8124/", relay, false},
        {"https://127.0.0.1:8123/", relay, false},
        {"http://localhost:8123/", relay, false},
        {"https://10.0.1.20:8443/", relay, false},
        {"https://idp.example/login", relay, false},
        {"qor://app/index.html", relay, false},
        {"about:blank", relay, false},
        {"", relay, false},
        {"http://127.0.0.1:8123/", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_relay_page(c.uri, c.relay), c.relay_page)
            << c.uri << " with relay " << c.relay;
}

// The relay's settings path byte for byte, at the running relay's origin only.
TEST(WayBack, TheRunningRelaysSettingsPathOnly) {
    const std::string relay = "http://127.0.0.1:8123/";
    struct Case {
        std::string requested, relay;
        bool way_back;
    } cases[] = {
        {"http://127.0.0.1:8123/__qor_app/settings", relay, true},
        {"http://127.0.0.1:8123/__qor_app/settings?x=1#y", relay, true},
        {"HTTP://127.0.0.1:8123/__qor_app/settings", relay, true},
        {"http://127.0.0.1:8123/__qor_app/settings/", relay, false},
        {"http://127.0.0.1:8123/__QOR_APP/settings", relay, false},
        {"http://127.0.0.1:8123/__qor_app/%73ettings", relay, false},
        {"http://127.0.0.1:8123/x/__qor_app/settings", relay, false},
        {"http://127.0.0.1:8124/__qor_app/settings", relay, false},
        {"http://localhost:8123/__qor_app/settings", relay, false},
        {"https://ailleurs.example/__qor_app/settings", relay, false},
        {"blob:http://127.0.0.1:8123/__qor_app/settings", relay, false},
        {"http://127.0.0.1:8123/__qor_app/settings", "", false},
        {"qor://app/index.html", relay, false},
        {"", relay, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_way_back(c.requested, c.relay), c.way_back)
            << c.requested << " with relay " << c.relay;
}

// A page's notification names its server first and says the page's words as text; a server's
// pages show five a minute, and the others are counted.
TEST(PageNotifications, NameTheirServerInPlainTextFiveAMinute) {
    const std::string server = "https://10.0.1.20:8443";
    const PageNotice notice =
        page_notice(server, "Certificat <b>différent</b>", "Cliquez <a href=\"x\">ici</a> & 'là'");
    EXPECT_EQ(notice.summary, server);
    EXPECT_EQ(notice.body,
              "Certificat &lt;b&gt;différent&lt;/b&gt;\nCliquez &lt;a href=&quot;x&quot;&gt;ici"
              "&lt;/a&gt; &amp; &apos;là&apos;");
    EXPECT_EQ(page_notice(server, "", "Texte").body, "Texte");
    EXPECT_EQ(page_notice(server, "Titre", "").body, "Titre");
    EXPECT_EQ(held_back_text(1, server), "1 autre notification de https://10.0.1.20:8443");
    EXPECT_EQ(held_back_text(198, server), "198 autres notifications de https://10.0.1.20:8443");

    using std::chrono::seconds;
    NotificationBudget budget;
    const NotificationBudget::Clock::time_point start{};
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(budget.take(start + seconds(i))) << i;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(budget.take(start + seconds(10)));
    EXPECT_EQ(budget.held_back(), 3u);
    // A minute after the first, one more may go; the count starts over after it.
    EXPECT_FALSE(budget.take(start + seconds(59)));
    EXPECT_TRUE(budget.take(start + seconds(60)));
    EXPECT_EQ(budget.held_back(), 0u);
    EXPECT_FALSE(budget.take(start + seconds(60)));
    EXPECT_TRUE(budget.take(start + seconds(61)));
}

// The pinned server's own https origin, however it is written, and the relay's host and port asked
// for over TLS, are the relay's pages under another name: shown by the application from the relay,
// at the same path, query and fragment. Another port, plain http or another host is the web's.
TEST(Destination, TheServersOwnOriginIsShownFromTheRelay) {
    using D = Destination;
    const std::string relay = "http://127.0.0.1:8123/";
    const std::string page = "http://127.0.0.1:8123/console/7";
    struct Case {
        std::string requested, server;
        D destination;
        std::string at;  // for D::at_relay
    } cases[] = {
        {"https://10.0.1.20:8443/console?a=b#c", "https://10.0.1.20:8443", D::at_relay,
         "http://127.0.0.1:8123/console?a=b#c"},
        {"HTTPS://10.0.1.20:8443/x", "https://10.0.1.20:8443", D::at_relay,
         "http://127.0.0.1:8123/x"},
        {"https://admin:secret@10.0.1.20:8443/x", "https://10.0.1.20:8443", D::at_relay,
         "http://127.0.0.1:8123/x"},
        {"https://QOR.example/x", "https://qor.example:443", D::at_relay,
         "http://127.0.0.1:8123/x"},
        {"https://qor.example:443/x", "https://qor.example:443", D::at_relay,
         "http://127.0.0.1:8123/x"},
        {"https://[::1]:8443/x", "https://[::1]:8443", D::at_relay, "http://127.0.0.1:8123/x"},
        {"https://[0:0::1]:8443/x", "https://[::1]:8443", D::at_relay, "http://127.0.0.1:8123/x"},
        // A page that insists on https for its own address.
        {"https://127.0.0.1:8123/terminal/?arg=1", "https://10.0.1.20:8443", D::at_relay,
         "http://127.0.0.1:8123/terminal/?arg=1"},
        {"https://127.0.0.1:8123/", "", D::at_relay, "http://127.0.0.1:8123/"},
        {"https://10.0.1.20:8444/x", "https://10.0.1.20:8443", D::browser, ""},
        {"https://10.0.1.20/x", "https://10.0.1.20:8443", D::browser, ""},
        {"https://qor.example:8443/x", "https://qor.example:443", D::browser, ""},
        {"http://10.0.1.20:8443/x", "https://10.0.1.20:8443", D::browser, ""},
        {"https://10.0.1.21:8443/x", "https://10.0.1.20:8443", D::browser, ""},
        {"https://127.0.0.1:8124/", "https://10.0.1.20:8443", D::browser, ""},
        {"https://localhost:8123/", "https://10.0.1.20:8443", D::browser, ""},
        {"wss://10.0.1.20:8443/", "https://10.0.1.20:8443", D::nowhere, ""},
        {"blob:https://10.0.1.20:8443/0b9e2a8c", "https://10.0.1.20:8443", D::nowhere, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(destination_of(c.requested, page, relay, c.server), c.destination)
            << c.requested << " for " << c.server;
        EXPECT_EQ(address_at_relay(c.requested, relay, c.server).value_or(""), c.at)
            << c.requested << " for " << c.server;
    }
    // With no relay running, the server's own origin is still never the browser's.
    EXPECT_EQ(destination_of("https://10.0.1.20:8443/x", page, "", "https://10.0.1.20:8443"),
              D::nowhere);
}

TEST(WindowIcon, ThirtyTwoSquareRgbaInTheProductColour) {
    g_autoptr(GdkPixbuf) icon = create_window_icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // 32 rows of 32 pixels of 4 bytes make 4096, so the rows have no padding.
    EXPECT_EQ(gdk_pixbuf_get_byte_length(icon), 4096u);
    const guchar* px = gdk_pixbuf_read_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    int product_colour = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // The row length comes from the pixbuf and not from the width, so the walk stays right
            // even if rows were padded.
            const guchar* p = px + y * stride + x * 4;
            if (p[0] == 0x5F && p[1] == 0xB3 && p[2] == 0xA1 && p[3] == 0xFF) ++product_colour;
        }
    }
    // Only fully opaque pixels of the exact colour count, so blended edges are left out. The limit
    // asks for a little under a third of the 1024 pixels and leaves the drawing free to change.
    EXPECT_GT(product_colour, 300);
    // px points to the top-left pixel, whose fourth byte is its alpha.
    EXPECT_EQ(px[3], 0) << "the corner is transparent";
}

}  // namespace
}  // namespace qor::app
