/*
 * Turns /proc stat files into CPU seconds: the files are picked by thread id or by process group,
 * and cpu_seconds sums their tick counts. The cost of a piece of work is the difference between
 * two readings of the same list. A list is a snapshot, so a process that joins the group later is
 * not counted until the list is built again.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay_cpu.hpp"

namespace qor::page_load {

namespace {

// The fields after "(comm)": the command name may hold spaces and parentheses.
std::vector<std::string> stat_fields(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// The fields here start at the state, field 3, so each index is the proc(5) number less 3.
constexpr std::size_t PGRP = 2;    // field 5 of proc(5)
constexpr std::size_t UTIME = 11;  // field 14
constexpr std::size_t STIME = 12;  // field 15

}  // namespace

std::vector<std::string> thread_stat_files(const std::vector<long>& thread_ids) {
    std::vector<std::string> files;
    for (long id : thread_ids) files.push_back("/proc/self/task/" + std::to_string(id) + "/stat");
    return files;
}

std::vector<std::string> group_stat_files(long leader) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string file = entry.path() / "stat";
        const auto fields = stat_fields(file);
        // A process that ended since the listing gives no fields and is passed over.
        if (fields.size() > PGRP && std::strtol(fields[PGRP].c_str(), nullptr, 10) == leader) {
            files.push_back(file);
        }
    }
    return files;
}

double cpu_seconds(const std::vector<std::string>& stat_files) {
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& file : stat_files) {
        const auto fields = stat_fields(file);
        if (fields.size() <= STIME) continue;
        // At 100 ticks a second, 250 user and 50 system ticks come to 3 s.
        total += std::strtod(fields[UTIME].c_str(), nullptr) +
                 std::strtod(fields[STIME].c_str(), nullptr);
    }
    return total / ticks;
}

}  // namespace qor::page_load
