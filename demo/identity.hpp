#pragma once
// The demo server's TLS identity: a self-signed certificate and its key, kept in one PEM file of
// the state directory so that a regeneration replaces both at once.

#include <filesystem>
#include <string>

#include "relay/values/expected.hpp"

namespace qor::demo {

struct Identity {
    std::string pem;          // certificate then private key
    std::string fingerprint;  // SHA-256 of the certificate's DER, upper-case pairs joined by ":"
};

// $XDG_STATE_HOME/qor-demo, else ~/.local/state/qor-demo.
relay::Expected<std::filesystem::path, std::string> default_state_dir();

std::filesystem::path identity_file(const std::filesystem::path& state_dir);

// Reads the identity from the state directory, creating it first when it is missing or when
// `regenerate` is set.
relay::Expected<Identity, std::string> load_identity(const std::filesystem::path& state_dir,
                                                     bool regenerate);

}  // namespace qor::demo
