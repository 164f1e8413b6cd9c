#include "connector/internal/openstack/sdi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using std::chrono::seconds;

// GET projects/{id} through the identity facade's runner.
core::Result<std::string> GetProject(const core::Context& ctx, const IdentityService& keystone,
                                     const std::string& id) {
  std::string name;
  core::Error err = keystone.holder().Do(ctx, "projects.get", [&](const ServiceClient& sc) {
    auto j = sc.DoJSON(Call::Get({"projects", id}));
    if (!j.ok()) return j.error();
    name = (*j)["project"].value("name", "");
    return core::Error();
  });
  if (err) return err;
  return name;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.keystone.Route("GET", "/v3/projects/{id}", [this](server::Request& r) {
      ++project_gets;
      return clusterfake::Keystone::Json(
          200, {{"project", {{"id", r.Param("id")}, {"name", "n-" + r.Param("id")}}}});
    });
  }
  tmtest::SdiEnv env;
  std::atomic<int> project_gets{0};
};

TEST_F(ClientTest, LoginIsPasswordWithDomainScopeAndOperationsCarryTheToken) {
  auto c = env.Login({WithCommonEndpointOpts({"", "internal"})});
  ASSERT_OK(c);
  ASSERT_EQ(env.keystone.TokenRequests(), 1u);
  auto body = nlohmann::json::parse(env.keystone.TokenRequestBodies()[0]);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"auth":{
    "identity":{"methods":["password"],"password":{"user":{"name":"admin",
      "domain":{"id":"d-default"},"password":"admin-password"}}},
    "scope":{"domain":{"id":"d-default"}}}})"));
  auto data = c->GetTokenData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->token.Reveal(), "tok-1");
  EXPECT_EQ(data->domain.id, "d-default");
  EXPECT_EQ(data->user.name, "admin");
  EXPECT_TRUE(data->project.id.empty());

  auto name = GetProject(env.ctx, c->IdentityService("", {}), "p1");
  ASSERT_OK(name);
  EXPECT_EQ(*name, "n-p1");
  auto reqs = env.server.Requests("GET", "/v3/projects/p1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("X-Auth-Token"), "tok-1");
  EXPECT_EQ(reqs[0].headers.Get("Host"), "127.0.0.1:" + std::to_string(env.server.Port()));
}

TEST_F(ClientTest, IdsArePercentEscapedAsOneSegment) {
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  // A "/" or "?" in an id cannot change the request target.
  ASSERT_OK(GetProject(env.ctx, keystone, "a/b?c"));
  auto reqs = env.server.Requests("GET", "/v3/projects/a/b?c");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v3/projects/a%2Fb%3Fc");
  EXPECT_THAT(GetProject(env.ctx, keystone, ".."), tmtest::ErrorHasText(".."));
  EXPECT_EQ(project_gets.load(), 1);
}

TEST_F(ClientTest, LoginFailures) {
  sdi::Credentials wrong = env.DomainCredentials();
  wrong.password = core::Secret("nope");
  auto c = env.Login({}, &wrong);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(StatusOf(c.error()), 401);

  auto url = urlx::Parse(env.keystone.AuthURL());
  ASSERT_OK(url);
  NewClientResult nc = NewClient(*url, env.Http(), {WithClock(&env.clock)});
  nc.close();
  nc.close();  // harmless
  EXPECT_THAT(nc.client.authenticate(env.ctx, env.DomainCredentials()),
              tmtest::ErrorHasText("client is already closed"));
  EXPECT_THROW(NewClient(*url, env.Http(),
                         {WithRequestTimeoutFactory([] { return [] { return seconds(1); }; })}),
               std::logic_error);
}

TEST_F(ClientTest, ConcurrentRefusalsCauseOneTokenRequest) {
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  env.keystone.RevokeTokens();
  env.keystone.HoldRefusals(2);
  core::Result<std::string> a = core::New("not run"), b = core::New("not run");
  std::thread ta([&] { a = GetProject(env.ctx, keystone, "p1"); });
  std::thread tb([&] { b = GetProject(env.ctx, keystone, "p2"); });
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(env.keystone.TokenRequests(), 2u);  // the login and one re-authentication
  EXPECT_TRUE(env.logs.Has("", "re-authentication completed"));
}

}  // namespace
}  // namespace sdi
