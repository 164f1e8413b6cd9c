/*
 * Tests RegisterRequest::Validate against two tables, one of datacenter URLs and one of
 * self-service panel URLs. Each case pairs an input with the expected error text, or with an empty
 * text when the input must pass. Each case runs under SCOPED_TRACE, so a failure names its URL.
 */
#include "connector/internal/api/requests.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace api {
namespace {

TEST(RegisterRequest, ValidatesTheDatacenterURL) {
  // The cases follow the order of the checks: empty, scheme, host, parse failure from an unclosed
  // bracket, then the port bounds. The port cases are 1 and 65535 passing and 0, 65536 and a
  // number too large for any integer failing. Last comes a user with a password, without one, or a
  // password alone. "just words" fails on its scheme rather than as an invalid URL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://dc.example.com", ""},
      {"HTTPS://dc.example.com/path", ""},
      {"http://10.0.0.1:8443", ""},
      {"", "datacenter url cannot be empty"},
      {"ftp://dc.example.com", "datacenter url must have http or https scheme"},
      {"just words", "datacenter url must have http or https scheme"},
      {"http:///path-only", "datacenter url must have a host"},
      {"http://[::1", "datacenter url is not a valid URL"},
      {"https://dc.example.com:65535/x", ""},
      {"https://[::1]:1", ""},
      {"https://dc.example.com:0",
       "datacenter url has an invalid port: port 0 is not within 1 "
       "to 65535"},
      {"https://dc.example.com:65536/x",
       "datacenter url has an invalid port: port 65536 is "
       "not within 1 to 65535"},
      {"http://[::1]:99999999999999999999",
       "datacenter url has an invalid port: port "
       "99999999999999999999 is not within 1 to 65535"},
      {"https://user:pw@dc.example.com", "datacenter url must not contain user information"},
      {"https://user@dc.example.com", "datacenter url must not contain user information"},
      {"https://:pw@dc.example.com/path", "datacenter url must not contain user information"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    RegisterRequest r;
    r.datacenter_url = url;
    if (want.empty()) {
      EXPECT_OK(r.Validate());
    } else {
      // The whole error text is compared, so a change in wording or in check order shows up here.
      EXPECT_THAT(r.Validate(), tmtest::ErrorTextIs(want));
    }
  }
}

// Only a user or password is refused in the optional panel URL: it is checked in full when
// single sign-on is set up.
TEST(RegisterRequest, RefusesUserInformationInThePanelURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://ssp.example.com/portal", ""},
      {"ftp://ssp.example.com", ""},
      {"https://user:pw@ssp.example.com",
       "self-service panel url must not contain user information"},
      {"https://user@ssp.example.com", "self-service panel url must not contain user information"},
      // The parser refuses it (an unclosed bracket), yet it still carries a password.
      {"https://user:pw@[::1", "self-service panel url must not contain user information"},
      {"https://[::1/a@b", ""},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    RegisterRequest r;
    // The datacenter URL is valid, so the first check passes and only the panel URL decides the
    // result.
    r.datacenter_url = "https://dc.example.com";
    r.self_service_panel_url = url;
    if (want.empty()) {
      EXPECT_OK(r.Validate());
    } else {
      EXPECT_THAT(r.Validate(), tmtest::ErrorTextIs(want));
    }
  }
}

}  // namespace
}  // namespace api
