#pragma once
// An answer the relay writes itself, rather than the server's.

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qor::relay {

using OwnResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Content-Type text/plain; charset=utf-8, the given status and text. Framing and Date are added
// when the answer is sent.
OwnResponse text_response(boost::beast::http::status status, std::string_view text);

}  // namespace qor::relay
