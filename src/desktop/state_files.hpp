#pragma once
// The application's small state files (the window's size, the pages' zoom), kept under the XDG
// state directory: read forgivingly, any problem meaning the defaults, and written whole. Main
// thread only.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <glib.h>

namespace qor::app {

// $XDG_STATE_HOME/fr.qor.app, ~/.local/state/fr.qor.app when it is unset. Not created here.
std::filesystem::path state_dir();

// A state file is a few lines; a larger one is not ours.
inline constexpr std::uintmax_t STATE_FILE_MAX_BYTES = 64 * 1024;

// The file `name` of the state directory as a key file, or an empty one when it is missing,
// unreadable, too large, not a regular file or not a key file. Never null; the caller frees it.
GKeyFile* load_state_file(std::string_view name);

// Writes `file` whole over `name` (a temporary file renamed over it), creating the directory
// first. False when it could not: the previous file is then left as it was.
bool save_state_file(std::string_view name, GKeyFile* file);

}  // namespace qor::app
