/*
 * Turns one typed line into the reply of a small simulated shell, and words dates and durations in
 * French. interpret() trims the line, splits off its first word and compares that with a fixed
 * list of names; nothing is run on the host. No state is kept between lines: the user and the
 * start time come in through ConsoleContext, and the caller sends the text and acts on the close
 * flag.
 */
#include <cstdio>
#include <ctime>

#include "console.hpp"

namespace qor::demo {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Keeps the two largest units: 3725 s gives "1 h 2 min", 125 s gives "2 min 5 s". Hours are not
// folded into days, so 90000 s gives "25 h 0 min".
std::string duration_text(std::chrono::seconds elapsed) {
    const auto total = elapsed.count();
    const auto hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
    if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
    return std::to_string(seconds) + " s";
}

constexpr std::string_view HELP =
    "Commandes disponibles :\n"
    "  help          cette aide\n"
    "  date          date et heure du serveur\n"
    "  whoami        utilisateur de la session\n"
    "  echo TEXTE    répète TEXTE\n"
    "  uptime        durée de fonctionnement du serveur\n"
    "  clear         efface l'écran\n"
    "  exit          ferme la session";

}  // namespace

std::string french_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* days[] = {"dimanche", "lundi",    "mardi", "mercredi",
                                           "jeudi",    "vendredi", "samedi"};
    static constexpr const char* months[] = {"janvier",   "février", "mars",     "avril",
                                             "mai",       "juin",    "juillet",  "août",
                                             "septembre", "octobre", "novembre", "décembre"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // tm_wday counts from 0 for Sunday and tm_mon from 0 for January, so both tables must keep
    // their order.
    gmtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%s %d %s %d, %02d:%02d:%02d UTC", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

std::string console_banner(const ConsoleContext& context) {
    return "Console de démonstration Qor — session de " + context.user + ", " +
           french_date(std::chrono::system_clock::now()) +
           ".\nTapez help pour la liste des commandes.";
}

ConsoleReply interpret(std::string_view line, const ConsoleContext& context) {
    line = trim(line);
    // For "echo  a  b" the command is "echo" and the argument "a  b": outer blanks go, inner ones
    // stay. Without a blank, substr(0, npos) takes the whole line.
    const auto space = line.find_first_of(" \t");
    const std::string_view command = line.substr(0, space);
    const std::string_view argument =
        space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));

    if (command.empty()) return {};
    if (command == "help" || command == "aide") return {std::string(HELP)};
    if (command == "date") return {french_date(std::chrono::system_clock::now())};
    if (command == "whoami") return {context.user};
    if (command == "echo") return {std::string(argument)};
    if (command == "uptime") {
        // The system clock can be set back while the server runs, hence the floor at zero below.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now() - context.started);
        return {"serveur démarré depuis " + duration_text(elapsed < std::chrono::seconds{0}
                                                              ? std::chrono::seconds{0}
                                                              : elapsed)};
    }
    if (command == "exit" || command == "logout") return {"Déconnexion.", true};
    // "clear" has no case above: the console page's script empties the terminal itself and sends
    // nothing.
    return {std::string(command) + " : commande introuvable (tapez help)"};
}

}  // namespace qor::demo
