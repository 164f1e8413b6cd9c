// The password of the login and the tokens never reach a log record, with every request and
// answer logging switch on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/logx/json_encoder.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace sdi {
namespace {

TEST(Secrets, NeitherPasswordNorTokensAreLogged) {
  tmtest::SdiEnv env;
  env.keystone.Route("GET", "/v3/projects/{id}", [](server::Request&) {
    return clusterfake::Keystone::Json(200, {{"project", {{"id", "p1"}}}});
  });
  env.keystone.Route("POST", "/v3/users", [](server::Request&) {
    return clusterfake::Keystone::Json(201, {{"user", {{"id", "u2"}}}});
  });
  // Every logging switch is on, so the test proves masking, not just an absence of logging.
  zvchttp::TestingSwitches all;
  all.log_request_body = all.log_request_headers = true;
  all.log_response_body = all.log_response_headers = true;
  auto metrics = NewMetrics("");
  httpc::Client http = zvchttp::NewClientBuilder(all, "tethermill/test", clocking::Real())
                           .WithNoRepeat()
                           .WithMetrics(NewMetricsMiddleware(metrics))
                           .Build();
  auto url = urlx::Parse(env.keystone.AuthURL());
  ASSERT_OK(url);

  // A wrong password must fail with 401 and must not leave the attempted password in the logs.
  Credentials wrong = env.DomainCredentials();
  wrong.password = core::Secret("wrong-password");
  ASSERT_THAT(Authenticate(env.ctx, *url, http, wrong, {WithClock(&env.clock)}),
              tmtest::HasStatus(401));
  auto c = Authenticate(env.ctx, *url, http, env.DomainCredentials(),
                        {WithClock(&env.clock), WithOperationMetrics(metrics)});
  ASSERT_OK(c);
  IdentityService keystone = c->client.IdentityService("", {});
  // Revoking makes the next request answer 401, so projects.get goes through a re-authentication
  // and a repeat with a second issued token.
  env.keystone.RevokeTokens();  // a refusal and a re-authentication
  ASSERT_OK(keystone.holder().Do(env.ctx, "projects.get", [](const ServiceClient& sc) {
    return sc.Do(Call::Get({"projects", "p1"})).error();
  }));
  // The user's password travels in a request body, which the body logging switch prints.
  ASSERT_OK(keystone.holder().Do(env.ctx, "users.create", [](const ServiceClient& sc) {
    nlohmann::json user = {{"user", {{"name", "va"}, {"password", "user-secret-password"}}}};
    return sc.Do(Call::WithBody("POST", {"users"}, user, {201})).error();
  }));
  // The next token request answers 500, so this re-authentication fails and the operation fails;
  // the error path must be masked too.
  env.keystone.Inject("POST", "/v3/auth/tokens", {httpfake::Reply::Status(500)});
  env.keystone.RevokeTokens();  // a failed re-authentication
  EXPECT_FALSE(keystone.holder()
                   .Do(env.ctx, "projects.get",
                       [](const ServiceClient& sc) {
                         return sc.Do(Call::Get({"projects", "p1"})).error();
                       })
                   .ok());
  c->close();

  // Exactly two tokens were issued: the first login and the re-authentication after the first
  // revocation. The wrong password and the failed re-authentication issued none.
  ASSERT_EQ(env.keystone.Issued().size(), 2u);
  bool headers_logged = false;
  for (const auto& r : env.logs.Records()) {
    // Each record is checked as its JSON encoding, so a secret in any field or nested value fails
    // the test.
    const std::string line = logx::EncodeJSON(r);
    SCOPED_TRACE(line);
    // The admin password is the one of the domain credentials used for the successful login.
    for (const std::string& secret : {std::string("admin-password"), std::string("wrong-password"),
                                      std::string("user-secret-password"), env.keystone.Issued()[0],
                                      env.keystone.Issued()[1]}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
    // The header name appears only if headers were logged, which shows that the masks applied to
    // real header logs.
    if (line.find("X-Auth-Token") != std::string::npos) headers_logged = true;
  }
  EXPECT_TRUE(headers_logged);  // the switches were on: headers were logged, masked
}

}  // namespace
}  // namespace sdi
