/*
 * Gives each WebKit download a file of its own and reports how it ended. handle_download hangs
 * three signal handlers on one DownloadRecord: the destination handler claims an empty file and
 * notes it there, the failure handler sets a flag, and the finish handler reads both. WebKit emits
 * "finished" after "failed" too, so cleanup and the notice have that one place. The naming
 * functions below work without a download, from the suggested name to the exclusive create.
 */
#include "src/engine/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "src/core/json_quote.hpp"
#include "src/desktop/desktop_notifications.hpp"
#include "src/desktop/owned_handlers.hpp"
#include "src/engine/webkit_quirks.hpp"

namespace qor::app {

using namespace qor::relay;

namespace {

// The message goes between the two halves as a string literal and is set through textContent, so
// markup in a file name shows as text.
constexpr std::string_view TOAST_BEFORE =
    "(()=>{const d=document.createElement(\"div\");d.textContent=";
constexpr std::string_view TOAST_AFTER =
    ";d.style.cssText=\"position:fixed;left:50%;bottom:24px;transform:translateX(-50%);"
    "z-index:99999;padding:10px 16px;border-radius:8px;background:#1f2630;color:#e8edf2;"
    "font:14px system-ui,sans-serif;box-shadow:0 4px 16px #0006;max-width:90vw;"
    "overflow-wrap:anywhere\";document.body.appendChild(d);setTimeout(()=>d.remove(),5000)})()";

// Bounds the search for a free name: the last one tried ends in " (9999)".
constexpr unsigned MAX_NAME_ATTEMPTS = 10000;

// The longest prefix of `text` of at most `max_bytes` that does not end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] exists because the text is longer than max_bytes. Stepping back over continuation
    // bytes lands on a character's first byte, which is left out: "é" (two bytes) cut to 1 gives
    // an empty prefix.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// What the handlers of one download share; it goes with the download's handlers.
struct DownloadRecord {
    bool failed = false;
    // Stays empty when no file could be claimed, and then on_finished has nothing to remove.
    std::optional<Placeholder> placeholder;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* record = static_cast<DownloadRecord*>(data);
    auto claimed = claim_download_file(download_directory(), suggested ? suggested : "");
    if (!claimed) {
        // Cancelling makes WebKit emit "failed" and then "finished", so the user still gets the
        // failure message.
        webkit_download_cancel(download);
        return TRUE;
    }
    // Kept with its device and inode, by which on_finished can tell this file from another one at
    // the same path.
    record->placeholder = *claimed;
    download_into_placeholder(download, claimed->path.c_str());
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<DownloadRecord*>(data)->failed = true;
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto* record = static_cast<DownloadRecord*>(data);
    // A download stopped before WebKit took its destination leaves our empty file.
    if (record->failed && record->placeholder) remove_placeholder(*record->placeholder);
    std::optional<std::string> path;
    if (const gchar* destination = webkit_download_get_destination(download)) {
        // The destination may be a file: URI or a plain path. A URI that cannot be converted gives
        // null, and the message then names no file.
        g_autofree gchar* filename = g_str_has_prefix(destination, "file:")
                                         ? g_filename_from_uri(destination, nullptr, nullptr)
                                         : g_strdup(destination);
        if (filename) {
            // File names are bytes in no certain encoding; the display form is valid UTF-8, fit
            // for the script and the notification.
            g_autofree gchar* display = g_filename_display_name(filename);
            path = display;
        }
    }
    WebKitWebView* view = webkit_download_get_web_view(download);
    // Without a view there is neither toast nor notification, which is why the leftover file is
    // removed before this return.
    if (!view) return;
    const std::string message = download_message(!record->failed, path);
    std::string script = toast_script(message);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    // The toast is seen only in a window in front; elsewhere the desktop says it as well.
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // For a view that is in no window, GTK returns the topmost widget it finds, which need not be
    // a window.
    if (gtk_widget_is_toplevel(window))
        notify_unless_active(window, DOWNLOAD_NOTIFICATION, message);
}

}  // namespace

std::string download_message(bool success, const std::optional<std::string>& path) {
    if (!success) return "Échec du téléchargement";
    if (!path) return "Fichier enregistré dans Téléchargements";
    return "Fichier enregistré : " + *path;
}

std::string toast_script(std::string_view message) {
    std::string script(TOAST_BEFORE);
    script += json_quote(message);
    script += TOAST_AFTER;
    return script;
}

std::string download_base_name(std::string_view suggested) {
    auto slash = suggested.rfind('/');
    std::string_view base =
        slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    // Never a hidden file, nor "." or "..".
    base.remove_prefix(std::min(base.size(), base.find_first_not_of('.')));
    // A name made of dots only is empty by now: find_first_not_of gives npos, which min turns into
    // the whole length. A NUL would end the path early in the C calls.
    if (base.empty() || base.find('\0') != std::string_view::npos) {
        return std::string(DOWNLOAD_FALLBACK_NAME);
    }
    return std::string(base);
}

std::filesystem::path download_directory() {
    if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
    // The error_code overload reports a missing working directory instead of throwing.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

// Only the last extension counts: "archive.tar.gz" with n = 1 becomes "archive.tar (1).gz". With
// max_bytes = 10, "rapport.pdf" and n = 1 leave 10 - 4 - 4 = 2 bytes for the stem, hence "ra
// (1).pdf".
std::string download_file_name(std::string_view base_name, unsigned n, std::size_t max_bytes) {
    const std::filesystem::path name(base_name);
    std::string stem = name.stem().string();
    std::string ext = name.extension().string();
    const std::string counter = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
    if (stem.size() + counter.size() + ext.size() > max_bytes &&
        ext.size() > DOWNLOAD_EXTENSION_MAX) {
        stem += ext;
        ext.clear();
    }
    // The min keeps the unsigned subtraction from wrapping when the counter and extension alone
    // exceed the limit; the stem then gets no room.
    const std::size_t room = max_bytes - std::min(max_bytes, counter.size() + ext.size());
    std::string result(utf8_prefix(stem, room));
    result += counter;
    result += ext;
    return result;
}

Expected<Placeholder, std::string> claim_download_file(const std::filesystem::path& dir,
                                                       std::string_view suggested) {
    const std::string base = download_base_name(suggested);
    // pathconf gives -1 on an error or when there is no limit; DOWNLOAD_NAME_MAX stands in for
    // both.
    const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // The engine's temporary file, the name and its suffix, must fit too.
    const std::size_t max_bytes =
        (name_max > 0 ? static_cast<std::size_t>(name_max) : DOWNLOAD_NAME_MAX) -
        ENGINE_DOWNLOAD_SUFFIX.size();
    for (unsigned n = 0; n < MAX_NAME_ATTEMPTS; ++n) {
        std::filesystem::path candidate = dir / download_file_name(base, n, max_bytes);
        // O_EXCL makes the test for a free name and the creation one step, so two downloads cannot
        // both get the same name.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            struct stat st {};
            // Asked of the descriptor, not the path, so the identity is that of the file just
            // created. errno is saved before close can change it.
            const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
            ::close(fd);
            if (err != 0) {
                ::unlink(candidate.c_str());
                return unexpected(std::string(std::strerror(err)));
            }
            return Placeholder{std::move(candidate), st.st_dev, st.st_ino};
        }
        // Only a taken name is worth another number; a missing directory or a full disk would fail
        // for the next one as well.
        if (errno != EEXIST) return unexpected(std::string(std::strerror(errno)));
    }
    return unexpected(std::string("aucun nom de fichier libre"));
}

bool remove_placeholder(const Placeholder& placeholder) {
    struct stat st {};
    // lstat does not follow a symbolic link put at the path, so the link itself fails the regular
    // file test.
    if (::lstat(placeholder.path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_dev != placeholder.device || st.st_ino != placeholder.inode ||
        st.st_size != 0)
        return false;
    return ::unlink(placeholder.path.c_str()) == 0;
}

void handle_download(WebKitDownload* download) {
    // Freed when the download is finalised and its handlers go: none of them can run after that.
    auto* record = connect_owning(download, "finished", G_CALLBACK(on_finished),
                                  std::make_unique<DownloadRecord>());
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), record);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), record);
}

}  // namespace qor::app
