/*
 * Rewrites the process's descriptor limit with its hard part untouched, so no privilege is needed.
 */
#include "relay/tls/descriptors.hpp"

#include <sys/resource.h>

namespace qor::relay {

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qor::relay
