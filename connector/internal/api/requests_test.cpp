#include "connector/internal/api/requests.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace api {
namespace {

TEST(RegisterRequest, ValidatesTheDatacenterURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://dc.example.com", ""},
      {"HTTPS://dc.example.com/path", ""},
      {"http://10.0.0.1:8443", ""},
      {"", "datacenter url cannot be empty"},
      {"ftp://dc.example.com", "datacenter url must have http or https scheme"},
      {"just words", "datacenter url must have http or https scheme"},
      {"http:///path-only", "datacenter url must have a host"},
      {"http://[::1", "datacenter url is not a valid URL"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    RegisterRequest r;
    r.datacenter_url = url;
    if (want.empty()) {
      EXPECT_OK(r.Validate());
    } else {
      EXPECT_THAT(r.Validate(), tmtest::ErrorTextIs(want));
    }
  }
}

}  // namespace
}  // namespace api
