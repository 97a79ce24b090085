#pragma once
// The process's descriptor budget. Any local process can hold relay connections open, and the
// default soft limit of 1024 is shared with GTK and the web engine: a few hundred idle
// connections would leave the webview's own requests without a descriptor.

namespace qor::relay {

// Raises the soft RLIMIT_NOFILE to the hard limit. Best effort: on failure the limit stays.
void raise_descriptor_limit();

}  // namespace qor::relay
