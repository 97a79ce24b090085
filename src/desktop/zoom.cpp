/*
 * Computes zoom steps and keeps the chosen level of each server and of the settings page. Levels
 * are doubles outside, but whole percents in the map and in the file, which makes comparisons
 * exact. The constructor reads the file once; after that the map is the authority, and save()
 * rewrites the file from it, so entries refused at load disappear at the next save.
 */
#include "src/desktop/zoom.hpp"

#include <cmath>

#include <glib.h>

#include "src/desktop/state_files.hpp"

namespace qor::app {

namespace {

constexpr const char* GROUP = "zoom";
constexpr const char* SETTINGS_KEY = "settings";
constexpr int PERCENT_MIN = 30;
constexpr int PERCENT_MAX = 300;

int percent_of(double level) {
    // Rounds rather than truncates, so a product that falls just under a whole percent does not
    // lose one.
    return static_cast<int>(std::lround(level * 100));
}

std::string key_of(const std::string* server) {
    // "settings" cannot collide with a server's key, which is 64 hexadecimal digits. Hashing also
    // keeps characters such as "=" in an address out of the key file's syntax.
    if (!server) return SETTINGS_KEY;
    g_autofree gchar* key = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(server->data()), server->size());
    return key;
}

}  // namespace

double zoom_step(double level, int direction) {
    if (direction == 0) return ZOOM_DEFAULT;
    // Compared in whole percents, so that a level read back from the file is on its step.
    const int now = percent_of(level);
    // Both loops rely on ZOOM_STEPS being in ascending order: the first match is the nearest step.
    // From 1.05, up gives 1.10 and down gives 1.00; from 3.00, up finds nothing and falls through
    // to the level itself.
    if (direction > 0) {
        for (double step : ZOOM_STEPS)
            if (percent_of(step) > now) return step;
    } else {
        for (auto it = std::rbegin(ZOOM_STEPS); it != std::rend(ZOOM_STEPS); ++it)
            if (percent_of(*it) < now) return *it;
    }
    return level;
}

std::string zoom_label(double level) {
    return std::to_string(percent_of(level)) + "\u00a0%";
}

ZoomLevels::ZoomLevels() {
    g_autoptr(GKeyFile) file = load_state_file(ZOOM_FILE);
    gsize count = 0;
    // Without the group, keys is null and count stays 0, so the map starts empty.
    g_auto(GStrv) keys = g_key_file_get_keys(file, GROUP, &count, nullptr);
    for (gsize i = 0; i < count; ++i) {
        g_autoptr(GError) error = nullptr;
        const gint percent = g_key_file_get_integer(file, GROUP, keys[i], &error);
        // A value out of range or not a number is no choice of the user's.
        if (!error && percent >= PERCENT_MIN && percent <= PERCENT_MAX) percent_[keys[i]] = percent;
    }
}

double ZoomLevels::level(const std::string* server) const {
    auto it = percent_.find(key_of(server));
    return it == percent_.end() ? ZOOM_DEFAULT : it->second / 100.0;
}

void ZoomLevels::set(const std::string* server, double level) {
    const int percent = percent_of(level);
    const std::string key = key_of(server);
    // The default is stored as no entry, which level() reads back as ZOOM_DEFAULT; 1.33 is stored
    // as 133.
    if (percent == percent_of(ZOOM_DEFAULT))
        percent_.erase(key);
    else
        percent_[key] = percent;
    save();
}

void ZoomLevels::forget(const std::string& server) {
    // The file is rewritten only if the server had a level.
    if (percent_.erase(key_of(&server)) > 0) save();
}

void ZoomLevels::save() const {
    g_autoptr(GKeyFile) file = g_key_file_new();
    for (const auto& [key, percent] : percent_)
        g_key_file_set_integer(file, GROUP, key.c_str(), percent);
    save_state_file(ZOOM_FILE, file);
}

}  // namespace qor::app
