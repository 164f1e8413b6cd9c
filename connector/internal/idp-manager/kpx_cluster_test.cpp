/*
 * Tests KPXCluster against an HTTPS fake of the panel that records each request and keeps IdPs per
 * domain. The tests check the exact request sequence, the JSON bodies sent and the stored result.
 * The fixture creates two domains, and Connect logs in and clears the record, so each test sees
 * only its own calls. Failure tests inject a 500 reply for one method and path. Lock tests hold
 * LockIDPMapping on the test thread, run the operation on another thread and watch how many
 * requests arrive before the lock is released.
 */
#include "connector/internal/idp-manager/kpx_cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pkg/kpx/kpx_client/mapping_lock.h"
#include "pkg/logcore/context.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace idpmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const app_info::AppInfo kApp = *app_info::New("tethermill", "1.0.0", "1");
const uuidx::UUID kOwner = *uuidx::UUID::Parse("11111111-2222-4333-8444-555555555555");
const uuidx::UUID kTenant = *uuidx::UUID::Parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
constexpr char kIssuer[] = "https://idp.example/realm";
constexpr char kClientSecret[] = "client-secret-value";

// "METHOD path" of each request.
std::vector<std::string> Calls(const std::vector<httpfake::Recorded>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

// nlohmann::json::parse throws on a body that is not JSON, which ends the test with an exception
// rather than a failed expectation.
nlohmann::json Body(const httpfake::Recorded& r) { return nlohmann::json::parse(r.body); }

std::vector<std::string> Keys(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  // Sorted so that comparing key sets does not depend on the order of members in the body.
  std::sort(out.begin(), out.end());
  return out;
}

// Serialises through ordered_json, as the client writes rules, and reparses into plain json, so
// comparisons with bodies and stored IdPs ignore member order.
nlohmann::json RulesJson(const std::vector<kpx_client::KPXIDPMappingRule>& rules) {
  nlohmann::ordered_json j = rules;
  return nlohmann::json::parse(j.dump());
}

class KPXClusterTest : public ::testing::Test {
 protected:
  KPXClusterTest() {
    ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
    // domain_ is the fake's id for "partner"; "other" exists so that the lookup by name must pick
    // among more than one domain.
    domain_ = panel_.resources().AddDomain("partner");
    panel_.resources().AddDomain("other");
  }

  kpx_client::StorageClientOptions Options() const {
    kpx_client::StorageClientOptions o;
    // Trusts the fake's CA and uses its port; the TLS test clears this CA for its failing cases.
    o.tls.extra_ca_pem = panel_.server().CaPem();
    o.port = std::to_string(panel_.server().Port());
    return o;
  }

  // A logged-in manager; the fake's record starts after the login.
  KPXCluster Connect() {
    // Throws rather than using ASSERT_*, since gtest's fatal assertions only work in functions
    // returning void.
    auto cluster = NewKPXCluster(ctx_, panel_.Url(), "panel-admin", core::Secret("panel-password"),
                                 kApp, Options());
    if (!cluster.ok()) throw std::runtime_error("no login: " + cluster.error().text());
    // Clearing after login makes request assertions start at the first operation call.
    panel_.server().ClearRequests();
    return std::move(*cluster);
  }

  IdpConfig Config() const {
    IdpConfig c;
    c.domain_name = "partner";
    c.issuer = kIssuer;
    c.client_id = "client-1";
    c.client_secret = core::Secret(kClientSecret);
    c.name = "sso";
    c.owner_tenant_id = kOwner;
    return c;
  }

  std::string IdpPath(const std::string& id = {}) const {
    // With no id this is the listing path ending in "/idp/"; a read uses "/idp/<id>", while an
    // update uses "<id>/" with a trailing slash, so read and write paths differ.
    return "/api/v2/domains/" + domain_ + "/idp/" + id;
  }

  nlohmann::json Stored(const std::string& id) const {
    auto idp = panel_.resources().IDP(domain_, id);
    // EXPECT rather than ASSERT because the function returns a value; a missing IdP gives null, so
    // later comparisons fail too.
    EXPECT_TRUE(idp.has_value()) << id;
    return idp ? nlohmann::json::parse(idp->dump()) : nlohmann::json();
  }

  nlohmann::json AdminRule() const {
    // The expected JSON of the owner's domain-admin rule in "partner", the only rule a newly
    // created IdP gets.
    return RulesJson({createDomainAdminMappingRule(domain_, kOwner.String())});
  }

  tmtest::LogCapture logs_;
  core::Context ctx_;
  clusterfake::Panel panel_{clusterfake::Panel::Https{}};
  std::string domain_;
};

TEST_F(KPXClusterTest, NewKPXClusterLogsInOrSaysWhyNot) {
  auto cluster = NewKPXCluster(ctx_, panel_.Url(), "panel-admin", core::Secret("panel-password"),
                               kApp, Options());
  ASSERT_OK(cluster);
  auto seen = panel_.server().Requests();
  // Creating the manager makes exactly one request, the login, carrying the username and plain
  // password.
  ASSERT_EQ(Calls(seen), std::vector<std::string>{"POST /api/v2/login"});
  EXPECT_EQ(Body(seen[0]),
            nlohmann::json({{"username", "panel-admin"}, {"password", "panel-password"}}));

  auto rejected =
      NewKPXCluster(ctx_, panel_.Url(), "panel-admin", core::Secret("wrong-pass"), kApp, Options());
  // The prefix appears twice because NewKPXCluster wraps the client's own error, which already
  // starts with the same words.
  EXPECT_EQ(rejected.error().text(),
            "KPX authentication failed: KPX authentication failed: "
            "The username or password is incorrect");

  auto no_address =
      NewKPXCluster(ctx_, " ", "panel-admin", core::Secret("panel-password"), kApp, Options());
  EXPECT_EQ(no_address.error().text(),
            "failed to create KPX client: failed to sanitize KPX address: input address is empty");
  // Neither the right nor the wrong password may reach the log.
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("panel-password")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("wrong-pass")));
}

TEST_F(KPXClusterTest, APanelWithAnUntrustedCertificateIsRefusedUnlessTlsChecksAreOff) {
  struct Case {
    const char* name;
    bool trust_ca;
    bool insecure;
    bool ok;
  } cases[] = {
      {"trusted CA", true, false, true},
      {"unknown CA", false, false, false},
      {"unknown CA, checks off", false, true, true},
  };
  for (const Case& c : cases) {
    kpx_client::StorageClientOptions o = Options();
    if (!c.trust_ca) o.tls.extra_ca_pem.clear();
    o.tls.insecure = c.insecure;
    // Cleared per case, so the emptiness check below sees only this case's attempt.
    panel_.server().ClearRequests();
    auto cluster =
        NewKPXCluster(ctx_, panel_.Url(), "panel-admin", core::Secret("panel-password"), kApp, o);
    EXPECT_EQ(cluster.ok(), c.ok) << c.name << ": " << cluster.error().text();
    if (!c.ok) {
      // An untrusted certificate fails inside the login, and since the handshake fails, no HTTP
      // request is recorded.
      EXPECT_THAT(cluster, tmtest::ErrorHasText("KPX authentication failed: ")) << c.name;
      EXPECT_TRUE(panel_.server().Requests().empty()) << c.name << ": nothing reached the panel";
    }
  }
}

TEST_F(KPXClusterTest, CreateIdpPostsTheWholeSettings) {
  KPXCluster cluster = Connect();
  IdpConfig config = Config();
  // Set to true so that the flag appears in the body; the next test shows false is left out.
  config.allow_token_api_access = true;
  auto id = cluster.CreateIdp(ctx_, config);
  ASSERT_OK(id);

  auto seen = panel_.server().Requests();
  // The domain listing, then the search for an IdP of the same name and issuer, then the create,
  // with no lock read because nothing matched.
  ASSERT_THAT(Calls(seen),
              ElementsAre("GET /api/v2/domains", "GET " + IdpPath(), "POST " + IdpPath()));
  // Not const: a member that is missing reads as null and fails its expectation, where the
  // const operator[] would abort the whole test binary on the library's assertion.
  nlohmann::json body = Body(seen[2]);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"allow_token_api_access", "claims_transformation",
                                                  "client_id", "client_secret", "issuer", "mapping",
                                                  "metadata_url", "name", "request_timeout",
                                                  "response_type", "scope"}))
      << "verify_ssl false is not sent";
  EXPECT_EQ(body["name"], "sso");
  EXPECT_EQ(body["issuer"], kIssuer);
  EXPECT_EQ(body["client_id"], "client-1");
  EXPECT_EQ(body["client_secret"], kClientSecret);
  EXPECT_EQ(body["metadata_url"], std::string(kIssuer) + "/.well-known/openid-configuration");
  EXPECT_EQ(body["scope"], "openid email profile tenants roles");
  EXPECT_EQ(body["mapping"], AdminRule());
  EXPECT_EQ(body["response_type"], "code");
  EXPECT_EQ(body["request_timeout"], 10);
  EXPECT_EQ(body["claims_transformation"],
            "{sub: sub,email: email,role_id: roles[].role_id,tenants: tenants[0]}");
  EXPECT_EQ(body["allow_token_api_access"], true);

  ASSERT_EQ(panel_.resources().IDPs(domain_).size(), 1u);
  // The returned id is the one the panel assigned.
  EXPECT_EQ(*id, panel_.resources().IDPs(domain_)[0]["id"].get<std::string>());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(kClientSecret)));
}

TEST_F(KPXClusterTest, CreateIdpTakesTheCallersTextsAsGiven) {
  KPXCluster cluster = Connect();
  struct Case {
    const char* name;
    std::string idp_name;
    std::string issuer;
    std::string claims;
    std::string want_metadata;
    std::string want_claims;
  } cases[] = {
      {"issuer with a trailing slash", "a", "https://idp.example/", "",
       "https://idp.example//.well-known/openid-configuration",
       "{sub: sub,email: email,role_id: roles[].role_id,tenants: tenants[0]}"},
      {"own claims transformation", "b", "https://idp.example", "{sub: sub}",
       "https://idp.example/.well-known/openid-configuration", "{sub: sub}"},
  };
  for (const Case& c : cases) {
    panel_.server().ClearRequests();
    IdpConfig config = Config();
    // Each case uses its own name, so the second does not match the first and both create; one
    // write per case confirms that.
    config.name = c.idp_name;
    config.issuer = c.issuer;
    config.claims_transformation = c.claims;
    ASSERT_OK(cluster.CreateIdp(ctx_, config));
    auto writes = panel_.Writes();
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(Body(writes[0])["metadata_url"], c.want_metadata) << c.name;
    EXPECT_EQ(Body(writes[0])["claims_transformation"], c.want_claims) << c.name;
    // allow_token_api_access is false in Config and is not sent at all.
    EXPECT_FALSE(Body(writes[0]).contains("allow_token_api_access")) << c.name;
  }
}

TEST_F(KPXClusterTest, CreateIdpWithoutANameGeneratesOneAndAlwaysCreates) {
  KPXCluster cluster = Connect();
  IdpConfig config = Config();
  config.name.clear();
  auto first = cluster.CreateIdp(ctx_, config);
  auto second = cluster.CreateIdp(ctx_, config);
  ASSERT_OK(first);
  ASSERT_OK(second);
  // Distinct generated names mean the second call cannot match the first IdP, so two IdPs exist
  // afterwards.
  EXPECT_NE(*first, *second);
  auto idps = panel_.resources().IDPs(domain_);
  ASSERT_EQ(idps.size(), 2u);
  for (const auto& idp : idps) {
    EXPECT_THAT(idp["name"].get<std::string>(),
                ::testing::MatchesRegex("korvane-idp-[0-9a-f]{20}"));
  }
  EXPECT_NE(idps[0]["name"], idps[1]["name"]);
}

TEST_F(KPXClusterTest, CreateIdpUpdatesTheIdpWithTheSameNameAndIssuer) {
  // Same name with another issuer: it must not be matched, updated or given rules.
  const std::string other_issuer =
      panel_.resources().AddIDP(domain_, {{"name", "sso"}, {"issuer", "https://else"}});
  // The match to update carries a tenant's rule and verify_ssl true, to show that both survive the
  // update.
  const std::string existing = panel_.resources().AddIDP(
      domain_, {{"name", "sso"},
                {"issuer", kIssuer},
                {"client_id", "old-client"},
                {"client_secret", "old-secret"},
                {"verify_ssl", true},
                {"mapping", RulesJson({createDomainAdminMappingRule(domain_, kOwner.String()),
                                       createTenantMappingRule(domain_, kTenant.String(), "g")})}});
  KPXCluster cluster = Connect();
  auto id = cluster.CreateIdp(ctx_, Config());
  ASSERT_OK(id);
  EXPECT_EQ(*id, existing);

  auto seen = panel_.server().Requests();
  // The third request is the read under the rule lock; the PATCH goes to the trailing-slash path.
  ASSERT_THAT(Calls(seen),
              ElementsAre("GET /api/v2/domains", "GET " + IdpPath(), "GET " + IdpPath(existing),
                          "PATCH " + IdpPath(existing + "/")));
  // Neither verify_ssl nor allow_token_api_access is in the update body, since both are false in
  // Config.
  EXPECT_EQ(Keys(Body(seen[3])),
            (std::vector<std::string>{"claims_transformation", "client_id", "client_secret",
                                      "issuer", "mapping", "metadata_url", "name",
                                      "request_timeout", "response_type", "scope"}));
  nlohmann::json stored = Stored(existing);
  EXPECT_EQ(stored["mapping"], RulesJson({createDomainAdminMappingRule(domain_, kOwner.String()),
                                          createTenantMappingRule(domain_, kTenant.String(), "g")}))
      << "the tenant's rule stays, the owner rule is not doubled";
  EXPECT_EQ(stored["client_id"], "client-1");
  EXPECT_EQ(stored["client_secret"], kClientSecret);
  EXPECT_EQ(stored["verify_ssl"], true) << "a false switch cannot be sent";
  EXPECT_EQ(panel_.resources().IDPs(domain_).size(), 2u);
  EXPECT_FALSE(Stored(other_issuer).contains("mapping"));
}

TEST_F(KPXClusterTest, FindOperationsReturnTheFirstListedMatch) {
  // The first and third IdPs share a name and the first two share an issuer, so each find must
  // return the earlier listed one.
  const std::string first =
      panel_.resources().AddIDP(domain_, {{"name", "one"}, {"issuer", kIssuer}});
  const std::string second =
      panel_.resources().AddIDP(domain_, {{"name", "two"}, {"issuer", kIssuer}});
  panel_.resources().AddIDP(domain_, {{"name", "one"}, {"issuer", "https://later"}});
  KPXCluster cluster = Connect();

  EXPECT_EQ(*cluster.FindIdpByIssuer(ctx_, "partner", kIssuer),
            (IdpDetails{domain_, "one", first, kIssuer}));
  EXPECT_EQ(*cluster.FindIdp(ctx_, "partner", "one"), (IdpDetails{domain_, "one", first, kIssuer}));
  EXPECT_EQ(*cluster.FindIdp(ctx_, "partner", "two"),
            (IdpDetails{domain_, "two", second, kIssuer}));
  EXPECT_EQ(*cluster.FindIdpByID(ctx_, "partner", second),
            (IdpDetails{domain_, "two", second, kIssuer}));
  // Finds only read.
  EXPECT_TRUE(panel_.Writes().empty());
}

TEST_F(KPXClusterTest, FindOperationsSayWhatIsMissing) {
  panel_.resources().AddIDP(domain_, {{"name", "one"}, {"issuer", kIssuer}});
  KPXCluster cluster = Connect();
  using Find = core::Result<IdpDetails> (KPXCluster::*)(const core::Context&, const std::string&,
                                                        const std::string&) const;
  struct Case {
    const char* name;
    Find find;
    std::string domain;
    std::string key;
  } cases[] = {
      {"FindIdp", &KPXCluster::FindIdp, "partner", "One"},
      {"FindIdpByID", &KPXCluster::FindIdpByID, "partner", "idp-404"},
      {"FindIdpByIssuer", &KPXCluster::FindIdpByIssuer, "partner", std::string(kIssuer) + "/"},
  };
  for (const Case& c : cases) {
    auto got = (cluster.*c.find)(ctx_, c.domain, c.key);
    // Unwrapped, so callers can compare it exactly with kIdpNotFound.
    ASSERT_THAT(got, tmtest::ErrorIsExactly(kIdpNotFound)) << c.name << ": returned unwrapped";
    EXPECT_EQ(got.error().text(), "IDP not found");

    // The domain name is case-sensitive too, and that failure is wrapped, unlike the IdP miss.
    auto no_domain = (cluster.*c.find)(ctx_, "Partner", c.key);
    EXPECT_EQ(no_domain.error().text(),
              "failed to find domain by name: domain with name 'Partner' not found")
        << c.name;
  }
}

TEST_F(KPXClusterTest, UpdateIdpClientSendsOnlyTheCredentials) {
  const std::string id = panel_.resources().AddIDP(
      domain_, {{"name", "sso"}, {"issuer", kIssuer}, {"client_id", "old"}, {"scope", "openid"}});
  KPXCluster cluster = Connect();
  ASSERT_OK(cluster.UpdateIdpClient(ctx_, "partner", id, "client-2", core::Secret("secret-2")));
  auto writes = panel_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, IdpPath(id + "/"));
  // Only the credentials and the added response_type are sent; the stored scope below proves
  // nothing else was overwritten.
  EXPECT_EQ(Body(writes[0]), nlohmann::json({{"client_id", "client-2"},
                                             {"client_secret", "secret-2"},
                                             {"response_type", "code"}}));
  nlohmann::json stored = Stored(id);
  EXPECT_EQ(stored["client_id"], "client-2");
  EXPECT_EQ(stored["scope"], "openid");
}

class AddTenantToGroupTest : public KPXClusterTest {
 protected:
  AddTenantToGroupTest() {
    // Each AddTenantToGroupTest starts with one IdP whose only rule is the owner's domain-admin
    // rule.
    idp_ = panel_.resources().AddIDP(
        domain_, {{"name", "sso"}, {"issuer", kIssuer}, {"mapping", AdminRule()}});
  }
  std::string idp_;
};

TEST_F(AddTenantToGroupTest, AppendsTheTenantRuleOnceAndRenamesItsGroupAfterwards) {
  KPXCluster cluster = Connect();
  ASSERT_OK(cluster.AddTenantToGroup(ctx_, "partner", idp_, kTenant, "group-a"));
  ASSERT_OK(cluster.AddTenantToGroup(ctx_, "partner", idp_, kTenant, "group-b"));

  auto seen = panel_.server().Requests();
  const std::string read = "GET " + IdpPath(idp_);
  const std::string write = "PATCH " + IdpPath(idp_ + "/");
  ASSERT_THAT(Calls(seen),
              ElementsAre("GET /api/v2/domains", read, write, "GET /api/v2/domains", read, write));
  // A mapping write sends only the rules plus response_type.
  EXPECT_EQ(Keys(Body(seen[2])), (std::vector<std::string>{"mapping", "response_type"}));
  nlohmann::json want = AdminRule();
  want.push_back(RulesJson({createTenantMappingRule(domain_, kTenant.String(), "group-a")})[0]);
  EXPECT_EQ(Body(seen[2])["mapping"], want);
  // The second call rewrites the tenant's existing rule in place instead of appending, so the list
  // stays at two rules.
  want[1] = RulesJson({createTenantMappingRule(domain_, kTenant.String(), "group-b")})[0];
  EXPECT_EQ(Body(seen[5])["mapping"], want);
  EXPECT_EQ(Stored(idp_)["mapping"], want);
}

TEST_F(AddTenantToGroupTest, TheOwnerTenantGetsARuleBesideTheDomainAdminRule) {
  KPXCluster cluster = Connect();
  ASSERT_OK(cluster.AddTenantToGroup(ctx_, "partner", idp_, kOwner, "owners"));
  nlohmann::json want = AdminRule();
  // The domain-admin rule is not counted as the owner's tenant rule, so the owner also gets an
  // ordinary tenant rule.
  want.push_back(RulesJson({createTenantMappingRule(domain_, kOwner.String(), "owners")})[0]);
  EXPECT_EQ(Stored(idp_)["mapping"], want);
}

TEST_F(AddTenantToGroupTest, ARuleWithOneRolePatternIsNotTheTenantsRule) {
  kpx_client::KPXIDPMappingRule provisioned =
      createTenantMappingRule(domain_, kTenant.String(), "provisioned");
  // Changing one role pattern is enough for the rule not to be recognised as the tenant's, so it
  // stays and a new tenant rule is appended after it.
  provisioned.remote[2].any_one_of = {"^(partner_admin|company_admin|protection_admin)$"};
  nlohmann::json rules = AdminRule();
  rules.push_back(RulesJson({provisioned})[0]);
  panel_.resources().AddIDP(domain_, {});  // a second IdP of the domain stays untouched
  const std::string id = panel_.resources().AddIDP(domain_, {{"name", "p"}, {"mapping", rules}});
  KPXCluster cluster = Connect();
  ASSERT_OK(cluster.AddTenantToGroup(ctx_, "partner", id, kTenant, "group-a"));
  rules.push_back(RulesJson({createTenantMappingRule(domain_, kTenant.String(), "group-a")})[0]);
  EXPECT_EQ(Stored(id)["mapping"], rules);
}

TEST_F(AddTenantToGroupTest, MissingTenantOrGroupFailsAfterOneReadWithoutAWrite) {
  KPXCluster cluster = Connect();
  struct Case {
    const char* name;
    uuidx::UUID tenant;
    std::string group;
  } cases[] = {{"nil UUID", uuidx::UUID(), "group-a"}, {"no group", kTenant, ""}};
  for (const Case& c : cases) {
    panel_.server().ClearRequests();
    core::Error err = cluster.AddTenantToGroup(ctx_, "partner", idp_, c.tenant, c.group);
    EXPECT_EQ(err.text(),
              "failed to update tenant mapping: tenant ID and group name must be provided")
        << c.name;
    EXPECT_THAT(err, tmtest::ErrorIs(kTenantAndGroupRequired)) << c.name;
    // The failure comes from the change step: the domain listing and one IdP read happen, but no
    // PATCH.
    EXPECT_THAT(Calls(panel_.server().Requests()),
                ElementsAre("GET /api/v2/domains", "GET " + IdpPath(idp_)))
        << c.name;
  }
  EXPECT_EQ(Stored(idp_)["mapping"], AdminRule());
}

// Each failure of the panel, as the caller sees it: the step that failed around the client's
// error; no secret in the text.
TEST_F(KPXClusterTest, PanelFailuresNameTheFailedStep) {
  const std::string id = panel_.resources().AddIDP(domain_, {{"name", "sso"}, {"issuer", kIssuer}});
  KPXCluster cluster = Connect();
  // Config's name and issuer match the IdP added above, so this takes the update path, through the
  // lock read and the PATCH of `id`.
  const auto create = [&] { return cluster.CreateIdp(ctx_, Config()).error(); };
  const auto create_new = [&] {
    IdpConfig c = Config();
    // A name with no match, so the POST path is reached.
    c.name = "new";
    return cluster.CreateIdp(ctx_, c).error();
  };
  const auto credentials = [&] {
    return cluster.UpdateIdpClient(ctx_, "partner", id, "c", core::Secret(kClientSecret));
  };
  const auto add = [&] { return cluster.AddTenantToGroup(ctx_, "partner", id, kTenant, "g"); };
  const auto find = [&] { return cluster.FindIdp(ctx_, "partner", "sso").error(); };
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::function<core::Error()> call;
    std::string prefix;
  } cases[] = {
      {"domains", "GET", "/api/v2/domains", create,
       "failed to find domain by name: failed to list domains: failed to fetch domains: "},
      {"search before create", "GET", IdpPath(), create,
       "failed to find existing IDP: failed to list IDPs: failed to fetch IDPs: "},
      {"search of a find", "GET", IdpPath(), find, "failed to list IDPs: failed to fetch IDPs: "},
      {"create", "POST", IdpPath(), create_new, "failed to create IDP: failed to create IDP: "},
      {"read of an existing IdP's rules", "GET", IdpPath(id), create,
       "failed to get IDP details: failed to fetch IDP details: "},
      {"update of an existing IdP", "PATCH", IdpPath(id + "/"), create,
       "failed to update existing IDP: failed to update IDP: "},
      {"credentials", "PATCH", IdpPath(id + "/"), credentials,
       "failed to update IDP credentials: failed to update IDP: "},
      {"mapping read", "GET", IdpPath(id), add,
       "failed to get IDP details: failed to fetch IDP details: "},
      {"mapping write", "PATCH", IdpPath(id + "/"), add,
       "failed to update IDP: failed to update IDP: "},
  };
  for (const Case& c : cases) {
    panel_.Inject(c.method, c.path,
                  {httpfake::Reply::Json(500, R"({"error":{"message":"panel broke"}})")});
    core::Error err = c.call();
    ASSERT_THAT(err, tmtest::ErrorTextIs(::testing::StartsWith(c.prefix))) << c.name;
    EXPECT_THAT(err.text(), HasSubstr("500")) << c.name;
    EXPECT_THAT(err.text(), Not(HasSubstr(kClientSecret))) << c.name;
    // ScopedTokens()[0] is taken from the fake; neither error texts nor logs may contain it.
    EXPECT_THAT(err.text(), Not(HasSubstr(panel_.ScopedTokens()[0]))) << c.name;
  }
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(kClientSecret)));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(panel_.ScopedTokens()[0])));
}

TEST_F(KPXClusterTest, AnEndedContextEndsTheOperationBeforeAnyWrite) {
  KPXCluster cluster = Connect();
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  // Canceled before any call, so the error is kCanceled; "idp-1" need not exist because nothing is
  // reached.
  EXPECT_THAT(cluster.CreateIdp(ctx, Config()), tmtest::ErrorIs(core::kCanceled));
  EXPECT_THAT(cluster.AddTenantToGroup(ctx, "partner", "idp-1", kTenant, "g"),
              tmtest::ErrorIs(core::kCanceled));
  EXPECT_TRUE(panel_.Writes().empty());
  // No IdP was created and nothing was written.
  EXPECT_TRUE(panel_.resources().IDPs(domain_).empty());
}

}  // namespace
}  // namespace idpmanager

namespace idpmanager {
namespace {

// The manager's rule write takes the provider's lock that every other writer of its rules
// holds, from its read to its write: while another writer holds it, the provider is not even
// read, so neither write can drop the other's rule.
TEST_F(AddTenantToGroupTest, WaitsForTheProvidersRuleLockBeforeReading) {
  KPXCluster cluster = Connect();
  auto held = kpx_client::LockIDPMapping(ctx_, domain_, idp_);
  ASSERT_OK(held);
  // Held in an optional so that reset() releases the lock at a chosen point while the writer
  // waits.
  std::optional<kpx_client::MappingLockHeld> other(std::move(*held));
  core::Error err;
  std::thread writer(
      [&] { err = cluster.AddTenantToGroup(ctx_, "partner", idp_, kTenant, "group-a"); });
  // The first request, the domain listing, comes before the lock; the 5 s bound only keeps a hang
  // from stalling the run.
  ASSERT_TRUE(panel_.server().WaitForRequests(1, std::chrono::seconds(5)));
  // Within 300 ms no second request, the IdP read, is made while the lock is held elsewhere.
  EXPECT_FALSE(panel_.server().WaitForRequests(2, std::chrono::milliseconds(300)));
  EXPECT_THAT(Calls(panel_.server().Requests()), ElementsAre("GET /api/v2/domains"));
  other.reset();
  writer.join();
  ASSERT_OK(err);
  // After the release, the write went through: the admin rule plus the tenant rule.
  EXPECT_EQ(Stored(idp_)["mapping"].size(), 2u);
}

// A writer that waits for the provider's rule lock gives up when its context ends, without
// reading or writing the provider; the lock stays with its holder.
TEST_F(AddTenantToGroupTest, AWriterWaitingForTheRuleLockEndsWithItsContext) {
  KPXCluster cluster = Connect();
  auto held = kpx_client::LockIDPMapping(ctx_, domain_, idp_);
  ASSERT_OK(held);
  auto [request, cancel] = core::WithCancel(ctx_);
  core::Error err;
  // The thread gets its own copy of the cancellable context through the init-capture; cancel() on
  // the test thread ends it.
  std::thread writer([&, request = request] {
    err = cluster.AddTenantToGroup(request, "partner", idp_, kTenant, "group-a");
  });
  ASSERT_TRUE(panel_.server().WaitForRequests(1, std::chrono::seconds(5)));
  cancel();
  writer.join();
  // (The end may also reach the domain lookup before the wait: either way nothing more.)
  EXPECT_THAT(err, tmtest::ErrorHasText("context canceled"));
  EXPECT_THAT(Calls(panel_.server().Requests()), ElementsAre("GET /api/v2/domains"));
  // The lock stays with `held` until the test ends, and the IdP keeps its single rule.
  EXPECT_EQ(Stored(idp_)["mapping"].size(), 1u);
}

}  // namespace
}  // namespace idpmanager

namespace idpmanager {
namespace {

// An existing provider is shared with the tenants' rule writers: whatever rules it holds stay,
// and the owner's domain-admin rule (root and partner_admin, as on a new provider) is added
// only when no rule gives the owner's administrators that group.
TEST_F(KPXClusterTest, UpdatingAnExistingIdpKeepsItsRulesAndAddsTheOwnerRuleOnlyWhenMissing) {
  const auto owner = createDomainAdminMappingRule(domain_, kOwner.String());
  const auto tenant = createTenantMappingRule(domain_, kTenant.String(), "g");
  // The wider tenant rule of the owner, into domain-admin: not the owner rule.
  const auto wide = createTenantMappingRule(domain_, kOwner.String(), "domain-admin");
  struct Case {
    const char* name;
    std::vector<kpx_client::KPXIDPMappingRule> before;
    std::vector<kpx_client::KPXIDPMappingRule> after;
  } cases[] = {
      {"no rules", {}, {owner}},
      {"tenant rules only", {tenant}, {tenant, owner}},
      {"owner rule after a tenant's", {tenant, owner}, {tenant, owner}},
      {"the owner's wider tenant rule", {wide}, {wide, owner}},
  };
  KPXCluster cluster = Connect();
  for (const Case& c : cases) {
    // Each case adds a fresh IdP named "sso" with kIssuer, the same name and issuer as Config.
    const std::string id = panel_.resources().AddIDP(
        domain_, {{"name", "sso"}, {"issuer", kIssuer}, {"mapping", RulesJson(c.before)}});
    auto got = cluster.CreateIdp(ctx_, Config());
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, id) << c.name;
    EXPECT_EQ(Stored(id)["mapping"], RulesJson(c.after)) << c.name;
    EXPECT_EQ(Stored(id)["client_id"], "client-1") << c.name;
    // The next case starts from a provider of its own.
    panel_.resources().AddIDP(domain_, {{"id", id}, {"name", "done"}, {"issuer", "done"}});
  }
}

TEST_F(AddTenantToGroupTest, AddOwnerRuleAddsTheDomainAdminRuleOnceAndKeepsTheOthers) {
  const auto tenant = createTenantMappingRule(domain_, kTenant.String(), "g");
  const auto wide = createTenantMappingRule(domain_, kOwner.String(), "domain-admin");
  const auto owner = createDomainAdminMappingRule(domain_, kOwner.String());
  struct Case {
    const char* name;
    std::vector<kpx_client::KPXIDPMappingRule> before;
    std::vector<kpx_client::KPXIDPMappingRule> after;
    size_t writes;
  } cases[] = {
      {"no rules", {}, {owner}, 1},
      {"a tenant's rule", {tenant}, {tenant, owner}, 1},
      {"the owner rule present", {tenant, owner}, {tenant, owner}, 0},
      {"the owner's wider tenant rule", {wide}, {wide, owner}, 1},
  };
  KPXCluster cluster = Connect();
  for (const Case& c : cases) {
    const std::string id = panel_.resources().AddIDP(
        domain_, {{"name", c.name}, {"issuer", kIssuer}, {"mapping", RulesJson(c.before)}});
    panel_.server().ClearRequests();
    ASSERT_OK(cluster.AddOwnerRule(ctx_, "partner", id, kOwner)) << c.name;
    EXPECT_EQ(Stored(id)["mapping"], RulesJson(c.after)) << c.name;
    // When the owner rule is already present, the rules compare equal and no PATCH is sent.
    EXPECT_EQ(panel_.Writes().size(), c.writes) << c.name;
  }
  panel_.server().ClearRequests();
  // A nil owner fails in the change step, after the read, without a write.
  EXPECT_THAT(cluster.AddOwnerRule(ctx_, "partner", idp_, uuidx::UUID()),
              tmtest::ErrorIs(kTenantAndGroupRequired));
  EXPECT_TRUE(panel_.Writes().empty());
}

// The update of an existing provider reads and writes its rules under the provider's rule
// lock, like the tenants' rule writers.
TEST_F(AddTenantToGroupTest, UpdatingAnExistingIdpWaitsForTheProvidersRuleLock) {
  KPXCluster cluster = Connect();
  auto held = kpx_client::LockIDPMapping(ctx_, domain_, idp_);
  ASSERT_OK(held);
  std::optional<kpx_client::MappingLockHeld> other(std::move(*held));
  // Starts as an error, so if the writer never assigned a result, ASSERT_OK would fail.
  core::Result<std::string> got = core::New("not run");
  std::thread writer([&] { got = cluster.CreateIdp(ctx_, Config()); });
  // The domain listing and the IdP listing come before the rule lock; the wait is for the read of
  // the match.
  ASSERT_TRUE(panel_.server().WaitForRequests(2, std::chrono::seconds(5)));
  EXPECT_FALSE(panel_.server().WaitForRequests(3, std::chrono::milliseconds(300)));
  // Another writer adds a tenant's rule while it holds the lock.
  nlohmann::json rules = AdminRule();
  rules.push_back(RulesJson({createTenantMappingRule(domain_, kTenant.String(), "g")})[0]);
  // Reusing idp_ replaces the stored IdP, which adds a tenant's rule as another writer would while
  // holding the lock.
  panel_.resources().AddIDP(
      domain_, {{"id", idp_}, {"name", "sso"}, {"issuer", kIssuer}, {"mapping", rules}});
  other.reset();
  writer.join();
  ASSERT_OK(got);
  // The read under the lock saw the added rule. The owner rule was already there, so the written
  // list equals the other writer's list.
  EXPECT_EQ(Stored(idp_)["mapping"], rules);
}

}  // namespace
}  // namespace idpmanager
