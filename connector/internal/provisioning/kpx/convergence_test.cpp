// A tenant's set-up stopped at every one of its changes: rolled back it leaves the cluster as
// it was; run again it ends with exactly one of each resource.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "connector/internal/provisioning/kpx/bulk_delete.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/internet.h"
#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/quota_removal.h"
#include "connector/internal/provisioning/kpx/quotas.h"
#include "connector/internal/provisioning/kpx/security_group.h"
#include "connector/internal/provisioning/kpx/va_user.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/rollback/rollback.h"
#include "testing/clusterfake/foreign_use.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace kpx {
namespace {

using clusterfake::Diff;
using clusterfake::Inventory;
using clusterfake::StepFaults;
using ::testing::IsEmpty;

const uuidx::UUID kConvergenceTenant = *uuidx::UUID::Parse("0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b");

struct Cluster {
  clusterfake::HubEnv env;
  std::string idp_id;
  std::string fast_type;

  // Another project's port and router interface on the network the tenant is attached to:
  // neither a rollback nor a second run may touch them.
  clusterfake::ForeignUse foreign;

  Cluster() {
    auto& neutron = env.cluster.neutron();
    const std::string pub = neutron.Add(
        "networks", {{"name", "public"}, {"project_id", "p-admin"}, {"router:external", true}});
    foreign = clusterfake::SeedForeignUse(neutron, pub, "p-admin", "203.0.113.0/24");
    fast_type = env.cluster.cinder().AddVolumeType({{"name", "fast"}});
    idp_id = env.cluster.panel().resources().AddIDP(
        env.domain_id, {{"name", "idp"}, {"mapping", nlohmann::json::array()}});
  }
};

// Fails the test when the registration itself fails: a scope is always there.
void MustRegister(const core::Context& ctx, rollback::Action undo) {
  ASSERT_OK(rollback::Register(ctx, std::move(undo)));
}

// The tenant set-up as provisioning runs it: every step that made something registers its
// undo right away.
core::Error SetUpTenant(const core::Context& ctx, Cluster& c) {
  const openstack::Hub& hub = *c.env.hub;
  const std::string domain = c.env.domain_id;
  auto project = CreateProject(ctx, hub, {domain, {kConvergenceTenant, "Customer"}, "", ""});
  if (!project.ok()) return project.error();
  const std::string id = project->id;
  const std::string name = project->name;
  // Block storage is reached in the project's scope, as provisioning reaches it.
  const std::shared_ptr<openstack::Hub> in_project = c.env.ProjectHub(id);
  if (project->created) {
    MustRegister(ctx, [&hub, in_project, id](const core::Context& ctx) {
      (void)DeleteProjectNetworkAccess(ctx, hub, id);
      if (DeleteProjectQuotas(ctx, *in_project, id).ok()) (void)DeleteProject(ctx, hub, id);
    });
  }
  if (core::Error err = ConfigureSecurityGroup(ctx, hub, id)) return err;
  auto qos = EnsureQoSPolicy(ctx, hub, id);
  if (!qos.ok()) return qos.error();
  if (qos->created) {
    MustRegister(ctx,
                 [&hub, id](const core::Context& ctx) { (void)DeleteQoSPolicy(ctx, hub, id); });
  }
  if (core::Error err = AttachInternetNetwork(ctx, hub, id, {{"public"}})) return err;
  using Create =
      core::Result<GroupResult> (*)(const core::Context&, const openstack::Hub&, const std::string&,
                                    const std::string&, const std::string&);
  using Delete =
      core::Error (*)(const core::Context&, const openstack::Hub&, const GroupDeleteArgs&);
  const std::pair<Create, Delete> groups[] = {
      {CreateGroup, DeleteGroup},
      {CreateReaderGroup, DeleteReaderGroup},
      {CreateSupportOperatorGroup, DeleteSupportOperatorGroup}};
  for (const auto& [create, del] : groups) {
    auto g = create(ctx, hub, domain, id, name);
    if (!g.ok()) return g.error();
    if (g->created) {
      MustRegister(ctx, [&hub, del = del, args = GroupDeleteArgs{domain, id, name}](
                            const core::Context& ctx) { (void)del(ctx, hub, args); });
    }
  }
  if (core::Error err = UpdateComputeQuotas(ctx, hub, id, 8, 16384)) return err;
  if (core::Error err = UpdateNetworkQuotas(ctx, hub, id, 2, 1)) return err;
  if (core::Error err = ConfigureStorageQuotas(ctx, *in_project, id, c.fast_type, 100)) return err;
  const std::string tenant = kConvergenceTenant.String();
  MustRegister(ctx, [&c, tenant](const core::Context& ctx) {
    (void)webcpx::RemoveTenantFromIDP(ctx, c.env.panel, c.env.domain_id, c.idp_id, tenant);
  });
  if (core::Error err = webcpx::AddTenantRulesToIDP(
          ctx, c.env.panel, domain, c.idp_id, tenant,
          {{"grp-" + name, "partner_admin|company_admin|protection_admin"},
           {"grp-" + name + "-ro", "readonly_admin|protection_ro_admin"},
           {"grp-" + name + "-so", "dr_support_operator"}})) {
    return err;
  }
  auto user = CreateVAUser(ctx, hub, domain, id, name);
  if (!user.ok()) return user.error();
  MustRegister(
      ctx, [&hub, uid = user->id](const core::Context& ctx) { (void)DeleteVAUser(ctx, hub, uid); });
  return {};
}

// The set-up in a rollback scope; `undo` says whether a failure is rolled back.
core::Error RunSetUp(Cluster& c, bool undo) {
  auto run = rollback::Scope(
      std::chrono::seconds(30), [&](const core::Context& ctx) { return SetUpTenant(ctx, c); },
      {rollback::WithShouldRollback([undo](const core::Error&) { return undo; })});
  return run(c.env.ctx);
}

size_t SetUpChanges() {
  Cluster c;
  c.env.cluster.faults().Reset();
  EXPECT_OK(RunSetUp(c, true));
  return c.env.cluster.faults().Changes();
}

TEST(Convergence, FailingAnyChangeThenRollingBackLeavesTheClusterAsItWas) {
  const size_t steps = SetUpChanges();
  ASSERT_GT(steps, 20u);
  for (size_t n = 1; n <= steps; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    Cluster c;
    const Inventory before = c.env.Snapshot();
    c.env.cluster.faults().Arm(n, StepFaults::Kind::kFail);
    EXPECT_THAT(RunSetUp(c, true), tmtest::HasStatus(500));
    EXPECT_TRUE(c.env.cluster.faults().Fired());
    c.env.cluster.faults().Reset();
    EXPECT_THAT(Diff(before, c.env.Snapshot()), IsEmpty());
  }
}

TEST(Convergence, RunningAgainAfterAnyFailureEndsWithOneOfEach) {
  const size_t steps = SetUpChanges();
  // A failed change is covered by the rollback test above; here the change is made and its
  // answer lost, the case where a blind repeat would make a second one.
  for (StepFaults::Kind kind : {StepFaults::Kind::kDropAfter}) {
    for (size_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE((kind == StepFaults::Kind::kFail ? "failing" : "dropping the answer of") +
                   std::string(" change ") + std::to_string(n));
      Cluster c;
      const Inventory seeded = c.env.Snapshot();
      c.env.cluster.faults().Arm(n, kind);
      // The client repeats a PUT or DELETE whose connection dropped, so such a run may end
      // well; what counts is what the run after it leaves.
      const core::Error first = RunSetUp(c, false);
      if (kind == StepFaults::Kind::kFail) {
        EXPECT_THAT(first, tmtest::HasStatus(500));
      }
      c.env.cluster.faults().Reset();
      ASSERT_OK(RunSetUp(c, false));
      const Inventory inv = c.env.Snapshot();
      EXPECT_THAT(clusterfake::ForeignUseChanges(c.foreign, seeded, inv), IsEmpty());
      EXPECT_EQ(inv.Count("keystone/projects"), 1u);
      EXPECT_EQ(inv.Count("keystone/groups"), 3u);
      EXPECT_EQ(inv.Count("keystone/users"), 1u);
      // Three groups and three service-user roles on the project, and the connector's own two
      // (on its domain and inherited to the domain's projects).
      EXPECT_EQ(inv.Count("keystone/assignments"), 8u);
      ASSERT_EQ(inv.Count("keystone/projects"), 1u);
      const nlohmann::json project = inv.items.at("keystone/projects").begin()->second["id"];
      // The tenant's default group with its ten rules; the other project's default group,
      // which its port made, is as it was.
      EXPECT_EQ(inv.Where("neutron/security-groups", "project_id", project).size(), 1u);
      EXPECT_EQ(inv.Where("neutron/security-group-rules", "project_id", project).size(), 10u);
      EXPECT_EQ(inv.Count("neutron/security-groups"), seeded.Count("neutron/security-groups") + 1);
      EXPECT_EQ(inv.Count("neutron/security-group-rules"),
                seeded.Count("neutron/security-group-rules") + 10);
      // One quota record of the project in each service.
      for (const char* kind : {"nova/quotas", "neutron/quotas", "cinder/quotas"}) {
        EXPECT_EQ(inv.Count(kind), 1u) << kind;
        EXPECT_EQ(inv.items.count(kind) ? inv.items.at(kind).count(project.get<std::string>()) : 0u,
                  1u)
            << kind;
      }
      EXPECT_EQ(inv.Count("neutron/qos-policies"), 1u);
      EXPECT_EQ(inv.Count("neutron/bandwidth-limit-rules"), 1u);
      // The tenant's, and the cluster's own for "*" that makes the network external.
      EXPECT_EQ(inv.Count("neutron/rbac-policies"), 2u);
      auto rules = webcpx::GetIDPMappingRules(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id);
      ASSERT_OK(rules);
      EXPECT_EQ(rules->size(), 3u);
    }
  }
}

TEST(Convergence, ConcurrentWritersOfOneIdentityProviderKeepBothTenants) {
  Cluster c;
  std::vector<std::thread> writers;
  std::vector<core::Error> errs(8);
  for (size_t i = 0; i < errs.size(); ++i) {
    writers.emplace_back([&, i] {
      errs[i] = webcpx::AddTenantRulesToIDP(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id,
                                            "tenant-" + std::to_string(i),
                                            {{"grp-" + std::to_string(i), "partner_admin"}});
    });
  }
  for (auto& t : writers) t.join();
  for (const core::Error& e : errs) EXPECT_OK(e);
  auto rules = webcpx::GetIDPMappingRules(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id);
  ASSERT_OK(rules);
  EXPECT_EQ(rules->size(), errs.size());
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_GE(webcpx::findTenantRule(*rules, "tenant-" + std::to_string(i), "partner_admin"), 0);
  }
}

TEST(Convergence, RemovingATenantKeepsTheOthersOfASharedRule) {
  Cluster c;
  auto& panel = c.env.cluster.panel().resources();
  ASSERT_OK(webcpx::AddTenantsToIDPGroup(
      c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id,
      {{"t1", "grp-1", "partner_admin"}, {"t2", "grp-2", "partner_admin"}}));
  // One rule that lists both tenants, as an older writer made it.
  auto idp = panel.IDP(c.env.domain_id, c.idp_id);
  ASSERT_TRUE(idp.has_value());
  nlohmann::json mapping = (*idp)["mapping"];
  mapping[0]["remote"][3]["any_one_of"] = {"t1", "t3"};
  panel.AddIDP(c.env.domain_id, {{"id", c.idp_id}, {"name", "idp"}, {"mapping", mapping}});

  ASSERT_OK(webcpx::RemoveTenantFromIDP(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id, "t1"));
  auto rules = webcpx::GetIDPMappingRules(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id);
  ASSERT_OK(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ(webcpx::findTenantRule(*rules, "t1", "partner_admin"), -1);
  EXPECT_EQ(webcpx::findTenantRule(*rules, "t3", "partner_admin"), 0);
  EXPECT_EQ(webcpx::findTenantRule(*rules, "t2", "partner_admin"), 1);

  // The last tenants go: the list is written back empty, not left as it was.
  ASSERT_OK(webcpx::RemoveTenantFromIDP(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id, "t3"));
  ASSERT_OK(webcpx::RemoveTenantFromIDP(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id, "t2"));
  rules = webcpx::GetIDPMappingRules(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id);
  ASSERT_OK(rules);
  EXPECT_THAT(*rules, IsEmpty());

  // A write that fails is an error.
  c.env.cluster.faults().Arm(1);
  EXPECT_THAT(webcpx::RemoveTenantFromIDP(c.env.ctx, c.env.panel, c.env.domain_id, c.idp_id, "t2"),
              tmtest::ErrorHasText("failed to update IDP mapping"));
}

}  // namespace
}  // namespace kpx
