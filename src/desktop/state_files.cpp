/*
 * Keeps GLib key files in one per-user directory, checking a file's type and size before loading
 * it.
 */
#include "src/desktop/state_files.hpp"

#include <string>
#include <system_error>

#include "src/core/app_identity.hpp"

namespace qor::app {

std::filesystem::path state_dir() {
    return std::filesystem::path(g_get_user_state_dir()) / APP_ID;
}

GKeyFile* load_state_file(std::string_view name) {
    GKeyFile* file = g_key_file_new();
    const std::filesystem::path path = state_dir() / name;
    std::error_code ec;
    // Tested before opening, since reading a FIFO could block; with the error_code, a missing path
    // gives false instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return file;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > STATE_FILE_MAX_BYTES) return file;
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // What a failed load left half read is not trusted either.
        g_key_file_free(file);
        file = g_key_file_new();
    }
    return file;
}

bool save_state_file(std::string_view name, GKeyFile* file) {
    std::error_code ec;
    // A directory that already exists sets no error, so a set code means there is nowhere to
    // write.
    std::filesystem::create_directories(state_dir(), ec);
    if (ec) return false;
    const std::string path = (state_dir() / name).string();
    return g_key_file_save_to_file(file, path.c_str(), nullptr);
}

}  // namespace qor::app
