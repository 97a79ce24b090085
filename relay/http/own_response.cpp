#include "relay/http/own_response.hpp"

namespace qor::relay {

namespace http = boost::beast::http;

OwnResponse text_response(http::status status, std::string_view text) {
    OwnResponse res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body().assign(text);
    return res;
}

}  // namespace qor::relay
