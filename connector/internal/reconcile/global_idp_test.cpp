#include "connector/internal/reconcile/global_idp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/global_idp_fixture_test.h"
#include "connector/internal/reconcile/tenant_lock.h"

namespace reconcile {
namespace {

using namespace testing;  // NOLINT: the fixture's seeds
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kDC1[] = "https://dc1.example";
constexpr char kDC2[] = "https://dc2.example";
constexpr char kErrored[] = "77777777-7777-4777-8777-777777777777";

class GlobalIDPTest : public ZvmsRetrofitTest {
 protected:
  std::shared_ptr<const Reconciler> Make(GlobalIDPSteps steps = {}) {
    return NewGlobalIDP(ZvDeps(), Zvms(), Idps(), std::move(steps));
  }
  static std::string Name(const std::string& dc) { return kGlobalIdpNamePrefix + dc; }
  static std::string Rule(const std::string& tenant, const std::string& group,
                          const std::string& pattern) {
    return tenant + " " + group + " " + pattern;
  }
  static std::vector<std::string> Failures(const GlobalIDPResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.failures) out.push_back(f.registration_uuid + ": " + f.error);
    return out;
  }
};

// Two registrations on one provider: each is moved onto a provider named after its own
// datacenter, with the mapping rules of its tenants, the login URL sent to ZVMS and the new id
// stored; the shared provider stays as it was. A second run finds both on their own providers
// and changes nothing anywhere.
TEST_F(GlobalIDPTest, RegistrationsSharingAProviderAreEachHealedOntoTheirOwn) {
  Provision();
  // The shared provider still exists with an issuer: the registration that has a stored client
  // keeps it; the one without gets a client from ZVMS, stored at once.
  env().cluster.panel().resources().AddIDP(env().domain_id, {{"id", kGlobalIDP},
                                                             {"name", "old"},
                                                             {"issuer", "https://old-issuer"},
                                                             {"mapping", nlohmann::json::array()}});
  const int64_t r1 = AddZvRegistration({.uuid = kReg, .datacenter_url = kDC1});
  const int64_t r2 = AddZvRegistration({.uuid = kReg2,
                                        .datacenter_url = kDC2,
                                        .self_service_panel_url = "https://ssp2.example",
                                        .oidc_client_id = "stored-client",
                                        .oidc_client_secret = "stored-secret"});
  AddTenant(r1, {.uuid = kComplete,
                 .group_name = "grp-c",
                 .reader_name = "grp-c-reader",
                 .so_name = "grp-c-so"});
  AddTenant(r1, {.uuid = kDisabled, .status = "disabled", .group_name = "grp-d"});
  AddTenant(r1, {.uuid = kErrored, .status = "error", .group_name = "grp-e"});
  AddTenant(r1, {.uuid = kNoName});  // no groups yet: no rules
  AddTenant(r2, {.uuid = kAdminOnly, .status = "soft_deleted", .group_name = "grp-a"});
  auto r = Make();

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<GlobalIDPResult>(run);
  EXPECT_EQ(res.healed, 2);
  EXPECT_EQ(res.already_own, 0);
  EXPECT_THAT(Failures(res), IsEmpty());
  EXPECT_FALSE(ResultIsIncomplete(run.step.result));

  const std::string idp1 = IdpNamed(Name(kDC1));
  const std::string idp2 = IdpNamed(Name(kDC2));
  ASSERT_FALSE(idp1.empty());
  ASSERT_FALSE(idp2.empty());
  EXPECT_NE(idp1, idp2);
  EXPECT_EQ(RegColumn(kReg, "idp_id"), idp1);
  EXPECT_EQ(RegColumn(kReg2, "idp_id"), idp2);
  EXPECT_EQ(RegColumn(kReg, "dc_idp_id"), kDCIDP);
  EXPECT_EQ(RegColumn(kReg, "oidc_client_id"), "idp-" + Infra(kReg));
  EXPECT_EQ(RegColumn(kReg2, "oidc_client_id"), "stored-client");

  // Each provider was made with its registration's client and issuer, and its partner owner.
  auto p1 = *env().cluster.panel().resources().IDP(env().domain_id, idp1);
  EXPECT_EQ(p1["issuer"], "https://idp.cloud.example/" + Infra(kReg));
  EXPECT_EQ(p1["client_id"], "idp-" + Infra(kReg));
  auto p2 = *env().cluster.panel().resources().IDP(env().domain_id, idp2);
  EXPECT_EQ(p2["issuer"], "https://old-issuer");
  EXPECT_EQ(p2["client_id"], "stored-client");
  EXPECT_EQ(p2["client_secret"], "stored-secret");
  EXPECT_TRUE(p2["allow_token_api_access"].get<bool>());

  // The tenants' rules are on the new providers, each registration's on its own only.
  const std::vector<std::string> rules1 = Rules(idp1);
  for (const std::string& rule : {Rule(kComplete, "grp-c", webcpx::kAdminRolePattern),
                                  Rule(kComplete, "grp-c-reader", webcpx::kReaderRolePattern),
                                  Rule(kComplete, "grp-c-so", webcpx::kSupportRolePattern),
                                  Rule(kDisabled, "grp-d", webcpx::kAdminRolePattern),
                                  Rule(kDisabled, "grp-d-ro", webcpx::kReaderRolePattern),
                                  Rule(kDisabled, "grp-d-so", webcpx::kSupportRolePattern)}) {
    EXPECT_THAT(rules1, Contains(rule));
  }
  EXPECT_EQ(rules1.size(), 7u);  // and the partner's domain-admin rule
  const std::vector<std::string> rules2 = Rules(idp2);
  EXPECT_THAT(rules2, Contains(Rule(kAdminOnly, "grp-a", webcpx::kAdminRolePattern)));
  EXPECT_EQ(rules2.size(), 4u);
  EXPECT_THAT(Rules(kGlobalIDP), IsEmpty());  // the old one is left alone
  EXPECT_EQ(env().cluster.panel().resources().IDP(env().domain_id, kGlobalIDP)->value("name", ""),
            "old");

  // ZVMS issued a client for the first only, and got each login URL.
  EXPECT_THAT(
      ZvmsCalls(),
      UnorderedElementsAre("POST /api/zarn_velt/v1/registrations/" + Infra(kReg) +
                               R"(/idp {"self_service_portal_url":"https://ssp.example"})",
                           "POST /api/zarn_velt/v1/registrations/" + Infra(kReg) +
                               R"(/idp {"formatted_sso_url":"https://ssp.example/login/zv/)" +
                               idp1 + R"(","self_service_portal_url":"https://ssp.example"})",
                           "POST /api/zarn_velt/v1/registrations/" + Infra(kReg2) +
                               R"(/idp {"formatted_sso_url":"https://ssp2.example/login/zv/)" +
                               idp2 + R"(","self_service_portal_url":"https://ssp2.example"})"));
  // The other units were told, once per registration.
  EXPECT_EQ(changed_events(), 2);

  MutatingCalls();
  idps().TakeChanges();
  auto again = Run(*r);
  ASSERT_OK(again.error);
  EXPECT_EQ(Result<GlobalIDPResult>(again).healed, 0);
  EXPECT_EQ(Result<GlobalIDPResult>(again).already_own, 2);
  EXPECT_THAT(MutatingCalls(), IsEmpty());
  EXPECT_THAT(idps().TakeChanges(), IsEmpty());
  EXPECT_THAT(ZvmsCalls(), IsEmpty());
  EXPECT_EQ(changed_events(), 2);
}

// A provider under the expected name (left by an interrupted run) is taken over: it gets the
// client and the owner rule; no second one is made. The registration pointed at a provider
// that is gone, so its client comes from ZVMS even though one is stored.
TEST_F(GlobalIDPTest, AMissingProviderIsReplacedByTheOneUnderTheExpectedName) {
  Provision();
  const std::string existing = env().cluster.panel().resources().AddIDP(
      env().domain_id,
      {{"name", Name(kDC1)}, {"issuer", "https://x"}, {"mapping", nlohmann::json::array()}});
  AddZvRegistration({.uuid = kReg,
                     .datacenter_url = kDC1,
                     .idp_id = "idp-gone",
                     .oidc_client_id = "stored-client",
                     .oidc_client_secret = "stored-secret"});
  const size_t providers = env().cluster.panel().resources().IDPs(env().domain_id).size();

  auto run = Run(*Make());
  ASSERT_OK(run.error);
  EXPECT_EQ(Result<GlobalIDPResult>(run).healed, 1);
  EXPECT_EQ(env().cluster.panel().resources().IDPs(env().domain_id).size(), providers);
  EXPECT_THAT(idps().TakeChanges(),
              ElementsAre("UpdateIdpClient " + existing + " idp-" + Infra(kReg),
                          "AddOwnerRule " + existing + " " + kPartner));
  EXPECT_EQ(RegColumn(kReg, "idp_id"), existing);
  EXPECT_EQ(RegColumn(kReg, "oidc_client_id"), "idp-" + Infra(kReg));
  const std::vector<std::string> rules = Rules(existing);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_THAT(rules[0], ::testing::StartsWith(std::string(kPartner) + " domain-admin"));
}

// Registrations that cannot be healed are skipped with the first reason that applies; with no
// candidate left the panel is not even logged in to.
TEST_F(GlobalIDPTest, IneligibleRegistrationsAreSkippedWithoutTouchingTheCluster) {
  struct Case {
    SeedRegistration seed;
    std::string reason;
  };
  const Case cases[] = {
      {{.uuid = "10000000-0000-4000-8000-000000000001", .idp_id = "", .infra = false},
       kNoInfraUUIDReason},
      {{.uuid = "10000000-0000-4000-8000-000000000002", .idp_id = "", .partner_id = ""},
       kNoIdpIDReason},
      {{.uuid = "10000000-0000-4000-8000-000000000003",
        .self_service_panel_url = "",
        .partner_id = ""},
       kNoSelfServiceURLReason},
      {{.uuid = "10000000-0000-4000-8000-000000000004", .partner_id = ""}, kNoPartnerIDReason},
  };
  EXPECT_THAT(Run(*Make()).error, tmtest::ErrorIs(kDomainNotProvisioned));
  Provision();
  std::vector<std::string> want;
  for (const auto& c : cases) {
    AddZvRegistration(c.seed);
    want.push_back(c.seed.uuid + " " + c.reason);
  }

  auto run = Run(*Make());
  ASSERT_OK(run.error);
  const auto& res = Result<GlobalIDPResult>(run);
  std::vector<std::string> got;
  for (const auto& s : res.skipped) got.push_back(s.registration_uuid + " " + s.reason);
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(res.healed + res.already_own, 0);
  EXPECT_FALSE(ResultIsIncomplete(run.step.result));
  EXPECT_EQ(idp_logins(), 0);
  EXPECT_THAT(ZvmsCalls(), IsEmpty());
}

// The new id is stored only while the row still holds the id read at the start: a change made
// meanwhile (single sign-on set up again) wins, and the registration is reported for the next
// run. A client issued by ZVMS is stored at once, also when a later step fails.
TEST_F(GlobalIDPTest, TheStoreRefusesAConcurrentChangeAndAFreshClientIsKeptOnFailure) {
  Provision();
  AddZvRegistration({.uuid = kReg, .datacenter_url = kDC1});
  AddZvRegistration({.uuid = kReg2, .datacenter_url = kDC2});
  idps().FailCreate(Name(kDC2));
  GlobalIDPSteps steps;
  steps.apply_mappings = [&](const core::Context&, const std::string&,
                             const logic::Registration& reg, const std::string&,
                             const HeldTenants&) {
    if (reg.uuid.String() == kReg) {
      return db().Exec(std::string("UPDATE registrations SET idp_id = 'idp-sso' WHERE uuid = '") +
                       kReg + "'");
    }
    return core::Error();
  };

  auto run = Run(*Make(steps));
  ASSERT_OK(run.error);
  const auto& res = Result<GlobalIDPResult>(run);
  EXPECT_EQ(res.healed, 0);
  EXPECT_THAT(
      Failures(res),
      UnorderedElementsAre(std::string(kReg) + ": " + kConcurrentlyRepointed.text(),
                           std::string(kReg2) + ": create per-dc idp: panel refused the provider"));
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_EQ(RegColumn(kReg, "idp_id"), "idp-sso");
  EXPECT_EQ(RegColumn(kReg2, "idp_id"), kGlobalIDP);
  for (const char* reg : {kReg, kReg2}) {
    EXPECT_EQ(RegColumn(reg, "oidc_client_id"), "idp-" + Infra(reg)) << reg;
  }
  EXPECT_EQ(changed_events(), 2);  // each row's client changed
}

// A tenant under an operation keeps the whole registration where it is: nothing is stored and
// the result is incomplete. Once the operation is over, the next run heals it with that
// tenant's rules.
TEST_F(GlobalIDPTest, ABusyTenantLeavesItsRegistrationToTheNextRun) {
  Provision();
  const int64_t r1 =
      AddZvRegistration({.uuid = kReg, .datacenter_url = kDC1, .idp_id = "idp-gone"});
  AddTenant(r1, {.uuid = kBusy, .group_name = "grp-b"});
  auto r = Make();
  {
    auto task = TryLockTenant(*uuidx::UUID::Parse(kBusy));
    ASSERT_TRUE(task);
    auto run = Run(*r);
    ASSERT_OK(run.error);
    EXPECT_THAT(Failures(Result<GlobalIDPResult>(run)),
                ElementsAre(std::string(kReg) + ": apply tenant mappings: tenant " + kBusy +
                            " busy; the registration heals at the next run"));
    EXPECT_TRUE(ResultIsIncomplete(run.step.result));
    EXPECT_EQ(RegColumn(kReg, "idp_id"), "idp-gone");
  }
  auto run = Run(*r);
  ASSERT_OK(run.error);
  EXPECT_EQ(Result<GlobalIDPResult>(run).healed, 1);
  const std::string idp = IdpNamed(Name(kDC1));
  EXPECT_EQ(RegColumn(kReg, "idp_id"), idp);
  EXPECT_THAT(Rules(idp), Contains(Rule(kBusy, "grp-b", webcpx::kAdminRolePattern)));
}

// The login URL is sent before the new id is stored: a push that fails leaves the registration
// to be healed again, and the next run sends it. An issuer ZVMS does not name creates nothing.
TEST_F(GlobalIDPTest, AFailedLoginURLPushIsSentAgainByTheNextRun) {
  Provision();
  AddZvRegistration({.uuid = kReg, .datacenter_url = kDC1, .idp_id = "idp-gone"});
  auto r = Make();
  fail_push_ = true;
  auto run = Run(*r);
  ASSERT_OK(run.error);
  ASSERT_EQ(Result<GlobalIDPResult>(run).failures.size(), 1u);
  EXPECT_THAT(Result<GlobalIDPResult>(run).failures[0].error,
              ::testing::StartsWith("push formatted sso url: "));
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_EQ(RegColumn(kReg, "idp_id"), "idp-gone");
  ZvmsCalls();

  fail_push_ = false;
  auto again = Run(*r);
  ASSERT_OK(again.error);
  EXPECT_EQ(Result<GlobalIDPResult>(again).healed, 1);
  const std::string idp = IdpNamed(Name(kDC1));
  EXPECT_EQ(RegColumn(kReg, "idp_id"), idp);
  EXPECT_THAT(ZvmsCalls(), Contains(::testing::HasSubstr("/login/zv/" + idp)));
  EXPECT_EQ(env().cluster.panel().resources().IDPs(env().domain_id).size(), 3u);
}

}  // namespace
}  // namespace reconcile
