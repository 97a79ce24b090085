/*
 * Samples what this process holds, from /proc/self and the allocator, and formats byte counts for
 * the report. The build decides the heap source: the sanitizer's allocator under AddressSanitizer,
 * glibc's otherwise.
 */
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_stats.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above; Clang answers through __has_feature below.
#define QOR_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_SOAK_ASAN 1
#endif
#endif

#ifdef QOR_SOAK_ASAN
// From the sanitizer runtime's allocator interface; g++ ships the runtime but not its headers.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qor::soak {

namespace {

// An unreadable directory yields 0, and an error midway ends the count there, without throwing.
std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

}  // namespace

ProcessStats sample_process() {
    ProcessStats s;
    // The iterator's own descriptor is counted while it walks the directory.
    s.descriptors = count_entries("/proc/self/fd") - 1;
    s.threads = count_entries("/proc/self/task");
    std::ifstream statm("/proc/self/statm");
    // The file counts in pages, resident ones second; if it cannot be read, rss_bytes stays 0.
    std::size_t pages = 0, resident = 0;
    if (statm >> pages >> resident)
        s.rss_bytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#ifdef QOR_SOAK_ASAN
    s.heap_in_use = __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // Large blocks that malloc maps separately appear only in hblkhd, hence the sum.
    s.heap_in_use = info.uordblks + info.hblkhd;
#endif
    return s;
}

void release_free_memory() {
#ifndef QOR_SOAK_ASAN
    ::malloc_trim(0);
#endif
}

bool under_address_sanitizer() {
#ifdef QOR_SOAK_ASAN
    return true;
#else
    return false;
#endif
}

// For example, 1572864 bytes give "1.50 MiB".
std::string mebibytes(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The sign is always printed, so growth and shrinkage read apart: "+1.50 MiB", "-1.50 MiB".
std::string signed_mebibytes(long long bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace qor::soak
