// The rule that tells a login site from any other origin, and what a server's page's request of
// another https origin gets in the page's process.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/values/login_sites.hpp"
#include "relay/values/server_origin.hpp"

namespace {

using qor::relay::LoginSite;
using qor::relay::SiteRequest;

// An origin as the URL parser reads it: letter case, IPv4 forms and IPv6 written any way, port
// 443 written or not, user info aside; nothing but https, nor an authority the parser refuses.
TEST(LoginSites, AnHttpsOriginWhicheverWayItIsWritten) {
    struct Case {
        const char* url;
        std::optional<LoginSite> origin;
    } cases[] = {
        {"https://idp.example/authorize?x#y", LoginSite{"idp.example", 443}},
        {"HTTPS://IdP.EXAMPLE:443/", LoginSite{"idp.example", 443}},
        {"https://user:pass@idp.example:8443", LoginSite{"idp.example", 8443}},
        {"https://0x7f.1:9443/", LoginSite{"127.0.0.1", 9443}},
        {"https://[0:0::1]:9443/a", LoginSite{"::1", 9443}},
        {"https://xn--dj-kia8a.example/", LoginSite{"xn--dj-kia8a.example", 443}},
        {"https://déjà.example/", LoginSite{"xn--dj-kia8a.example", 443}},
        {"http://idp.example/", std::nullopt},
        {"wss://idp.example/", std::nullopt},
        {"blob:https://idp.example/0b9e", std::nullopt},
        {"//idp.example/", std::nullopt},
        {"/authorize", std::nullopt},
        {"https://idp.example:99999/", std::nullopt},
        {"https://idp .example/", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = qor::relay::https_origin_of(c.url);
        EXPECT_EQ(parsed ? std::optional<LoginSite>(parsed->origin) : std::nullopt, c.origin)
            << c.url;
    }
}

// Written as a browser writes an origin; read back from that form only (a lone "/" allowed),
// canonical again.
TEST(LoginSites, WrittenAsAnOriginAndReadBack) {
    EXPECT_EQ(qor::relay::login_site_text({"idp.example", 443}), "https://idp.example");
    EXPECT_EQ(qor::relay::login_site_text({"idp.example", 8443}), "https://idp.example:8443");
    EXPECT_EQ(qor::relay::login_site_text({"::1", 9443}), "https://[::1]:9443");
    struct Case {
        const char* text;
        std::optional<LoginSite> site;
    } cases[] = {
        {"https://idp.example", LoginSite{"idp.example", 443}},
        {"https://IDP.example:443/", LoginSite{"idp.example", 443}},
        {"https://[::1]:9443", LoginSite{"::1", 9443}},
        {"https://idp.example/login", std::nullopt},
        {"https://idp.example?x", std::nullopt},
        {"https://idp.example#x", std::nullopt},
        {"https://user@idp.example", std::nullopt},
        {"https:idp.example", std::nullopt},
        {"https:///idp.example", std::nullopt},
        {"http://idp.example", std::nullopt},
        {"idp.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::relay::parse_login_site(c.text), c.site) << c.text;
}

// The window's own navigation ("navigate" to a "document") to another https origin asks unless it
// is a login site; a frame's is refused but in a login site's page; every other request, and every
// request of another scheme, passes as it is.
TEST(LoginSites, WhatAPagesRequestOfAnotherSiteGets) {
    const std::vector<LoginSite> sites = {{"idp.example", 443}, {"sso.example", 8443}};
    struct Case {
        const char* url;
        const char* mode;
        const char* dest;
        bool in_login_site;
        SiteRequest request;
    } cases[] = {
        {"https://other.example/", "navigate", "document", false, SiteRequest::ask},
        {"https://other.example/", "navigate", "document", true, SiteRequest::ask},
        {"https://idp.example/authorize", "navigate", "document", false, SiteRequest::pass},
        {"https://IDP.example:443/x", "navigate", "document", false, SiteRequest::pass},
        {"https://sso.example/", "navigate", "document", false, SiteRequest::ask},
        {"https://other.example/", "navigate", "iframe", false, SiteRequest::refuse_frame},
        {"https://other.example/", "navigate", "frame", false, SiteRequest::refuse_frame},
        {"https://other.example/", "navigate", "embed", false, SiteRequest::refuse_frame},
        {"https://other.example/", "navigate", "iframe", true, SiteRequest::pass},
        {"https://idp.example/", "navigate", "iframe", false, SiteRequest::pass},
        {"https://other.example/a.png", "no-cors", "image", false, SiteRequest::pass},
        {"https://other.example/api", "cors", "empty", false, SiteRequest::pass},
        {"https://other.example/v.webm", "", "", false, SiteRequest::pass},
        {"http://other.example/", "navigate", "document", false, SiteRequest::pass},
        {"data:text/html,x", "navigate", "document", false, SiteRequest::pass},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const auto got = qor::relay::site_request(c.url, c.mode, c.dest, sites, [&] {
            asked = true;
            return c.in_login_site;
        });
        EXPECT_EQ(got, c.request) << c.url << " " << c.mode << " " << c.dest;
        // The page is looked at for a frame's navigation only.
        if (std::string(c.mode) != "navigate" || std::string(c.dest) == "document") {
            EXPECT_FALSE(asked) << c.url << " " << c.dest;
        }
    }
    EXPECT_TRUE(qor::relay::of_login_site("https://sso.example:8443/x", sites));
    EXPECT_FALSE(qor::relay::of_login_site("https://sso.example/x", sites));
    EXPECT_FALSE(qor::relay::of_login_site("wss://idp.example/", sites));
}

}  // namespace
