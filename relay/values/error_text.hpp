#pragma once
// Failures as the user is shown them, formatted in this one place.

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace qor::relay {

// The system gave no random bytes for a relay's secret: the relay does not start.
inline constexpr std::string_view NO_SECRET_TEXT = "aucun aléa disponible pour le secret du relais";

// An operating-system error: "{system message} (os error {n})".
std::string os_error_text(const boost::system::error_code& ec);
std::string os_error_text(int err);

// os_error_text for an operating-system error, the error's own message otherwise (a TLS alert,
// a resolver failure, a deadline).
std::string failure_text(const boost::system::error_code& ec);

}  // namespace qor::relay
