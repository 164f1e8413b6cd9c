#include "connector/internal/zvadmin/admin_console_url.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace zvadmin {
namespace {

TEST(BuildAdminConsoleURL, KeepsOnlyTheHostOnPort8888OverHttps) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"http://10.0.0.1:5000/v3", "https://10.0.0.1:8888"},
      {"https://keystone.example.com/identity/v3/?a=1#top", "https://keystone.example.com:8888"},
      {"http://admin:secret@10.0.0.1:35357/v3", "https://10.0.0.1:8888"},
      {"http://[fd00::1]:5000/v3", "https://[fd00::1]:8888"},
      {"http://[::1]/v3", "https://[::1]:8888"},
      {"HTTP://Keystone:/v3", "https://Keystone:8888"},
  };
  for (const Case& c : cases) {
    auto got = BuildAdminConsoleURL(c.endpoint);
    ASSERT_OK(got) << c.endpoint;
    EXPECT_EQ(*got, c.want) << c.endpoint;
  }
}

TEST(BuildAdminConsoleURL, RefusesEndpointsWithoutAUsableHost) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"http:///v3", R"(endpoint URL "http:///v3" has no hostname)"},
      {"file:///etc/keystone", R"(endpoint URL "file:///etc/keystone" has no hostname)"},
      {"/v3", R"(endpoint URL "/v3" has no hostname)"},
      {"", R"(endpoint URL "" has no hostname)"},
      {"http://:5000/v3", R"(endpoint URL "http://:5000/v3" has no hostname)"},
      {"://10.0.0.1/v3", R"(failed to parse endpoint URL "://10.0.0.1/v3": )"},
      {"http://a b/v3", R"(failed to parse endpoint URL "http://a b/v3": )"},
      {"http://host:5x/v3",
       R"(failed to parse endpoint URL "http://host:5x/v3": failed to parse URL "http://host:5x/v3": invalid port ":5x" after host)"},
      {"http://fd00::1/v3", R"(failed to parse endpoint URL "http://fd00::1/v3": invalid port)"},
      {"http://[fd00::1/v3",
       R"(failed to parse endpoint URL "http://[fd00::1/v3": failed to parse URL "http://[fd00::1/v3": missing ']' in host)"},
      // The password of an address is masked wherever the address is quoted.
      {"http://u:pw@[fd00::1/v3",
       R"(failed to parse endpoint URL "http://u:xxxxx@[fd00::1/v3": failed to parse URL "http://u:xxxxx@[fd00::1/v3": missing ']' in host)"},
      {"http://u:pw@/v3", R"(endpoint URL "http://u:xxxxx@/v3" has no hostname)"},
      {"http://[fd00::1]x/v3",
       R"(failed to parse endpoint URL "http://[fd00::1]x/v3": failed to parse URL "http://[fd00::1]x/v3": invalid port "x" after host)"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(BuildAdminConsoleURL(c.endpoint), tmtest::ErrorHasText(c.want)) << c.endpoint;
  }
}

}  // namespace
}  // namespace zvadmin
