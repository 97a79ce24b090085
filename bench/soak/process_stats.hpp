#pragma once
// What the process holds at one moment: descriptors, threads, resident memory and the bytes its
// allocator has handed out and not yet taken back.

#include <cstddef>
#include <string>

namespace qor::soak {

struct ProcessStats {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::size_t rss_bytes = 0;
    std::size_t heap_in_use =
        0;  // glibc: mallinfo2 uordblks + hblkhd; under ASan: its allocator's count
};

ProcessStats sample_process();

// Gives freed heap pages back to the system where the allocator can (glibc's malloc_trim), so
// that resident memory says what is still in use rather than what is cached.
void release_free_memory();

// True when the program was built with AddressSanitizer: its quarantine keeps freed memory
// resident on purpose, so resident memory says nothing about leaks there.
bool under_address_sanitizer();

std::string mebibytes(std::size_t bytes);
std::string signed_mebibytes(long long bytes);

}  // namespace qor::soak
