#include "connector/internal/unit/ctrlapiunit/controller/panel_url.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace controller {
namespace {

TEST(SelfServicePanelURLTest, CheckedAsTheDatacenterURLAndWithoutTrailingSlash) {
  struct Case {
    std::string in;
    std::string want;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://ssp.example", "https://ssp.example", true},
      {"https://ssp.example/", "https://ssp.example", true},
      {"https://ssp.example/portal//", "https://ssp.example/portal", true},
      {"HTTP://ssp.example:8443/", "HTTP://ssp.example:8443", true},
      {"", "self-service panel url cannot be empty", false},
      {"ftp://ssp.example", "self-service panel url must have http or https scheme", false},
      {"https:///path", "self-service panel url must have a host", false},
      {"https://[::1", "self-service panel url is not a valid URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.ok) {
      EXPECT_THAT(NormalizeSelfServicePanelURL(c.in), tmtest::IsOkAndHolds(c.want));
    } else {
      EXPECT_THAT(NormalizeSelfServicePanelURL(c.in), tmtest::ErrorTextIs(c.want));
    }
  }
}

}  // namespace
}  // namespace controller
