/*
 * A table test of NormalizeSelfServicePanelURL: each case expects either a returned URL or an
 * exact error text.
 */
#include "connector/internal/unit/ctrlapiunit/controller/panel_url.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace controller {
namespace {

TEST(PanelURLTest, ChecksLikeTheDatacenterURLAndDropsTrailingSlashes) {
  struct Case {
    std::string in;
    std::string want;   // the URL given back
    // An empty error means the case must succeed, and the cases that carry an error leave want
    // empty.
    std::string error;  // or the error
  } cases[] = {
      {"https://ssp.example.com", "https://ssp.example.com", ""},
      {"https://ssp.example.com/", "https://ssp.example.com", ""},
      {"https://ssp.example.com/portal//", "https://ssp.example.com/portal", ""},
      {"HTTPS://ssp.example.com:8443", "HTTPS://ssp.example.com:8443", ""},
      {"", "", "self-service panel url cannot be empty"},
      {"ftp://ssp.example.com", "", "self-service panel url must have http or https scheme"},
      {"just words", "", "self-service panel url must have http or https scheme"},
      {"http:///path", "", "self-service panel url must have a host"},
      {"http://[::1", "", "self-service panel url is not a valid URL"},
      {"https://admin:pw@ssp.example.com", "",
       "self-service panel url must not contain user information"},
      {"https://admin@ssp.example.com/", "",
       "self-service panel url must not contain user information"},
  };
  // Each check appends the case's input to its failure message, so a failing row is named by its
  // URL.
  for (const Case& c : cases) {
    auto got = NormalizeSelfServicePanelURL(c.in);
    if (c.error.empty()) {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // Compares the error text: "just words" expects the scheme error, not the invalid-URL one,
      // so the order of the checks matters.
      EXPECT_THAT(got, tmtest::ErrorTextIs(c.error)) << c.in;
    }
  }
}

}  // namespace
}  // namespace controller
