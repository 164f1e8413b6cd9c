#include "connector/internal/openstack/sdi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/result_matchers.h"
#include "testing/threads.h"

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
  ASSERT_THAT(Cause(c.error()), tmtest::HasStatus(401));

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

// Waits (real time, bounded) until the client's token is dropped by its reset, which runs as
// its timer fires.
::testing::AssertionResult DroppedSoon(const Client& c) {
  return tmtest::Eventually([&] { return c.GetTokenData() == nullptr; }, std::chrono::seconds(5));
}

TEST_F(ClientTest, ResetWorkerDropsTheTokenAtAboutFiveSixthsOfItsLife) {
  // 3000 s divided or multiplied by 1 + 0.1 r: from about 2727 s to 3300 s.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto c = env.Login();
    ASSERT_OK(c);
    const clocking::Time login = env.clock.Now();
    env.clock.BlockUntil(1);
    env.clock.Advance(seconds(2727) - std::chrono::milliseconds(1));
    EXPECT_EQ(env.clock.Pending(), 1u);
    EXPECT_NE(c->GetTokenData(), nullptr);
    env.clock.Advance(seconds(3300) - env.clock.Since(login));
    EXPECT_TRUE(DroppedSoon(*c));
    env.closers.back()();
    EXPECT_EQ(env.clock.Pending(), 0u);
  }
}

TEST_F(ClientTest, FacadesOfAClosedClientStillReauthenticateWithoutResets) {
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  env.closers.back()();
  EXPECT_EQ(env.clock.Pending(), 0u);  // the close stopped the reset
  env.keystone.RevokeTokens();
  ASSERT_OK(GetProject(env.ctx, keystone, "p1"));
  EXPECT_EQ(c->GetTokenData()->token.Reveal(), "tok-2");
  EXPECT_EQ(env.clock.Pending(), 0u);  // no reset scheduled after the close
}

// The pending reset is a timer of the clock, not a thread: a logged-in client that waits for
// nothing holds no thread of its own.
TEST_F(ClientTest, APendingResetHoldsNoThread) {
  // A first login, closed at once, brings up what the requests use (the fake's workers).
  ASSERT_OK(env.Login());
  env.closers.back()();
  const int before = tmtest::ThreadCount();
  auto c = env.Login();
  ASSERT_OK(c);
  EXPECT_EQ(env.clock.Pending(), 1u);
  // Threads the login's request used (name resolution, the fake's workers) may take a moment
  // to end.
  EXPECT_TRUE(tmtest::Eventually([&] { return tmtest::ThreadCount() <= before; }, seconds(5)));
}

TEST_F(ClientTest, ShortLivedTokensAreNotReset) {
  env.keystone.SetTokenLife(seconds(599));
  auto c = env.Login();
  ASSERT_OK(c);
  EXPECT_EQ(env.clock.Pending(), 0u);
}

TEST_F(ClientTest, ANewTokenIsNeverDroppedByTheWorkerOfAnOlderOne) {
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  env.clock.Advance(seconds(1000));
  env.keystone.RevokeTokens();
  ASSERT_OK(GetProject(env.ctx, keystone, "p1"));  // re-authenticates: tok-2, its own reset
  ASSERT_EQ(c->GetTokenData()->token.Reveal(), "tok-2");
  // The first token's worker lets its timer go (it was told to stop when tok-2 came): only
  // tok-2's reset is left, so no timer of the first token can fire below.
  ASSERT_TRUE(tmtest::Eventually([&] { return env.clock.Pending() == 1; }, seconds(5)));
  env.clock.Advance(seconds(2300));  // past every delay the first token could have had
  ASSERT_NE(c->GetTokenData(), nullptr);
  EXPECT_EQ(c->GetTokenData()->token.Reveal(), "tok-2");
  env.clock.Advance(seconds(1000));  // 4300 s: past the second token's latest reset
  EXPECT_TRUE(DroppedSoon(*c));
}

TEST_F(ClientTest, AnOlderTokensWorkerThatFiresLeavesTheNewerTokenAlone) {
  // The new token is too short-lived for a reset of its own, so nothing cancels the first
  // token's worker: it fires, finds another token and must leave it.
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  env.clock.BlockUntil(1);
  env.clock.Advance(seconds(1000));
  env.keystone.SetTokenLife(seconds(599));
  env.keystone.RevokeTokens();
  ASSERT_OK(GetProject(env.ctx, keystone, "p1"));
  ASSERT_EQ(c->GetTokenData()->token.Reveal(), "tok-2");
  ASSERT_EQ(env.clock.Pending(), 1u);  // the first token's worker, still pending
  env.clock.Advance(seconds(2300));    // 3300 s: past the latest time it fires
  EXPECT_EQ(env.clock.Pending(), 0u);
  // Closing joins the worker: whatever it did once its timer had fired is done now.
  env.closers.back()();
  ASSERT_NE(c->GetTokenData(), nullptr);
  EXPECT_EQ(c->GetTokenData()->token.Reveal(), "tok-2");
}

TEST_F(ClientTest, AHangingTokenRequestHoldsOnlyTheAttemptsThatWaitForIt) {
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  env.keystone.RevokeTokens();
  env.keystone.Inject("POST", "/v3/auth/tokens", {httpfake::Reply::Stalled()});
  // The first refused attempt asks for a new token, which hangs.
  core::WithCancelResult first = core::WithCancel(env.ctx);
  core::Result<std::string> a = core::New("not run");
  std::thread ta([&] { a = GetProject(first.ctx, keystone, "p1"); });
  ASSERT_TRUE(env.server.WaitForRequests(3, seconds(5)));  // login, GET, token request
  // The second waits for that request under its own context, and ends with it.
  core::WithCancelResult second = core::WithCancel(env.ctx);
  std::atomic<bool> b_done{false};
  core::Result<std::string> b = core::New("not run");
  std::thread tb([&] {
    b = GetProject(second.ctx, keystone, "p2");
    b_done = true;
  });
  ASSERT_TRUE(env.server.WaitForRequests(4, seconds(5)));
  auto within_5s = [](const std::atomic<bool>& done) {
    return static_cast<bool>(tmtest::Eventually([&] { return done.load(); }, seconds(5)));
  };
  second.cancel();
  const bool b_ended = within_5s(b_done);
  // Closing the client does not wait for the hanging request either.
  std::atomic<bool> closed{false};
  std::thread tc([&] {
    env.closers.back()();
    closed = true;
  });
  const bool close_ended = within_5s(closed);
  first.cancel();
  ta.join();
  tb.join();
  tc.join();
  EXPECT_TRUE(b_ended);
  EXPECT_TRUE(close_ended);
  EXPECT_THAT(b, tmtest::ErrorHasText("context canceled"));
  EXPECT_THAT(a, tmtest::ErrorHasText("context canceled"));
  // A later refusal asks again, and the service answers.
  env.keystone.RevokeTokens();
  ASSERT_OK(GetProject(env.ctx, keystone, "p3"));
}

TEST_F(ClientTest, AfterTheDropConcurrentOperationsLogInOnce) {
  auto c = env.Login();
  ASSERT_OK(c);
  IdentityService keystone = c->IdentityService("", {});
  env.clock.BlockUntil(1);
  env.clock.Advance(seconds(3300));
  ASSERT_TRUE(DroppedSoon(*c));
  env.keystone.SetTokenDelay(std::chrono::milliseconds(50));
  std::vector<std::thread> ops;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    ops.emplace_back([&, i] {
      if (!GetProject(env.ctx, keystone, "p" + std::to_string(i)).ok()) ++failures;
    });
  }
  for (auto& t : ops) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(env.keystone.TokenRequests(), 2u);
  EXPECT_TRUE(env.logs.Has("", "force re-authentication due to missing authentication token"));
  for (const auto& r : env.server.Requests("GET", "/v3/projects/p0")) {
    EXPECT_EQ(r.headers.Get("X-Auth-Token"), "tok-2");
  }
}

TEST_F(ClientTest, EndpointsByAvailabilityAndMicroversionHeaders) {
  env.keystone.AddService("volumev3", "cinder", "/volume/v3/p", {"public"});
  for (const char* path : {"/compute/v2.1/flavors", "/volume/v3/p/types"}) {
    env.keystone.Route("GET", path, [](server::Request&) {
      return clusterfake::Keystone::Json(200, nlohmann::json::object());
    });
  }
  auto get = [&](const serviceClientHolder& h, const std::string& what) {
    return h.Do(env.ctx, "get",
                [&](const ServiceClient& sc) { return sc.Do(Call::Get({what})).error(); });
  };
  const std::string internal_host = "127.0.0.1:" + std::to_string(env.server.Port());
  const std::string public_host = "localhost:" + std::to_string(env.server.Port());

  auto internal = env.Login({WithCommonEndpointOpts({"", "internal"})});
  ASSERT_OK(internal);
  ASSERT_OK(get(internal->ComputeService("2.70", {}).holder(), "flavors"));
  auto reqs = env.server.Requests("GET", "/compute/v2.1/flavors");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Host"), internal_host);
  EXPECT_EQ(reqs[0].headers.Get("X-OpenStack-Nova-API-Version"), "2.70");
  EXPECT_EQ(reqs[0].headers.Get("OpenStack-API-Version"), "compute 2.70");
  // Only internal endpoints are used: the block storage service has none.
  EXPECT_THAT(get(internal->BlockStorageService("3.45", {}).holder(), "types"),
              tmtest::ErrorHasText("no internal endpoint"));

  auto pub = env.Login();  // no availability: the public endpoints
  ASSERT_OK(pub);
  ASSERT_OK(get(pub->BlockStorageService("3.45", {}).holder(), "types"));
  reqs = env.server.Requests("GET", "/volume/v3/p/types");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Host"), public_host);
  EXPECT_EQ(reqs[0].headers.Get("OpenStack-API-Version"), "volume 3.45");
  EXPECT_FALSE(reqs[0].headers.Has("X-OpenStack-Nova-API-Version"));
  ASSERT_OK(GetProject(env.ctx, pub->IdentityService("", {}), "p1"));
  EXPECT_FALSE(
      env.server.Requests("GET", "/v3/projects/p1")[0].headers.Has("OpenStack-API-Version"));
}

TEST_F(ClientTest, AFacadeThatIsNeverUsedSendsNothing) {
  auto c = env.Login();
  ASSERT_OK(c);
  const size_t before = env.server.Requests().size();
  IdentityService keystone = c->IdentityService("", {});
  ComputeService nova = c->ComputeService("2.70", {});
  EXPECT_EQ(env.server.Requests().size(), before);
}

TEST_F(ClientTest, ProjectScopeByIdOrByNameWithItsDomain) {
  Credentials creds = env.DomainCredentials();
  creds.scope = Scope{};
  creds.scope.project_id = "p-tenant";
  auto c = env.Login({}, &creds);
  ASSERT_OK(c);
  EXPECT_EQ(c->GetTokenData()->project.id, "p-tenant");
  EXPECT_TRUE(c->GetTokenData()->domain.id.empty());
  auto body = nlohmann::json::parse(env.keystone.TokenRequestBodies().back());
  EXPECT_EQ(body["auth"]["scope"], nlohmann::json::parse(R"({"project":{"id":"p-tenant"}})"));

  creds.scope = Scope{};
  creds.scope.project_name = "tenant";
  EXPECT_THAT(env.Login({}, &creds), tmtest::ErrorHasText("needs the project's domain"));
  creds.scope.domain_name = "Default";
  ASSERT_OK(env.Login({}, &creds));
  body = nlohmann::json::parse(env.keystone.TokenRequestBodies().back());
  EXPECT_EQ(body["auth"]["scope"],
            nlohmann::json::parse(R"({"project":{"name":"tenant","domain":{"name":"Default"}}})"));
}

// The token answers as the identity service's API reference documents them: a domain-scoped
// login whose catalog names the identity service by an address without a version, and an
// unscoped login, whose answer has neither roles nor a catalog.
TEST_F(ClientTest, ReadsTheDocumentedTokenAnswers) {
  using namespace std::chrono;
  std::string domain_scoped = R"({"token": {
    "audit_ids": ["3T2dc1CGQxyJsHdDu1xkcw"],
    "catalog": [{"endpoints": [
        {"id": "068d1b359ee84b438266cb736d81de97", "interface": "public",
         "region": "RegionOne", "region_id": "RegionOne", "url": "@/identity"},
        {"id": "8bfc846841ab441ca38471be6d164ced", "interface": "admin",
         "region": "RegionOne", "region_id": "RegionOne", "url": "@/identity"},
        {"id": "beb6d358c3654b4bada04d4663b640b9", "interface": "internal",
         "region": "RegionOne", "region_id": "RegionOne", "url": "@/identity"}],
      "type": "identity", "id": "050726f278654128aba89757ae25950c", "name": "keystone"}],
    "domain": {"id": "default", "name": "Default"},
    "expires_at": "2015-11-07T02:58:43.578887Z",
    "issued_at": "2015-11-07T01:58:43.578929Z",
    "methods": ["password"],
    "roles": [{"id": "51cc68287d524c759f47c811e6463340", "name": "admin"}],
    "user": {"domain": {"id": "default", "name": "Default"},
             "id": "ee4dfb6e5540447cb3741905149d9b6e", "name": "admin",
             "password_expires_at": "2016-11-06T15:32:17.000000"}}})";
  for (size_t at; (at = domain_scoped.find('@')) != std::string::npos;) {
    domain_scoped.replace(at, 1, env.keystone.InternalBase());
  }
  env.keystone.Inject("POST", "/v3/auth/tokens",
                      {httpfake::Reply::Json(201, domain_scoped).Header("X-Subject-Token", "gA1")});
  env.server.On("GET", "/identity/v3/projects/{id}",
                httpfake::Reply::Json(200, R"({"project": {"id": "p1", "name": "n-p1"}})"));
  auto c = env.Login({WithCommonEndpointOpts({"", "internal"})});
  ASSERT_OK(c);
  auto data = c->GetTokenData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->token.Reveal(), "gA1");
  EXPECT_EQ(data->expires_at, sys_days(year(2015) / 11 / 7) + 2h + 58min + 43s + 578887us);
  EXPECT_EQ(data->domain.id, "default");
  EXPECT_EQ(data->user.id, "ee4dfb6e5540447cb3741905149d9b6e");
  EXPECT_EQ(data->user.domain_id, "default");
  ASSERT_EQ(data->roles.size(), 1u);
  EXPECT_EQ(data->roles[0].name, "admin");
  // The identity API is asked in version 3 below the address the catalog gives.
  auto name = GetProject(env.ctx, c->IdentityService("", {}), "p1");
  ASSERT_OK(name);
  EXPECT_EQ(*name, "n-p1");
  auto reqs = env.server.Requests("GET", "/identity/v3/projects/p1");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("X-Auth-Token"), "gA1");

  // Unscoped, once as documented and once as the fake answers it.
  const std::string unscoped = R"({"token": {"methods": ["password"],
    "user": {"domain": {"id": "default", "name": "Default"},
             "id": "423f19a4ac1e4f48bbb4180756e6eb6c", "name": "admin",
             "password_expires_at": null},
    "audit_ids": ["lC2Wj1jbQe-dLjLyOx4qPQ"],
    "expires_at": "2015-11-05T22:00:11.000000Z",
    "issued_at": "2015-11-05T21:00:33.819948Z"}})";
  env.keystone.Inject("POST", "/v3/auth/tokens",
                      {httpfake::Reply::Json(201, unscoped).Header("X-Subject-Token", "gA2")});
  Credentials creds = env.DomainCredentials();
  creds.scope = Scope{};
  for (const char* user_id : {"423f19a4ac1e4f48bbb4180756e6eb6c", "u-admin"}) {
    auto u = env.Login({}, &creds);
    ASSERT_OK(u);
    ASSERT_NE(u->GetTokenData(), nullptr);
    EXPECT_EQ(u->GetTokenData()->user.id, user_id);
    EXPECT_TRUE(u->GetTokenData()->domain.id.empty());
    EXPECT_TRUE(u->GetTokenData()->project.id.empty());
    EXPECT_TRUE(u->GetTokenData()->roles.empty());
    // No catalog: no service is found in it.
    core::Error err =
        u->ComputeService("2.70", {}).holder().Do(env.ctx, "get", [](const ServiceClient& sc) {
          return sc.Do(Call::Get({"flavors"})).error();
        });
    EXPECT_THAT(err, tmtest::ErrorHasText("no public endpoint of service type \"compute\""));
  }
  auto body = nlohmann::json::parse(env.keystone.TokenRequestBodies().back());
  EXPECT_FALSE(body["auth"].contains("scope"));
}

// A token answer whose user, project, domain or roles member has the wrong JSON type ends the
// login at the first unreadable part, instead of leaving that part silently empty.
TEST_F(ClientTest, TokenAnswersWithUnreadablePartsEndTheLogin) {
  const std::string expires = R"("expires_at": "2035-01-01T00:00:00Z", "methods": ["password"])";
  struct Case {
    std::string members, want;
  };
  const Case cases[] = {
      {R"("user": "admin")", "token answer's user is not an object"},
      {R"("user": {"id": 5})", "token answer's user id is not a text"},
      {R"("user": {"id": "u", "name": ["admin"]})", "token answer's user name is not a text"},
      {R"("user": {"id": "u", "domain": "default"})",
       "token answer's user domain is not an object"},
      {R"("user": {"id": "u", "domain": {"id": 1}})",
       "token answer's user domain id is not a text"},
      {R"("domain": ["default"])", "token answer's domain is not an object"},
      {R"("project": {"id": null})", "token answer's project id is not a text"},
      {R"("roles": {"id": "r"})", "token answer's roles member is not a list"},
      {R"("roles": [{"id": "r"}, "admin"])", "token answer's role is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    env.keystone.Inject(
        "POST", "/v3/auth/tokens",
        {httpfake::Reply::Json(201, R"({"token": {)" + expires + ", " + c.members + "}}")
             .Header("X-Subject-Token", "gA1")});
    auto login = env.Login({});
    ASSERT_THAT(login, tmtest::ErrorHasText(c.want));
  }
}

// A domain-scoped token answer of a running identity service (ids as it gave them, addresses
// moved to the fake): the endpoints of a service registered with a project placeholder in its
// address ("/v3/%(project_id)s") are left out, the service itself stays with an empty list.
TEST_F(ClientTest, ReadsARealDomainScopedTokenAnswer) {
  std::string answer = R"({"token": {"methods": ["password"],
    "user": {"domain": {"id": "789387bf4cff4fb9bf32cb84f7886a13", "name": "realks"},
             "id": "a9b16b20c6d24594b36bddcd32f4dbb0", "name": "zarn-velt-connector",
             "password_expires_at": null},
    "audit_ids": ["l3QQXCaPTP-MBnY4qN6W0g"],
    "expires_at": "2026-12-14T07:47:58.000000Z", "issued_at": "2026-12-14T06:47:58.000000Z",
    "domain": {"id": "789387bf4cff4fb9bf32cb84f7886a13", "name": "realks"},
    "roles": [{"id": "d07b676b671e47ff96fd9ece4eec57ef", "name": "member"},
              {"id": "128691d52bfd4ba6b381d02cb8b695ea", "name": "reader"},
              {"id": "40fd9a975be84a6ca8bf70b8cdb23a25", "name": "admin"}],
    "catalog": [
      {"endpoints": [
        {"id": "8b5efe059a384b1c9b2975bca5336baf", "interface": "public",
         "region_id": "RegionOne", "url": "@/v3/", "region": "RegionOne"},
        {"id": "06583ddfdc6247deb2190d82703d7393", "interface": "internal",
         "region_id": "RegionOne", "url": "@/v3/", "region": "RegionOne"}],
       "id": "aa8413d6b379452599049278219c30d8", "type": "identity", "name": "keystone"},
      {"endpoints": [
        {"id": "0ea0400c1c9e43e7aed0059bc7c9baa3", "interface": "internal",
         "region_id": "RegionOne", "url": "@/v2.1", "region": "RegionOne"}],
       "id": "b2d4e19c73094f08a0cc9c6a6c00799b", "type": "compute", "name": "nova"},
      {"endpoints": [], "id": "0c1f175fd63349d980799bd6a10b7889", "type": "volumev3",
       "name": "cinderv3"}]}})";
  for (size_t at; (at = answer.find('@')) != std::string::npos;) {
    answer.replace(at, 1, env.keystone.InternalBase());
  }
  env.keystone.Inject("POST", "/v3/auth/tokens",
                      {httpfake::Reply::Json(201, answer).Header("X-Subject-Token", "gA1")});
  env.server.On("GET", "/v2.1/flavors", httpfake::Reply::Json(200, "{}\n"));
  auto c = env.Login({WithCommonEndpointOpts({"", "internal"})});
  ASSERT_OK(c);
  EXPECT_EQ(c->GetTokenData()->domain.name, "realks");
  EXPECT_EQ(c->GetTokenData()->roles.size(), 3u);
  auto get = [&](const serviceClientHolder& h, const std::string& what) {
    return h.Do(env.ctx, "get",
                [&](const ServiceClient& sc) { return sc.Do(Call::Get({what})).error(); });
  };
  EXPECT_OK(get(c->ComputeService("2.70", {}).holder(), "flavors"));
  EXPECT_THAT(get(c->BlockStorageService("3.45", {}).holder(), "types"),
              tmtest::ErrorHasText("no internal endpoint of service type \"volumev3\""));
  EXPECT_EQ(env.server.Requests("GET", "/v2.1/flavors")[0].headers.Get("X-Auth-Token"), "gA1");
}

// The fake answers such a service as the real one does: no endpoint without a project, the
// token's project in the address with one.
TEST_F(ClientTest, AProjectPlaceholderInAnEndpointNamesTheTokensProject) {
  env.keystone.AddService("volumev3", "cinderv3", "/volume/v3/%(project_id)s");
  env.keystone.Route("GET", "/volume/v3/p-tenant/types", [](server::Request&) {
    return clusterfake::Keystone::Json(200, {{"volume_types", nlohmann::json::array()}});
  });
  auto types = [&](const Client& c) {
    return c.BlockStorageService("3.45", {})
        .holder()
        .Do(env.ctx, "get",
            [&](const ServiceClient& sc) { return sc.Do(Call::Get({"types"})).error(); });
  };
  auto domain = env.Login({WithCommonEndpointOpts({"", "internal"})});
  ASSERT_OK(domain);
  EXPECT_THAT(types(*domain),
              tmtest::ErrorHasText("no internal endpoint of service type \"volumev3\""));
  Credentials creds = env.DomainCredentials();
  creds.scope = Scope{};
  creds.scope.project_id = "p-tenant";
  auto project = env.Login({WithCommonEndpointOpts({"", "internal"})}, &creds);
  ASSERT_OK(project);
  EXPECT_OK(types(*project));
  EXPECT_EQ(env.server.Requests("GET", "/volume/v3/p-tenant/types").size(), 1u);
}

}  // namespace
}  // namespace sdi
