#pragma once
// The pages' zoom: the steps browsers take, from 30 % to 300 %, and the level each server's pages
// (and the settings page) keep across starts, in the state file zoom.ini. Main thread only.

#include <map>
#include <string>
#include <string_view>

namespace qor::app {

inline constexpr double ZOOM_STEPS[] = {0.30, 0.50, 0.67, 0.80, 0.90, 1.00, 1.10,
                                        1.20, 1.33, 1.50, 1.70, 2.00, 2.40, 3.00};
inline constexpr double ZOOM_DEFAULT = 1.00;
inline constexpr const char* ZOOM_FILE = "zoom.ini";

// The next step above `level` (direction > 0) or below it (direction < 0), `level` itself at
// either end; ZOOM_DEFAULT for direction 0.
double zoom_step(double level, int direction);

// "120 %", with a no-break space.
std::string zoom_label(double level);

// The levels the user chose, by server (canonical address) and for the settings page. Loaded
// from zoom.ini when made; written whole at each change. A server's key in the file is the
// SHA-256 of its address, as its web data's directories are named.
class ZoomLevels {
public:
    ZoomLevels();

    // `server` null: the settings page.
    double level(const std::string* server) const;
    void set(const std::string* server, double level);
    // The server's level goes, in the file too.
    void forget(const std::string& server);

private:
    void save() const;
    std::map<std::string, int> percent_;  // by key in the file
};

}  // namespace qor::app
