#include "connector/internal/unit/ctrlapiunit/controller/consent_url.h"

#include <gtest/gtest.h>

namespace controller {
namespace {

TEST(FormatConsentURL, JoinsThePathAndCarriesTheCodesInTheFragment) {
  struct Case {
    std::string datacenter, user_code, cluster_name, want;
  };
  const std::string kPage = "#/zarn-velt/consent-page?";
  const std::vector<Case> cases = {
      {"https://dc.example", "ABCD-EFGH", "Lab 1",
       "https://dc.example/u" + kPage + "cluster-name=Lab+1&fullscreen=1&user-code=ABCD-EFGH"},
      {"https://dc.example/", "U", "c",
       "https://dc.example/u" + kPage + "cluster-name=c&fullscreen=1&user-code=U"},
      {"https://dc.example/portal", "U", "c",
       "https://dc.example/portal/u" + kPage + "cluster-name=c&fullscreen=1&user-code=U"},
      {"https://dc.example/x/", "U", "c",
       "https://dc.example/x/u" + kPage + "cluster-name=c&fullscreen=1&user-code=U"},
      // The datacenter's own query stays; a port stays.
      {"http://dc.example:8443/p?lang=de", "U", "c",
       "http://dc.example:8443/p/u?lang=de" + kPage + "cluster-name=c&fullscreen=1&user-code=U"},
      // Reserved characters of the name are form-escaped, and their "%" escaped again in the
      // fragment; nothing of the name can end the fragment's query or add a key.
      {"https://dc.example", "U", "a&b=c#d/é",
       "https://dc.example/u" + kPage +
           "cluster-name=a%2526b%253Dc%2523d%252F%25C3%25A9&fullscreen=1&user-code=U"},
      {"https://dc.example", "U", "",
       "https://dc.example/u" + kPage + "cluster-name=&fullscreen=1&user-code=U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datacenter + " " + c.cluster_name);
    auto url = urlx::Parse(c.datacenter);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(formatConsentURL(*url, c.user_code, c.cluster_name), c.want);
  }
}

}  // namespace
}  // namespace controller
