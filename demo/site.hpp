#pragma once
// The demo bastion's web interface: login, pages behind the session cookie, the console page and
// a download. Pure request-to-response logic; the sockets live in main.cpp.

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qor::demo {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view SESSION_COOKIE = "__Host-qor_session";
inline constexpr std::string_view DEMO_LOGIN = "demo";
inline constexpr std::string_view DEMO_PASSWORD = "qor-demo";
inline constexpr std::string_view CONSOLE_SOCKET_PATH = "/console/ws";

class Site {
public:
    explicit Site(std::chrono::system_clock::time_point started) : started_(started) {}

    Response handle(const Request& request);

    // The user of the request's session, if its session cookie is a live one.
    std::optional<std::string> session_user(const Request& request) const;
    // A console WebSocket needs a session and, when the browser names one, an Origin equal to our
    // own.
    bool console_allowed(const Request& request) const;
    // The answer to a console upgrade that console_allowed refused.
    Response console_refusal(const Request& request) const;

    std::chrono::system_clock::time_point started() const { return started_; }

private:
    Response login_page(const Request& request, bool failed) const;
    Response log_in(const Request& request);
    Response log_out(const Request& request);

    std::chrono::system_clock::time_point started_;
    std::unordered_map<std::string, std::string> sessions_;  // token -> user
};

// RFC 6266 / RFC 5987 value for a file name: attachment, an ASCII fallback and filename*.
std::string attachment_disposition(std::string_view ascii_fallback, std::string_view utf8_name);

}  // namespace qor::demo
