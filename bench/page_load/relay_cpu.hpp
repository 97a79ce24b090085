#pragma once
// CPU time spent by a relay, read from /proc: steadier than load times on a busy machine.

#include <string>
#include <vector>

namespace qor::page_load {

// The stat files of our runtime's threads (/proc/self/task/TID/stat).
std::vector<std::string> thread_stat_files(const std::vector<long>& thread_ids);

// The stat files of every process in the process group `leader` (the harness starts each
// server in its own session, so nginx's master and workers).
std::vector<std::string> group_stat_files(long leader);

// User plus system time, in seconds, summed over the files that still exist.
double cpu_seconds(const std::vector<std::string>& stat_files);

}  // namespace qor::page_load
