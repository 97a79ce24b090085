#pragma once
// Downloads: where files land, and the notice shown in the page when one finishes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "relay/values/expected.hpp"

namespace qor::app {

inline constexpr std::string_view DOWNLOAD_FALLBACK_NAME = "telechargement";

// The desktop notification of a finished download, which the next one replaces.
inline constexpr const char* DOWNLOAD_NOTIFICATION = "download";

// "Échec du téléchargement", "Fichier enregistré dans Téléchargements" or
// "Fichier enregistré : {path}".
std::string download_message(bool success, const std::optional<std::string>& path);

// The script that shows `message` as a toast at the bottom of whatever page is shown.
std::string toast_script(std::string_view message);

// The suggested name reduced to a plain file name: its last "/" component without leading dots
// (never a hidden file), DOWNLOAD_FALLBACK_NAME when nothing is left.
std::string download_base_name(std::string_view suggested);

// The user's download directory (XDG), or the current working directory when none is set.
std::filesystem::path download_directory();

// Names longer than this are refused by the file system (NAME_MAX of the usual ones).
inline constexpr std::size_t DOWNLOAD_NAME_MAX = 255;

// An extension longer than this is cut as part of the stem when a name must be cut.
inline constexpr std::size_t DOWNLOAD_EXTENSION_MAX = 32;

// "{stem}{ext}" for n == 0, else "{stem} ({n}){ext}", the stem cut at a UTF-8 character boundary
// so that the name holds in `max_bytes`. When a name must be cut and its extension is longer than
// DOWNLOAD_EXTENSION_MAX, the extension is cut as part of the stem.
std::string download_file_name(std::string_view base_name, unsigned n,
                               std::size_t max_bytes = DOWNLOAD_NAME_MAX);

// The empty file created for a download, known by its device and inode.
struct Placeholder {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Creates a new empty file in `dir` named after `suggested` ("{stem} ({n}){ext}" when taken),
// with an exclusive create so that no existing file is touched and no two downloads share one.
// The name leaves room for the engine's temporary suffix (ENGINE_DOWNLOAD_SUFFIX).
relay::Expected<Placeholder, std::string> claim_download_file(const std::filesystem::path& dir,
                                                              std::string_view suggested);

// Removes the placeholder of a download that did not complete, if it is still the empty file
// claim_download_file created; anything else at its path is left alone. True when removed.
bool remove_placeholder(const Placeholder& placeholder);

// The window's download handler: picks the destination and announces the outcome in the page.
// Connected to every download the web context starts. Main thread only.
void handle_download(WebKitDownload* download);

}  // namespace qor::app
