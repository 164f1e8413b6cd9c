/*
 * Tests the hub against a fake cluster. Facades send the hub's microversions and its single token
 * to the internal endpoints. WithScoped logs in for a project, uses that login's token, and closes
 * it exactly once whether the work succeeds, fails or throws. A failed scoped login is returned
 * unchanged, with no retry and no work run. A scoped hub can be scoped again and keeps its
 * microversions. The fixture's scope function counts each login and wraps each close function so
 * that closes are counted too.
 */
#include "connector/internal/openstack/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clusterfake/domain_admin_grant.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace openstack {
namespace {

using nlohmann::json;

sdi::Scope ProjectScope(std::string id) {
  sdi::Scope s;
  s.project_id = std::move(id);
  return s;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's default user is made admin of its own domain, for the scoped logins below.
    const clusterfake::Keystone::User user;
    clusterfake::GrantDomainAdmin(res, user.domain_id, user.id,
                                  res.Add("roles", {{"name", "admin"}}));
    env.keystone.AddService("volumev3", "cinder", "/volume/v3");
    env.keystone.AddService("network", "neutron", "/network");
    env.keystone.AddService("image", "glance", "/image");
    // The root client asks for internal endpoints through its common options; the hub's facades
    // add none of their own, so this choice applies to them.
    auto root = env.Login({sdi::WithCommonEndpointOpts({"", "internal"})});
    ASSERT_OK(root);
    // Only nova, cinder and placement get microversions, so network, image and identity calls send
    // no version header (the empty wants below).
    root_ = std::make_shared<hub>(
        *root, Microversion{.nova = "2.70", .cinder = "3.45", .placement = "1.32"},
        [this](const core::Context& ctx,
               const sdi::Scope& scope) -> core::Result<sdi::NewClientResult> {
          // Counts every call of the scope function, failed logins included.
          ++logins;
          sdi::Credentials creds = env.DomainCredentials();
          // The same domain credentials are used each time; only the scope changes.
          creds.scope = scope;
          auto url = urlx::Parse(env.keystone.AuthURL());
          if (!url.ok()) return url.error();
          auto c = sdi::Authenticate(ctx, *url, env.Http(), creds, {sdi::WithClock(&env.clock)});
          if (!c.ok()) return c.error();
          sdi::CloseFunc close = c->close;
          // The wrapper counts each close and still closes the real client.
          c->close = [this, close] {
            ++closes;
            close();
          };
          return c;
        });
  }

  // A project of the user's domain.
  std::string AddProject(const std::string& id, const std::string& name) {
    return res.Add(
        "projects",
        {{"id", id}, {"name", name}, {"domain_id", clusterfake::Keystone::User().domain_id}});
  }

  // The scope of the n-th token request (from 0).
  json ScopeOfLogin(size_t n) const {
    // Example: n = 1 parses the second recorded token request body and returns its auth.scope
    // member.
    return json::parse(env.keystone.TokenRequestBodies().at(n))["auth"]["scope"];
  }

  tmtest::SdiEnv env;
  clusterfake::KeystoneResources res{env.keystone};
  std::shared_ptr<Hub> root_;
  int logins = 0;
  int closes = 0;
};

TEST_F(HubTest, FacadesAskTheHubsMicroversionsAndShareItsToken) {
  // Each facade is new, but all of them drive the hub's one client and token.
  struct Case {
    const char* service;
    sdi::Facade facade;
    std::string path;  // of a resource of the service, as served by the fake
    const char* version_header;
    const char* want;
  } cases[] = {
      {"compute", root_->Nova(), "/compute/v2.1/servers/s1", "OpenStack-API-Version",
       "compute 2.70"},
      {"compute, legacy header", root_->Nova(), "/compute/v2.1/servers/s1",
       "X-OpenStack-Nova-API-Version", "2.70"},
      {"block storage", root_->Cinder(), "/volume/v3/volumes/s1", "OpenStack-API-Version",
       "volume 3.45"},
      {"network", root_->Neutron(), "/network/v2.0/networks/s1", "OpenStack-API-Version", ""},
      {"image", root_->Glance(), "/image/v2/images/s1", "OpenStack-API-Version", ""},
      {"identity", root_->Keystone(), "/v3/projects/s1", "OpenStack-API-Version", ""},
  };
  res.Add("projects", {{"id", "s1"}, {"name", "probe"}});  // the identity service's resource
  for (const Case& c : cases) {
    env.keystone.Route("GET", c.path, [](server::Request&) {
      return clusterfake::Keystone::Json(200, json::object());
    });
    // For "/compute/v2.1/servers/s1" the collection is "/compute/v2.1/servers" and the kind is
    // "servers", so the call asks for servers/s1 under the facade's endpoint.
    const std::string collection = c.path.substr(0, c.path.rfind('/'));
    const std::string kind = collection.substr(collection.rfind('/') + 1);
    ASSERT_OK(c.facade.holder().Do(env.ctx, "probe", [&](const sdi::ServiceClient& sc) {
      return sc.Do(sdi::Call::Get({kind, "s1"})).error();
    })) << c.service;
    auto sent = env.server.Requests("GET", c.path);
    ASSERT_FALSE(sent.empty()) << c.service;
    // Nova's 2.70 is sent both as "compute 2.70" in OpenStack-API-Version and as a bare "2.70" in
    // the legacy header.
    EXPECT_EQ(sent.back().headers.Get(c.version_header), c.want) << c.service;
    // "tok-1" is the root login's token; a scoped login gets "tok-2".
    EXPECT_EQ(sent.back().headers.Get("X-Auth-Token"), "tok-1") << c.service;
    // The internal endpoints of the catalog are used.
    EXPECT_EQ(sent.back().headers.Get("Host"), "127.0.0.1:" + std::to_string(env.server.Port()))
        << c.service;
  }
  // Six facade calls but one token request: none of the facades logged in again.
  EXPECT_EQ(env.keystone.TokenRequests(), 1u);
}

TEST_F(HubTest, WithScopedLogsInForTheProjectAndClosesOnce) {
  const std::string p = AddProject("p1", "tenant");
  std::string seen_project;
  ASSERT_OK(WithScoped(env.ctx, *root_, ProjectScope(p),
                       [&](const core::Context& ctx, const std::shared_ptr<Hub>& scoped) {
                         // Nothing is closed while the work runs; close only comes after the work
                         // returns.
                         EXPECT_EQ(closes, 0);
                         auto got = scoped->Keystone().Projects().Get(ctx, p);
                         if (!got.ok()) return got.error();
                         seen_project = got->name;
                         return core::Error();
                       }));
  EXPECT_EQ(seen_project, "tenant");
  // One scope login, so the fake sees two token requests: the root login from SetUp and the scoped
  // one.
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(closes, 1);
  ASSERT_EQ(env.keystone.TokenRequests(), 2u);
  // Request index 1 is the scoped login, and it carries the project scope.
  EXPECT_EQ(ScopeOfLogin(1), json::parse(R"({"project":{"id":"p1"}})"));
  // The scoped operation used the scoped login's token, not the root's.
  EXPECT_EQ(env.server.Requests("GET", "/v3/projects/p1").back().headers.Get("X-Auth-Token"),
            "tok-2");
}

TEST_F(HubTest, WithScopedClosesOnceWhateverTheWorkDoes) {
  AddProject("p1", "tenant");
  const core::Error failed = core::New("work failed");
  EXPECT_THAT(WithScoped(env.ctx, *root_, ProjectScope("p1"),
                         [&](const core::Context&, const std::shared_ptr<Hub>&) { return failed; }),
              tmtest::ErrorIs(failed));
  // The work's own error is returned as is, and the client is still closed once.
  EXPECT_EQ(closes, 1);

  // The exception passes out of WithScoped, and CloseOnExit's destructor still raises closes to 2.
  EXPECT_THROW(
      (void)WithScoped(env.ctx, *root_, ProjectScope("p1"),
                       [&](const core::Context&, const std::shared_ptr<Hub>&) -> core::Error {
                         throw std::runtime_error("fault");
                       }),
      std::runtime_error);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(logins, 2);
}

TEST_F(HubTest, AFailedScopedLoginIsReturnedUnchangedAndNotRetried) {
  // The scoped token request is answered with 503; the root login already happened in SetUp.
  env.keystone.Inject("POST", "/v3/auth/tokens", {httpfake::Reply::Status(503)});
  bool ran = false;
  core::Error err = WithScoped(env.ctx, *root_, ProjectScope("p1"),
                               [&](const core::Context&, const std::shared_ptr<Hub>&) {
                                 ran = true;
                                 return core::Error();
                               });
  // The 503 status can still be reached through the cause of the returned error.
  EXPECT_EQ(httperr::StatusOf(sdi::Cause(err)), 503);
  EXPECT_FALSE(ran);
  // No client was made, so there is nothing to close.
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(env.keystone.TokenRequests(), 2u);  // the root login and the one scoped try
}

TEST_F(HubTest, AScopedHubCanBeScopedAgain) {
  AddProject("p1", "tenant");
  auto first = root_->Scoped(env.ctx, ProjectScope("p1"));
  ASSERT_OK(first);
  // The project-scoped hub is scoped again, this time to a domain.
  auto second = first->hub->Scoped(env.ctx, [] {
    sdi::Scope s;
    s.domain_id = "d-default";
    return s;
  }());
  ASSERT_OK(second);
  // Token requests by index: 0 is the root login, 1 the project scope, 2 this domain scope.
  EXPECT_EQ(ScopeOfLogin(2), json::parse(R"({"domain":{"id":"d-default"}})"));
  // The second hub keeps the microversions.
  env.keystone.Route("GET", "/compute/v2.1/flavors", [](server::Request&) {
    return clusterfake::Keystone::Json(200, json::object());
  });
  // Calls through the twice-scoped hub's compute facade to see which microversion it sends.
  ASSERT_OK(second->hub->Nova().holder().Do(env.ctx, "probe", [](const sdi::ServiceClient& sc) {
    return sc.Do(sdi::Call::Get({"flavors"})).error();
  }));
  EXPECT_EQ(env.server.Requests("GET", "/compute/v2.1/flavors")
                .back()
                .headers.Get("X-OpenStack-Nova-API-Version"),
            "2.70");
  // Scoped does not close anything itself, so each of the two clients is closed here by hand.
  second->close();
  first->close();
  EXPECT_EQ(closes, 2);
}

}  // namespace
}  // namespace openstack
