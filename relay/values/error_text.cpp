/*
 * Turns error codes into text; failure_text picks the form by category, and both os_error_text
 * overloads end in the same formatting.
 */
#include "relay/values/error_text.hpp"

namespace qor::relay {

std::string os_error_text(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int err) {
    return os_error_text({err, boost::system::system_category()});
}

std::string failure_text(const boost::system::error_code& ec) {
    // An errno value may arrive under either category, so both count.
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return os_error_text(ec);
    return ec.message();
}

}  // namespace qor::relay
