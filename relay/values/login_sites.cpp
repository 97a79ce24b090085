/*
 * Decides whether a URL belongs to an accepted login site and what a page's navigation to it may
 * do. All parsing goes through https_origin_of, so sites and requests are compared in the same
 * form.
 */
#include "relay/values/login_sites.hpp"

#include <algorithm>

#include "relay/values/server_origin.hpp"

namespace qor::relay {

std::string login_site_text(const LoginSite& site) {
    return "https://" + site.authority();
}

std::optional<LoginSite> parse_login_site(std::string_view text) {
    const auto parsed = https_origin_of(text);
    // A successful parse guarantees the six characters of "https:", so substr(6) below cannot
    // throw; the "//" test does the same for substr(8).
    if (!parsed || (!parsed->rest.empty() && parsed->rest != "/")) return std::nullopt;
    // No user info, and nothing the parser would take before the authority but its two slashes.
    if (text.find('@') != std::string_view::npos || !text.substr(6).starts_with("//") ||
        text.substr(8).starts_with("/"))
        return std::nullopt;
    return parsed->origin;
}

bool of_login_site(std::string_view url, const std::vector<LoginSite>& sites) {
    const auto parsed = https_origin_of(url);
    return parsed && std::find(sites.begin(), sites.end(), parsed->origin) != sites.end();
}

SiteRequest site_request(std::string_view url, std::string_view fetch_mode,
                         std::string_view fetch_dest, const std::vector<LoginSite>& sites,
                         const std::function<bool()>& shown_in_login_site) {
    // A URL that is not https, or does not parse as such, passes here too.
    if (fetch_mode != "navigate" || !https_origin_of(url) || of_login_site(url, sites))
        return SiteRequest::pass;
    if (fetch_dest == "document") return SiteRequest::ask;
    return shown_in_login_site() ? SiteRequest::pass : SiteRequest::refuse_frame;
}

}  // namespace qor::relay
