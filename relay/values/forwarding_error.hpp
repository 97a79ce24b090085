#pragma once
// The relay's own reasons for giving up on an exchange, as error codes whose messages are the
// French texts the 502 page and the tests read.

#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace qor::relay {

enum class ForwardingErrc {
    chunk_line_too_long = 1,  // "ligne de fragment trop longue"
    trailer_too_long,         // "champs de fin de message trop longs"
    stale_answer,             // "réponse antérieure à la requête"
};
const boost::system::error_category& forwarding_category();
boost::system::error_code make_error_code(ForwardingErrc e);

}  // namespace qor::relay

namespace boost::system {
template <>
struct is_error_code_enum<qor::relay::ForwardingErrc> : std::true_type {};
}  // namespace boost::system
