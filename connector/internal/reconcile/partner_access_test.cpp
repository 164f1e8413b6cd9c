#include "connector/internal/reconcile/partner_access.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "connector/internal/reconcile/accounts_fake_test.h"
#include "connector/internal/reconcile/partner_chains.h"
#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/syncx/thread.h"
#include "testing/cloudfake/account_server.h"

namespace reconcile {
namespace {

using namespace testing;  // NOLINT: the fixture's seeds
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The cloud's tenant tree of the tests: two registration owners, partners and customers.
constexpr char kOwnerA[] = "a0000000-0000-4000-8000-000000000001";
constexpr char kOwnerB[] = "b0000000-0000-4000-8000-000000000001";
constexpr char kP1[] = "c1000000-0000-4000-8000-000000000001";
constexpr char kP2[] = "c2000000-0000-4000-8000-000000000002";
constexpr char kOld[] = "d0000000-0000-4000-8000-00000000000d";
constexpr char kRegB[] = "8b1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
constexpr char kOwnIDP[] = "idp-b";

class PartnerAccessTest : public RetrofitTest {
 protected:
  void SetUp() override {
    RetrofitTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env().cluster.panel().resources().AddIDP(
        env().domain_id,
        {{"id", kOwnIDP}, {"name", kOwnIDP}, {"mapping", nlohmann::json::array()}});
    PutTenant(kOwnerA, "partner", "");
    PutTenant(kOwnerB, "partner", "");
  }

  AccountServerFactory Accounts() { return FakeAccounts(server_.Url()); }
  std::shared_ptr<const Reconciler> Pass() { return NewPartnerAccess(deps(), Accounts()); }

  // A tenant of the cloud's tree; an empty parent is the root.
  void PutTenant(const std::string& id, const std::string& kind, const std::string& parent,
                 const std::string& pricing = "production") {
    nlohmann::json t = {{"id", id}, {"kind", kind}, {"pricing_mode", pricing}};
    t["parent_id"] = parent.empty() ? "00000000-0000-0000-0000-000000000000" : parent;
    accounts_.PutTenant(id, t.dump());
  }

  // A registration whose own partner is `owner`, with the given identity providers.
  int64_t AddOwned(const std::string& uuid, const std::string& owner, const std::string& idp,
                   const std::string& dc_idp) {
    const int64_t id = AddRegistration(uuid, idp, dc_idp);
    // A datacenter of its own: the next registration may use the fixture's address.
    EXPECT_OK(db().Exec("UPDATE registrations SET partner_id = '" + owner +
                        "', datacenter_url = 'https://" + uuid +
                        ".example' WHERE id = " + std::to_string(id)));
    return id;
  }

  // A customer row with a project on the cluster and the partners it held access for.
  void AddCustomer(int64_t reg, const std::string& uuid, const std::string& status,
                   const std::vector<std::string>& grants = {}) {
    const std::string project = "c" + uuid.substr(0, 6);
    AddProject(project);
    AddTenant(
        reg,
        {.uuid = uuid, .status = status, .project_id = "p-" + project, .project_name = project});
    if (!grants.empty()) {
      ASSERT_OK(db().Exec("UPDATE tenants SET access_grant_uuids = '" +
                          nlohmann::json(grants).dump() + "' WHERE uuid = '" + uuid + "'"));
    }
  }

  std::vector<std::string> Grants(const std::string& uuid) {
    const std::string v =
        Value("SELECT access_grant_uuids FROM tenants WHERE uuid = '" + uuid + "'");
    if (v.empty()) return {};
    return nlohmann::json::parse(v).get<std::vector<std::string>>();
  }

  // A partner's two groups as an earlier run left them: on the project, in the map, and with
  // their rules on the providers.
  database::PartnerGroupEntry AddPartnerAccess(const std::string& partner,
                                               const std::string& project,
                                               const std::vector<std::string>& idps) {
    database::PartnerGroupEntry entry;
    for (const auto& [suffix, role] : {std::pair{"", "project_admin"}, {"-ro", "project_reader"}}) {
      const std::string g = env().cluster.identity().Add(
          "groups", {{"name", "grp-partner-" + partner + suffix}, {"domain_id", env().domain_id}});
      env().cluster.identity().Assign(
          {"projects", project, "groups", g, env().RoleID(role), false});
      (std::string(suffix).empty() ? entry.admin_group_id : entry.reader_group_id) = g;
    }
    auto cfg = Database().ZarnVeltConfigStore().Get(ctx(), *pool());
    EXPECT_OK(cfg);
    if (!cfg.ok()) return entry;
    cfg->partner_group_ids.groups[partner] = entry;
    EXPECT_OK(Database().ZarnVeltConfigStore().UpdatePartnerGroupIDs(ctx(), *pool(),
                                                                     cfg->partner_group_ids));
    for (const std::string& idp : idps) {
      EXPECT_OK(webcpx::AddTenantRulesToIDP(
          cctx(), env().panel, env().domain_id, idp, partner,
          {{"grp-partner-" + partner, webcpx::kAdminRolePattern},
           {"grp-partner-" + partner + "-ro", webcpx::kReaderRolePattern}}));
    }
    return entry;
  }

  // The roles (by name) that the group named `group` holds on the project.
  std::set<std::string> RolesOn(const std::string& project, const std::string& group) {
    std::set<std::string> out;
    std::string id;
    clusterfake::Inventory inv = env().Snapshot();
    for (const auto& [key, obj] : inv.items["keystone/groups"]) {
      if (obj.value("name", "") == group) id = obj.value("id", "");
    }
    if (id.empty()) return out;
    for (const auto& a : env().cluster.identity().Assignments()) {
      if (a.target_id != project || a.actor_id != id) continue;
      for (const char* role : {"project_admin", "project_reader", "image_upload"}) {
        if (a.role_id == env().RoleID(role)) out.insert(role);
      }
    }
    return out;
  }

  static std::string AdminRule(const std::string& p) {
    return p + " grp-partner-" + p + " " + webcpx::kAdminRolePattern;
  }
  static std::string ReaderRule(const std::string& p) {
    return p + " grp-partner-" + p + "-ro " + webcpx::kReaderRolePattern;
  }

  void ExpectCustomerKept(bool busy, const std::string& left) {
    Provision();
    const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, "");
    PutTenant(kP1, "partner", kOwnerA);
    if (busy) PutTenant(kBusy, "customer", kP1);  // else the account server does not know it
    AddCustomer(a, kBusy, "provisioned", {kP1});
    AddPartnerAccess(kP1, "p-c666666", {kGlobalIDP});
    const std::optional<provisioning::TenantLocks::Guard> task =
        busy ? TryLockTenant(*uuidx::UUID::Parse(kBusy))
             : std::optional<provisioning::TenantLocks::Guard>();

    auto run = Run(*Pass());
    ASSERT_OK(run.error);
    const auto& res = Result<PartnerAccessResult>(run);
    std::vector<std::string> entries;
    for (const auto& s : res.skipped) entries.push_back(s.registration_uuid + " " + s.reason);
    for (const auto& f : res.failures) entries.push_back(f.registration_uuid + " " + f.error);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0], ::testing::StartsWith(left));
    EXPECT_TRUE(ResultIsIncomplete(run.step.result));
    EXPECT_EQ(res.processed, 0);
    EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kP1)), 1);
    EXPECT_EQ(RolesOn("p-c666666", "grp-partner-" + std::string(kP1)),
              std::set<std::string>{"project_admin"});
    EXPECT_THAT(Rules(kGlobalIDP), UnorderedElementsAre(AdminRule(kP1), ReaderRule(kP1)));
    EXPECT_EQ(Grants(kBusy), std::vector<std::string>{kP1});
  }

  // Many customers of registration A right below partner P1, each holding a grant for the
  // departed partner kOld, whose groups (on a project of no customer) and rules on the global
  // provider an earlier run left: what a pass may only tear down once every chain was read.
  std::vector<std::string> AddCustomersBelowP1(int n) {
    Provision();
    const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, "");
    PutTenant(kP1, "partner", kOwnerA);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(fmt::format("{:02d}000000-0000-4000-8000-{:012d}", 10 + i, i));
      PutTenant(ids.back(), "customer", kP1);
      AddCustomer(a, ids.back(), "provisioned", {kOld});
    }
    AddProject("old");
    AddPartnerAccess(kOld, "p-old", {kGlobalIDP});
    return ids;
  }

  // The account server answers 500 for the tenant `id`.
  void FailAccountRead(const std::string& id) {
    server_.Intercept([id](server::Handler next) -> server::Handler {
      return [id, next = std::move(next)](server::Request& req) {
        if (std::string_view(req.path).ends_with("/" + id)) {
          return server::Response::Text(500, "account server down");
        }
        return next(req);
      };
    });
  }

  // The departed partner kOld and everything of it stays, and no customer in `left` changed.
  void ExpectNothingTornDown(const std::vector<std::string>& left) {
    EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kOld)), 1);
    EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kOld) + "-ro"), 1);
    EXPECT_EQ(RolesOn("p-old", "grp-partner-" + std::string(kOld)),
              std::set<std::string>{"project_admin"});
    EXPECT_THAT(Rules(kGlobalIDP), Contains(AdminRule(kOld)));
    EXPECT_THAT(Rules(kGlobalIDP), Contains(ReaderRule(kOld)));
    for (const std::string& id : left) EXPECT_EQ(Grants(id), std::vector<std::string>{kOld}) << id;
  }

  httpfake::Server server_;
  cloudfake::AccountServer accounts_{server_};
};

// Registration A (providers global and dc) has a customer right below its partner; B (global,
// shared with A, and its own) has a customer two partners down. A runs first and finds no
// partner, yet the partners B finds keep their rules on the shared provider.
TEST_F(PartnerAccessTest, PartnersFoundByOneRegistrationKeepTheirRulesOnAProviderAnotherShares) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, kDCIDP);
  const int64_t b = AddOwned(kRegB, kOwnerB, kGlobalIDP, kOwnIDP);
  PutTenant(kNone, "customer", kOwnerA);
  PutTenant(kP1, "partner", kOwnerB);
  PutTenant(kP2, "partner", kP1);
  PutTenant(kComplete, "customer", kP2, "trial");
  AddCustomer(a, kNone, "provisioned");
  AddCustomer(b, kComplete, "provisioned");
  // An earlier run gave P1 its rules on the shared provider only.
  AddPartnerAccess(kP1, "p-c333333", {kGlobalIDP});

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  EXPECT_THAT(res.failures, IsEmpty());
  EXPECT_EQ(res.processed, 2);
  EXPECT_EQ(res.granted, 2);
  EXPECT_EQ(res.revoked, 0);
  EXPECT_FALSE(ResultIsIncomplete(run.step.result));

  for (const char* p : {kP1, kP2}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(p)), 1);
    // A trial customer: the admin group holds no image_upload.
    EXPECT_EQ(RolesOn("p-c333333", "grp-partner-" + std::string(p)),
              std::set<std::string>{"project_admin"});
    EXPECT_EQ(RolesOn("p-c333333", "grp-partner-" + std::string(p) + "-ro"),
              std::set<std::string>{"project_reader"});
    EXPECT_EQ(RolesOn("p-c111111", "grp-partner-" + std::string(p)), std::set<std::string>{});
    for (const char* idp : {kGlobalIDP, kOwnIDP}) {
      EXPECT_THAT(Rules(idp), Contains(AdminRule(p))) << idp;
      EXPECT_THAT(Rules(idp), Contains(ReaderRule(p))) << idp;
    }
  }
  EXPECT_THAT(Rules(kDCIDP), IsEmpty());
  EXPECT_EQ(Grants(kComplete), (std::vector<std::string>{kP2, kP1}));
  EXPECT_THAT(Grants(kNone), IsEmpty());
  auto cfg = Database().ZarnVeltConfigStore().Get(ctx(), *pool());
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->partner_group_ids.groups.size(), 2u);

  // A second pass finds everything in place and writes nothing on the cluster or the panel.
  MutatingCalls();
  auto again = Run(*Pass());
  ASSERT_OK(again.error);
  EXPECT_THAT(Result<PartnerAccessResult>(again).failures, IsEmpty());
  EXPECT_EQ(Result<PartnerAccessResult>(again).granted, 2);
  EXPECT_THAT(MutatingCalls(), IsEmpty());
  EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kP1)), 1);
  EXPECT_EQ(Rules(kGlobalIDP).size(), 4u);
}

// A production customer's partners get image_upload; the customer's pricing record decides,
// and a record without one leaves the role as it was.
TEST_F(PartnerAccessTest, ImageUploadFollowsAnExplicitPricingModeOnly) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, "");
  PutTenant(kP1, "partner", kOwnerA);
  struct Case {
    const char* uuid;
    const char* pricing;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {kNone, "production", {"project_admin", "image_upload"}},
      {kComplete, "trial", {"project_admin"}},
      {kAdminOnly, "", {"project_admin", "image_upload"}},  // held before, left alone
  };
  for (const Case& c : cases) {
    PutTenant(c.uuid, "customer", kP1, c.pricing);
    AddCustomer(a, c.uuid, "provisioned");
  }
  const std::string admin = AddPartnerAccess(kP1, "p-c222222", {}).admin_group_id;
  env().cluster.identity().Assign(
      {"projects", "p-c222222", "groups", admin, env().RoleID("image_upload"), false});

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  EXPECT_THAT(Result<PartnerAccessResult>(run).failures, IsEmpty());
  for (const Case& c : cases) {
    const std::string project = "p-c" + std::string(c.uuid).substr(0, 6);
    EXPECT_EQ(RolesOn(project, "grp-partner-" + std::string(kP1)), c.want) << c.uuid;
  }
}

// Disabled and soft-deleted customers keep their partners' groups and rules: the partners are
// in no live chain, yet neither granted nor torn down.
TEST_F(PartnerAccessTest, PartnersOfDisabledAndSoftDeletedCustomersAreKept) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, kDCIDP);
  PutTenant(kP1, "partner", kOwnerA);
  PutTenant(kP2, "partner", kOwnerA);
  PutTenant(kDisabled, "customer", kP1);
  PutTenant(kAdminOnly, "customer", kP2);
  AddCustomer(a, kDisabled, "disabled", {kP1});
  AddCustomer(a, kAdminOnly, "soft_deleted", {kP2});
  const std::pair<const char*, const char*> kept[] = {{kP1, "p-c555555"}, {kP2, "p-c222222"}};
  for (const auto& [partner, project] : kept) {
    AddPartnerAccess(partner, project, {kGlobalIDP, kDCIDP});
  }

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  EXPECT_THAT(res.failures, IsEmpty());
  EXPECT_EQ(res.processed, 0);
  EXPECT_EQ(res.revoked, 0);
  for (const auto& [partner, project] : kept) {
    SCOPED_TRACE(partner);
    const std::string group = "grp-partner-" + std::string(partner);
    EXPECT_EQ(GroupsNamed(group), 1);
    EXPECT_EQ(GroupsNamed(group + "-ro"), 1);
    EXPECT_EQ(RolesOn(project, group), std::set<std::string>{"project_admin"});
    for (const char* idp : {kGlobalIDP, kDCIDP}) {
      EXPECT_THAT(Rules(idp), Contains(AdminRule(partner))) << idp;
      EXPECT_THAT(Rules(idp), Contains(ReaderRule(partner))) << idp;
    }
  }
  EXPECT_EQ(Grants(kDisabled), std::vector<std::string>{kP1});
  EXPECT_EQ(Grants(kAdminOnly), std::vector<std::string>{kP2});
}

// A partner that left the customer's chain loses its roles on the project; found by no tenant
// any more, its groups and its partner rules go. What only looks like a partner's (a rule of
// the same id for another group, a group "grp-partner-<not a uuid>") stays.
TEST_F(PartnerAccessTest, ADepartedPartnersGroupsAndRulesAreGone) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, kDCIDP);
  PutTenant(kP1, "partner", kOwnerA);
  PutTenant(kNone, "customer", kP1);
  AddCustomer(a, kNone, "provisioned", {kOld});
  AddPartnerAccess(kOld, "p-c111111", {kGlobalIDP, kDCIDP});
  const std::string own_rule = std::string(kOld) + " grp-old-tenant " + webcpx::kAdminRolePattern;
  ASSERT_OK(webcpx::AddTenantRulesToIDP(cctx(), env().panel, env().domain_id, kGlobalIDP, kOld,
                                        {{"grp-old-tenant", webcpx::kAdminRolePattern}}));
  env().cluster.identity().Add("groups",
                               {{"name", "grp-partner-acme"}, {"domain_id", env().domain_id}});
  ASSERT_OK(webcpx::AddTenantRulesToIDP(cctx(), env().panel, env().domain_id, kDCIDP, "acme",
                                        {{"grp-partner-acme", webcpx::kAdminRolePattern}}));

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  EXPECT_THAT(res.failures, IsEmpty());
  EXPECT_EQ(res.granted, 1);
  EXPECT_EQ(res.revoked, 3);  // unassigned from the project, removed from two providers
  EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kOld)), 0);
  EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kOld) + "-ro"), 0);
  EXPECT_EQ(GroupsNamed("grp-partner-acme"), 1);
  EXPECT_EQ(RolesOn("p-c111111", "grp-partner-" + std::string(kP1)),
            (std::set<std::string>{"project_admin", "image_upload"}));
  EXPECT_THAT(Rules(kGlobalIDP), UnorderedElementsAre(own_rule, AdminRule(kP1), ReaderRule(kP1)));
  EXPECT_THAT(Rules(kDCIDP), UnorderedElementsAre(
                                 "acme grp-partner-acme " + std::string(webcpx::kAdminRolePattern),
                                 AdminRule(kP1), ReaderRule(kP1)));
  EXPECT_EQ(Grants(kNone), std::vector<std::string>{kP1});
}

// P1 left kNone's chain but still stands above kComplete. The map names groups that are gone
// (P1's groups were made again and the map's write was lost): the roles on kNone's project are
// revoked from P1's groups as they are named, never counted as revoked from the gone ones, and
// the map learns the real ids.
TEST_F(PartnerAccessTest, ADepartedPartnerLosesItsRolesWhenTheMapNamesGroupsThatAreGone) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, "", "");
  PutTenant(kP1, "partner", kOwnerA);
  PutTenant(kComplete, "customer", kP1);
  PutTenant(kNone, "customer", kOwnerA);
  AddCustomer(a, kComplete, "provisioned", {kP1});
  AddCustomer(a, kNone, "provisioned", {kP1});
  // kNone comes first in the listing (newest first): nothing in the pass has healed the map yet.
  ASSERT_OK(db().Exec("UPDATE tenants SET created_at = now() + interval '1 hour' WHERE uuid = '" +
                      std::string(kNone) + "'"));
  const database::PartnerGroupEntry real = AddPartnerAccess(kP1, "p-c333333", {});
  for (const auto& [group, role] : {std::pair{real.admin_group_id, "project_admin"},
                                    {real.admin_group_id, "image_upload"},
                                    {real.reader_group_id, "project_reader"}}) {
    env().cluster.identity().Assign(
        {"projects", "p-c111111", "groups", group, env().RoleID(role), false});
  }
  auto cfg = Database().ZarnVeltConfigStore().Get(ctx(), *pool());
  ASSERT_OK(cfg);
  cfg->partner_group_ids.groups[kP1] = {"gone-admin-group", "gone-reader-group"};
  ASSERT_OK(Database().ZarnVeltConfigStore().UpdatePartnerGroupIDs(ctx(), *pool(),
                                                                   cfg->partner_group_ids));

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  EXPECT_THAT(res.failures, IsEmpty());
  EXPECT_EQ(res.revoked, 1);
  EXPECT_EQ(RolesOn("p-c111111", "grp-partner-" + std::string(kP1)), std::set<std::string>{});
  EXPECT_EQ(RolesOn("p-c111111", "grp-partner-" + std::string(kP1) + "-ro"),
            std::set<std::string>{});
  EXPECT_EQ(RolesOn("p-c333333", "grp-partner-" + std::string(kP1)),
            (std::set<std::string>{"project_admin", "image_upload"}));
  EXPECT_EQ(RolesOn("p-c333333", "grp-partner-" + std::string(kP1) + "-ro"),
            std::set<std::string>{"project_reader"});
  EXPECT_THAT(Grants(kNone), IsEmpty());
  EXPECT_EQ(Grants(kComplete), std::vector<std::string>{kP1});
  auto after = Database().ZarnVeltConfigStore().Get(ctx(), *pool());
  ASSERT_OK(after);
  EXPECT_EQ(after->partner_group_ids.groups[kP1].admin_group_id, real.admin_group_id);
  EXPECT_EQ(after->partner_group_ids.groups[kP1].reader_group_id, real.reader_group_id);
}

// The pass's context ends (the boot run's deadline, a stop) right after it made a partner's
// groups and gave them their roles: their ids still reach the map, written under the cleanup
// context the pass's context carries, so that no later pass has to take the groups for someone
// else's.
TEST_F(PartnerAccessTest, GroupsMadeBeforeThePassEndedAreKeptInTheMap) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, "", "");
  PutTenant(kP1, "partner", kOwnerA);
  PutTenant(kNone, "customer", kP1);
  AddCustomer(a, kNone, "provisioned");
  cleanupctx::Result cleanup = cleanupctx::New(cctx(), std::chrono::seconds(30));
  core::WithCancelResult pass = core::WithCancel(cleanup.ctx);
  // It ends as the partner's admin group is given image_upload, its last step.
  const std::string upload = "/roles/" + env().RoleID("image_upload");
  env().cluster.keystone().server().Intercept([&](server::Handler next) -> server::Handler {
    return [&, next = std::move(next)](server::Request& req) {
      if (req.method == "PUT" && req.path.ends_with(upload)) pass.cancel();
      return next(req);
    };
  });

  StepRun run = RunOne(pass.ctx, *Pass());
  const auto* res = ResultAs<PartnerAccessResult>(run.step.result);
  ASSERT_NE(res, nullptr);
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  auto cfg = Database().ZarnVeltConfigStore().Get(ctx(), *pool());
  ASSERT_OK(cfg);
  const database::PartnerGroupEntry entry = cfg->partner_group_ids.groups[kP1];
  EXPECT_FALSE(entry.admin_group_id.empty());
  EXPECT_FALSE(entry.reader_group_id.empty());
  clusterfake::Inventory inv = env().Snapshot();
  std::map<std::string, std::string> named;
  for (const auto& [key, obj] : inv.items["keystone/groups"]) {
    named[obj.value("name", "")] = obj.value("id", "");
  }
  EXPECT_EQ(entry.admin_group_id, named["grp-partner-" + std::string(kP1)]);
  EXPECT_EQ(entry.reader_group_id, named["grp-partner-" + std::string(kP1) + "-ro"]);
  cleanup.cancel();
}

// A departed partner whose groups are not in the map and cannot be looked up: a failure of the
// tenant, whose stored grants stay for the next pass; never read as "no groups".
TEST_F(PartnerAccessTest, AFailedGroupLookupLeavesTheGrantsAsTheyWere) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, "", "");
  PutTenant(kNone, "customer", kOwnerA);
  AddCustomer(a, kNone, "provisioned", {kOld});
  env().cluster.keystone().server().Intercept([](server::Handler next) -> server::Handler {
    return [next = std::move(next)](server::Request& req) {
      if (req.method == "GET" && req.path == "/v3/groups" &&
          req.query.find("grp-partner-") != std::string::npos) {
        return server::Response::Text(500, "lookup down");
      }
      return next(req);
    };
  });

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  std::vector<std::string> failures;
  for (const auto& f : res.failures) failures.push_back(f.registration_uuid + " " + f.error);
  EXPECT_THAT(failures, Contains(::testing::StartsWith(std::string(kNone) +
                                                       " unassign departed partner " + kOld)));
  EXPECT_EQ(res.revoked, 0);
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_EQ(Grants(kNone), std::vector<std::string>{kOld});
}

// A customer held by a task, or one whose chain cannot be read: its partner's groups and rules
// stay, and the pass reports work left in one entry that starts with `left`.
TEST_F(PartnerAccessTest, ABusyCustomerKeepsItsPartners) {
  ExpectCustomerKept(/*busy=*/true, std::string(kBusy) + " tenant busy");
}

TEST_F(PartnerAccessTest, AnUnreadableChainKeepsThePartnersOfTheRegistration) {
  ExpectCustomerKept(/*busy=*/false,
                     std::string(kBusy) + " resolve partner chain: get tenant " + kBusy + ": ");
}

// Every tenant of the tree is read once per pass: two customers under a chain of three
// partners cost five reads, where two reads per level would cost fourteen (and two more for
// the pricing modes). A chain that never meets the owner is empty; one deeper than 32 fails.
TEST_F(PartnerAccessTest, ReadsEachTenantOncePerPass) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, "", "");
  PutTenant(kP1, "partner", kOwnerA);
  PutTenant(kP2, "partner", kP1);
  PutTenant(kOld, "partner", kP2);
  PutTenant(kNone, "customer", kOld);
  PutTenant(kComplete, "customer", kOld);
  AddCustomer(a, kNone, "provisioned");
  AddCustomer(a, kComplete, "provisioned");
  server_.ClearRequests();

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  EXPECT_THAT(Result<PartnerAccessResult>(run).failures, IsEmpty());
  EXPECT_EQ(server_.Requests().size(), 5u);
  EXPECT_EQ(Grants(kNone), (std::vector<std::string>{kOld, kP2, kP1}));
  EXPECT_EQ(Grants(kComplete), (std::vector<std::string>{kOld, kP2, kP1}));
}

TEST_F(PartnerAccessTest, ChainsThatMissTheOwnerOrGoTooDeep) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, "", "");
  // kNone hangs under another root: no partner of this registration stands above it.
  PutTenant(kP1, "partner", "");
  PutTenant(kNone, "customer", kP1);
  AddCustomer(a, kNone, "provisioned");
  // kComplete has 33 partners above it before the owner.
  std::string parent = kOwnerA;
  for (int i = 0; i < 33; ++i) {
    const std::string id = fmt::format("e0000000-0000-4000-8000-{:012d}", i);
    PutTenant(id, "partner", parent);
    parent = id;
  }
  PutTenant(kComplete, "customer", parent);
  AddCustomer(a, kComplete, "provisioned");

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  EXPECT_EQ(res.processed, 1);
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0].registration_uuid, kComplete);
  EXPECT_EQ(res.failures[0].error, std::string("resolve partner chain: ownership chain for ") +
                                       kComplete + " exceeded max depth 32 without reaching owner");
  EXPECT_THAT(Grants(kNone), IsEmpty());
  EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kP1)), 0);
}

// Chains are read several at a time; a read that fails is the failure of the customers that
// needed it, as when they were read one by one: those keep their grants, the others are
// granted, and the registration tears nothing down.
TEST_F(PartnerAccessTest, AFailedReadAmongParallelOnesFailsItsCustomersOnly) {
  const std::vector<std::string> ids = AddCustomersBelowP1(12);
  FailAccountRead(ids[5]);

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0].registration_uuid, ids[5]);
  EXPECT_THAT(res.failures[0].error,
              ::testing::StartsWith("resolve partner chain: get tenant " + ids[5] + ": "));
  EXPECT_EQ(res.processed, 11);
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  ExpectNothingTornDown({ids[5]});
  for (const std::string& id : ids) {
    if (id != ids[5]) {
      EXPECT_EQ(Grants(id), std::vector<std::string>{kP1}) << id;
    }
  }
  EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kP1)), 1);
}

// The partner above every customer cannot be read: each customer fails on it (a failed read is
// not kept, each asks again), none is granted, and nothing is torn down.
TEST_F(PartnerAccessTest, AFailedReadOfASharedPartnerFailsEveryCustomer) {
  const std::vector<std::string> ids = AddCustomersBelowP1(12);
  FailAccountRead(kP1);

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  std::set<std::string> failed;
  for (const auto& f : res.failures) {
    EXPECT_THAT(f.error, ::testing::StartsWith(std::string("resolve partner chain: get parent "
                                                           "tenant ") +
                                               kP1 + ": "));
    failed.insert(f.registration_uuid);
  }
  EXPECT_EQ(res.failures.size(), ids.size());
  EXPECT_EQ(failed, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(res.processed, 0);
  ExpectNothingTornDown(ids);
  EXPECT_EQ(GroupsNamed("grp-partner-" + std::string(kP1)), 0);
}

// A reader that cannot be started (the process at its thread limit) fails the registration's
// part of the pass before anything is decided: no customer is granted, nothing is torn down.
TEST_F(PartnerAccessTest, AReaderThatCannotStartLeavesTheRegistrationAsItWas) {
  const std::vector<std::string> ids = AddCustomersBelowP1(3);
  StepRun run;
  {
    syncx::ThreadLimit limit(syncx::RunningThreads());
    run = Run(*Pass());
  }
  ASSERT_OK(run.error);
  const auto& res = Result<PartnerAccessResult>(run);
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0].registration_uuid, kReg);
  EXPECT_THAT(res.failures[0].error, ::testing::StartsWith("read partner chains: "));
  EXPECT_THAT(res.failures[0].error, ::testing::HasSubstr("failed to start thread"));
  EXPECT_EQ(res.processed, 0);
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  ExpectNothingTornDown(ids);
}

// A pass whose context ends while it reads starts no read after that: what was in flight ends,
// the customers not read yet fail, and none of them changes.
TEST_F(PartnerAccessTest, CancellationStopsTheReads) {
  const std::vector<std::string> ids = AddCustomersBelowP1(20);
  core::WithCancelResult pass = core::WithCancel(cctx());
  constexpr int kCancelAt = 3;
  std::atomic<int> reads{0};
  server_.Intercept([&](server::Handler next) -> server::Handler {
    return [&, next = std::move(next)](server::Request& req) {
      if (++reads == kCancelAt) pass.cancel();
      return next(req);
    };
  });

  StepRun run = RunOne(pass.ctx, *Pass());
  // Those in flight when it ended, at most one a reader, besides the one that ended it.
  EXPECT_LE(reads.load(), kCancelAt + static_cast<int>(kPartnerChainReaders));
  const auto* res = ResultAs<PartnerAccessResult>(run.step.result);
  ASSERT_NE(res, nullptr);
  EXPECT_FALSE(res->failures.empty());
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  ExpectNothingTornDown(ids);
}

// A healed pass reads each identity provider once, however many registrations share it and
// however many partners it names, and writes none.
TEST_F(PartnerAccessTest, AHealedPassReadsEachProviderOnce) {
  Provision();
  const int64_t a = AddOwned(kReg, kOwnerA, kGlobalIDP, kDCIDP);
  const int64_t b = AddOwned(kRegB, kOwnerB, kGlobalIDP, kOwnIDP);
  PutTenant(kP1, "partner", kOwnerA);
  PutTenant(kP2, "partner", kOwnerB);
  PutTenant(kOld, "partner", kP2);
  PutTenant(kNone, "customer", kP1);
  PutTenant(kComplete, "customer", kOld);
  AddCustomer(a, kNone, "provisioned");
  AddCustomer(b, kComplete, "provisioned");
  auto healed = Run(*Pass());
  ASSERT_OK(healed.error);
  ASSERT_THAT(Result<PartnerAccessResult>(healed).failures, IsEmpty());
  ASSERT_THAT(Rules(kGlobalIDP), ::testing::SizeIs(6));  // three partners, two rules each
  MutatingCalls();

  auto run = Run(*Pass());
  ASSERT_OK(run.error);
  EXPECT_THAT(Result<PartnerAccessResult>(run).failures, IsEmpty());
  EXPECT_EQ(Result<PartnerAccessResult>(run).granted, 3);
  std::map<std::string, int> reads;
  for (const auto& r : env().cluster.panel().server().Requests()) {
    for (const char* idp : {kGlobalIDP, kDCIDP, kOwnIDP}) {
      if (r.method == "GET" && std::string_view(r.path).ends_with("/" + std::string(idp))) {
        ++reads[idp];
      }
    }
  }
  EXPECT_EQ(reads, (std::map<std::string, int>{{kGlobalIDP, 1}, {kDCIDP, 1}, {kOwnIDP, 1}}));
  EXPECT_THAT(MutatingCalls(), IsEmpty());
}

TEST_F(PartnerAccessTest, WithoutAConfigurationRowNothingIsTouched) {
  auto run = Run(*Pass());
  EXPECT_THAT(run.error, tmtest::ErrorIs(kDomainNotProvisioned));
  EXPECT_EQ(run.step.result, nullptr);
  EXPECT_THAT(MutatingCalls(), IsEmpty());
}

}  // namespace
}  // namespace reconcile
