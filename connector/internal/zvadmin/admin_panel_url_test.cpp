#include "connector/internal/zvadmin/admin_panel_url.h"

#include <gtest/gtest.h>

#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace zvadmin {
namespace {

TEST(ResolveAdminPanelURL, UsesThePublicIdentityEndpoint) {
  tmtest::SdiEnv env;
  clusterfake::KeystoneResources res(env.keystone);
  auto client = env.Login();
  ASSERT_OK(client);
  const sdi::IdentityService identity = client->IdentityService("", {});

  auto url = ResolveAdminPanelURL(env.ctx, identity);
  ASSERT_OK(url);
  EXPECT_EQ(*url, "https://localhost:8888");  // the public endpoint, not the internal one

  struct Case {
    const char* what;
    const char* path;
    std::string answer;
    const char* want;
  } cases[] = {
      {"no identity service", "/v3/services", R"({"services":[]})",
       R"(failed to find public identity endpoint: no service found with type "identity")"},
      {"no public endpoint", "/v3/endpoints", R"({"endpoints":[]})",
       R"(failed to find public identity endpoint: no public endpoint found for service "identity")"},
      {"endpoint without host", "/v3/endpoints",
       R"({"endpoints":[{"id":"e","interface":"public","url":"http:///v3"}]})",
       R"(failed to build admin console URL: endpoint URL "http:///v3" has no hostname)"},
  };
  for (const Case& c : cases) {
    env.keystone.Inject("GET", c.path, {httpfake::Reply::Json(200, c.answer)});
    EXPECT_THAT(ResolveAdminPanelURL(env.ctx, identity), tmtest::ErrorHasText(c.want)) << c.what;
  }
}

}  // namespace
}  // namespace zvadmin
