// The tenant resource operations against the fake cluster: each makes what it should, a
// second call changes nothing, and what the customer made on its own stays untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "connector/internal/provisioning/kpx/bulk_delete.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/internet.h"
#include "connector/internal/provisioning/kpx/names.h"
#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/quota_removal.h"
#include "connector/internal/provisioning/kpx/quotas.h"
#include "connector/internal/provisioning/kpx/security_group.h"
#include "connector/internal/provisioning/kpx/va_user.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/provisioning/webcpx/object_storage.h"
#include "pkg/model/errorm/interface.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace kpx {
namespace {

using clusterfake::Diff;
using clusterfake::Inventory;
using ::testing::IsEmpty;

// One tenant id for every test. The project's name and tag derive from it, which is why the prefix
// check in the project test can use a fixed string.
const uuidx::UUID kTenant = *uuidx::UUID::Parse("6f1c3a52-9d0e-4b7a-8c21-0a1b2c3d4e5f");
// Two groups of network names. The fixture only creates "public", so the first group does not
// resolve completely and the second group is the one used.
const std::vector<std::vector<std::string>> kInternet = {{"ZarnVeltPublic"}, {"public"}};

// A project that exists already, with the customer's own resources in it.
struct Fixture {
  // Each Fixture builds its own fake cluster, so no step or case sees resources from another.
  clusterfake::HubEnv env;
  std::string project_id;
  std::string project_name;
  std::string idp_id;
  std::string fast_type;

  // The project is made through CreateProject itself, so it starts as that code leaves it.
  // AddCustomerExtras relies on it having exactly one "default" security group.
  Fixture() {
    Project p = *CreateProject(env.ctx, *env.hub, {env.domain_id, {kTenant, "Customer"}, "", ""});
    project_id = p.id;
    project_name = p.name;
    // An external network owned by another project, which the internet step shares with the
    // tenant.
    env.cluster.neutron().Add(
        "networks", {{"name", "public"}, {"project_id", "p-admin"}, {"router:external", true}});
    // Only the id of "fast" is kept, because it serves as the storage policy id. "slow" is there
    // to be the other type, which must end up with 0 and 0.
    fast_type = env.cluster.cinder().AddVolumeType({{"name", "fast"}});
    env.cluster.cinder().AddVolumeType({{"name", "slow"}});
    idp_id = env.cluster.panel().resources().AddIDP(env.domain_id, {{"name", "idp"}});
  }

  // The customer's own resources: a rule in the default group, a group of its own, a rule of
  // another tenant on the identity provider.
  void AddCustomerExtras() {
    // The customer's rule must go into the project's own default group, the same group that
    // ConfigureSecurityGroup rewrites.
    auto groups = env.hub->Neutron().SecurityGroups().List(
        env.ctx, {.name = "default", .project_id = project_id});
    ASSERT_OK(groups);
    ASSERT_EQ(groups->size(), 1u);
    env.cluster.neutron().Add("security-group-rules", {{"direction", "ingress"},
                                                       {"ethertype", "IPv4"},
                                                       {"protocol", "tcp"},
                                                       {"port_range_min", 22},
                                                       {"port_range_max", 22},
                                                       {"remote_ip_prefix", "10.0.0.0/8"},
                                                       {"security_group_id", (*groups)[0].id},
                                                       {"project_id", project_id}});
    // Added straight to the fake rather than through the hub. It is a group the group steps must
    // not touch.
    env.cluster.identity().Add("groups", {{"name", "customer-team"}, {"domain_id", env.domain_id}});
    // A rule of another tenant on the same identity provider. The identity-provider step adds
    // kTenant's rules and must keep this one.
    ASSERT_OK(webcpx::AddTenantRulesToIDP(env.ctx, env.panel, env.domain_id, idp_id, "other-tenant",
                                          {{"grp-other", "partner_admin"}}));
  }
};

// A named operation, the fixture it runs on, and the resource kinds its first run is expected to
// add, remove or change.
struct Step {
  const char* name;
  std::function<core::Error(Fixture&)> run;
  // The first call's changes, as "+ kind", "- kind" or "~ kind" (ids left out), sorted.
  std::vector<std::string> want;
};

// Drops everything from the last space on, so "+ neutron/quotas abc123" becomes "+
// neutron/quotas". Sorting makes the comparison independent of the order of changes.
std::vector<std::string> Kinds(const std::vector<std::string>& diff) {
  std::vector<std::string> out;
  for (const std::string& l : diff) out.push_back(l.substr(0, l.rfind(' ')));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Times(const std::string& line, size_t n) {
  return std::vector<std::string>(n, line);
}

// Sorts the joined parts so they line up with Kinds' sorted output. For example, 10 "+" lines and
// 4 "-" lines become a list with the 10 "+" lines first.
std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Built once and shared by every iteration. Each lambda gets the fixture of its iteration, so
// running a step twice reuses that fixture's cluster.
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"security group",
       [](Fixture& f) { return ConfigureSecurityGroup(f.env.ctx, *f.env.hub, f.project_id); },
       Concat({Times("+ neutron/security-group-rules", 10),
               Times("- neutron/security-group-rules", 4)})},
      {"QoS policy",
       [](Fixture& f) { return EnsureQoSPolicy(f.env.ctx, *f.env.hub, f.project_id).error(); },
       {"+ neutron/bandwidth-limit-rules", "+ neutron/qos-policies"}},
      {"internet access",
       [](Fixture& f) {
         return AttachInternetNetwork(f.env.ctx, *f.env.hub, f.project_id, kInternet);
       },
       {"+ neutron/rbac-policies"}},
      {"admin group",
       [](Fixture& f) {
         return CreateGroup(f.env.ctx, *f.env.hub, f.env.domain_id, f.project_id, f.project_name)
             .error();
       },
       {"+ keystone/assignments", "+ keystone/groups"}},
      {"reader group",
       [](Fixture& f) {
         return CreateReaderGroup(f.env.ctx, *f.env.hub, f.env.domain_id, f.project_id,
                                  f.project_name)
             .error();
       },
       {"+ keystone/assignments", "+ keystone/groups"}},
      {"support operator group",
       [](Fixture& f) {
         return CreateSupportOperatorGroup(f.env.ctx, *f.env.hub, f.env.domain_id, f.project_id,
                                           f.project_name)
             .error();
       },
       {"+ keystone/assignments", "+ keystone/groups"}},
      {"partner group",
       [](Fixture& f) {
         // EnsurePartnerGroup returns a pair whose second member is the error.
         return EnsurePartnerGroup(f.env.ctx, *f.env.hub, f.env.domain_id, "partner-1", "",
                                   f.project_id)
             .second;
       },
       {"+ keystone/assignments", "+ keystone/groups"}},
      {"domain admin group",
       [](Fixture& f) {
         // The domain admin group gets four role assignments, against one for each project group.
         return EnsureDomainAdminGroup(f.env.ctx, *f.env.hub, f.env.domain_id, "grp-dadmin", "")
             .error();
       },
       Concat({Times("+ keystone/assignments", 4), {"+ keystone/groups"}})},
      {"image upload",
       [](Fixture& f) {
         // The step makes the admin group first, so its diff is the group, CreateGroup's
         // assignment and one more. On the second run CreateGroup finds the same group, and
         // nothing changes.
         auto g = CreateGroup(f.env.ctx, *f.env.hub, f.env.domain_id, f.project_id, f.project_name);
         if (!g.ok()) return g.error();
         return EnsureImageUploadOnAdminGroup(f.env.ctx, *f.env.hub, f.project_id, g->id);
       },
       Concat({Times("+ keystone/assignments", 2), {"+ keystone/groups"}})},
      {"compute quotas",
       [](Fixture& f) {
         // 8 cores and 16384 MiB, one compute quota record.
         return UpdateComputeQuotas(f.env.ctx, *f.env.hub, f.project_id, 8, 16384);
       },
       {"+ nova/quotas"}},
      {"network quotas",
       [](Fixture& f) { return UpdateNetworkQuotas(f.env.ctx, *f.env.hub, f.project_id, 2, 1); },
       {"+ neutron/quotas"}},
      {"storage quotas",
       [](Fixture& f) {
         // Runs through the project-scoped hub. Only a cinder quota record appears, and the volume
         // types themselves stay as the fixture made them.
         return ConfigureStorageQuotas(f.env.ctx, *f.env.ProjectHub(f.project_id), f.project_id,
                                       f.fast_type, 100);
       },
       {"+ cinder/quotas"}},
      {"identity-provider rules",
       [](Fixture& f) {
         // Three groups with their role lists for kTenant. The diff is "~ panel/idps", meaning the
         // existing identity provider is changed in place and no new one is made.
         return webcpx::AddTenantRulesToIDP(
             f.env.ctx, f.env.panel, f.env.domain_id, f.idp_id, kTenant.String(),
             {{"grp-a", "partner_admin|company_admin|protection_admin"},
              {"grp-a-ro", "readonly_admin|protection_ro_admin"},
              {"grp-a-so", "dr_support_operator"}});
       },
       {"~ panel/idps"}},
  };
  return steps;
}

// The service keeps the two UDP rules for every port without a port range: a second run finds
// them as they are listed and sends no create at all (not two that meet "already exists").
TEST(TenantResources, ASecondSecurityGroupConfigurationSendsNothing) {
  Fixture f;
  ASSERT_OK(ConfigureSecurityGroup(f.env.ctx, *f.env.hub, f.project_id));
  const Inventory once = f.env.Snapshot();
  EXPECT_EQ(once.Where("neutron/security-group-rules", "protocol", "udp").size(), 2u);
  // Reset clears the fault log, so the log that follows holds only the second run's requests, and
  // it must stay empty.
  f.env.cluster.faults().Reset();
  ASSERT_OK(ConfigureSecurityGroup(f.env.ctx, *f.env.hub, f.project_id));
  EXPECT_THAT(f.env.cluster.faults().Log(), IsEmpty());
  EXPECT_THAT(Diff(once, f.env.Snapshot()), IsEmpty());
}

// Taking a project's internet access away removes its own policy only: the cluster's policy
// for "*" keeps the internet network external. A project id that is missing removes nothing.
TEST(TenantResources, RemovingInternetAccessKeepsTheClustersExternalNetwork) {
  Fixture f;
  ASSERT_OK(AttachInternetNetwork(f.env.ctx, *f.env.hub, f.project_id, kInternet));
  auto external = [&] {
    auto nets = f.env.Snapshot().Where("neutron/networks", "name", "public");
    return nets.size() == 1 && nets[0].value("router:external", false);
  };
  ASSERT_TRUE(external());
  const Inventory attached = f.env.Snapshot();
  // An empty project id is refused with "no project given", and the snapshot shows that nothing
  // was removed.
  EXPECT_THAT(DeleteProjectNetworkAccess(f.env.ctx, *f.env.hub, ""),
              tmtest::ErrorHasText("no project given"));
  EXPECT_THAT(Diff(attached, f.env.Snapshot()), IsEmpty());

  ASSERT_OK(DeleteProjectNetworkAccess(f.env.ctx, *f.env.hub, f.project_id));
  EXPECT_TRUE(external());
  const Inventory after = f.env.Snapshot();
  // The project's own policy is gone while the single "*" policy stays, which is what keeps
  // "public" external.
  EXPECT_EQ(after.Where("neutron/rbac-policies", "target_tenant", f.project_id).size(), 0u);
  EXPECT_EQ(after.Where("neutron/rbac-policies", "target_tenant", "*").size(), 1u);
}

TEST(TenantResources, EachStepMakesItsResourcesOnceAndLeavesTheCustomersAlone) {
  for (const Step& s : Steps()) {
    SCOPED_TRACE(s.name);
    // A new fixture per step, with the customer's resources added before the first snapshot, so
    // they are never part of the diff.
    Fixture f;
    f.AddCustomerExtras();
    const Inventory before = f.env.Snapshot();
    ASSERT_OK(s.run(f));
    const Inventory once = f.env.Snapshot();
    // The first run must add, remove or change exactly the listed kinds, with each kind counted as
    // many times as it is listed.
    EXPECT_EQ(Kinds(Diff(before, once)), s.want);
    ASSERT_OK(s.run(f));
    EXPECT_THAT(Diff(once, f.env.Snapshot()), IsEmpty()) << "a second call changed something";
    // The customer's own rule, group and identity-provider rule are still there.
    const Inventory after = f.env.Snapshot();
    EXPECT_EQ(after.Where("neutron/security-group-rules", "port_range_min", 22).size(), 1u);
    EXPECT_EQ(after.Where("keystone/groups", "name", "customer-team").size(), 1u);
    auto rules = webcpx::GetIDPMappingRules(f.env.ctx, f.env.panel, f.env.domain_id, f.idp_id);
    ASSERT_OK(rules);
    // findTenantRule returns the rule's index, or a negative value when the rule is absent.
    EXPECT_GE(webcpx::findTenantRule(*rules, "other-tenant", "partner_admin"), 0);
  }
}

TEST(TenantResources, ProjectIsFoundByItsTagAndDeletedOnlyWhenItExists) {
  clusterfake::HubEnv env;
  const ProjectCreateArgs args{env.domain_id, {kTenant, "Customer"}, "", "Partner"};
  auto first = CreateProject(env.ctx, *env.hub, args);
  ASSERT_OK(first);
  EXPECT_TRUE(first->created);
  // The name prefix comes from the fixed tenant id.
  EXPECT_EQ(first->name.substr(0, 8), "g4e9rh8/");
  const Inventory once = env.Snapshot();
  auto stored = env.cluster.identity().Get("projects", first->id);
  ASSERT_TRUE(stored.has_value());
  // The description is the fourth argument ("Partner"), then " - ", then the tenant name.
  EXPECT_EQ((*stored)["description"], "Partner - Customer");
  EXPECT_EQ((*stored)["tags"], nlohmann::json::array({TenantTag(kTenant)}));

  // Found again even under another name: the tag is the key.
  auto again = CreateProject(env.ctx, *env.hub, {env.domain_id, {kTenant, "Renamed"}, "", ""});
  ASSERT_OK(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);
  EXPECT_THAT(Diff(once, env.Snapshot()), IsEmpty());

  ASSERT_OK(DeleteProject(env.ctx, *env.hub, first->id));
  EXPECT_EQ(env.Snapshot().Count("keystone/projects"), 0u);
  env.cluster.faults().Reset();
  // After Reset, Changes() counts change requests only. Zero means the second delete saw the
  // project was gone and sent nothing.
  ASSERT_OK(DeleteProject(env.ctx, *env.hub, first->id));
  EXPECT_EQ(env.cluster.faults().Changes(), 0u) << "no delete for a project that is gone";
}

TEST(TenantResources, SecurityGroupAfterAFailurePartWayStillLetsTrafficThrough) {
  // Every change of the configuration fails in turn; after each failure the group either still
  // has the service's allow-all egress rules or already all 10 of its own.
  for (size_t n = 1;; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    Fixture f;
    ASSERT_OK(f.env.hub->Neutron().SecurityGroups().List(
        f.env.ctx, {.name = "default", .project_id = f.project_id}));
    f.env.cluster.faults().Arm(n);
    core::Error err = ConfigureSecurityGroup(f.env.ctx, *f.env.hub, f.project_id);
    if (!f.env.cluster.faults().Fired()) {
      ASSERT_OK(err);
      break;
    }
    // The injected failure surfaces with status 500.
    EXPECT_THAT(err, tmtest::HasStatus(500));
    const Inventory inv = f.env.Snapshot();
    // After any partial run, at least two egress rules remain, so the group never loses outbound
    // traffic.
    EXPECT_GE(inv.Where("neutron/security-group-rules", "direction", "egress").size(), 2u)
        << "the group lost its way out";
    f.env.cluster.faults().Reset();
    ASSERT_OK(ConfigureSecurityGroup(f.env.ctx, *f.env.hub, f.project_id));
    // A clean rerun after the failure converges on exactly 10 rules, the same count a run without
    // faults gives.
    EXPECT_EQ(f.env.Snapshot().Count("neutron/security-group-rules"), 10u);
  }
}

TEST(TenantResources, SecurityGroupWithoutDefaultGroupFailsAndChangesNothing) {
  clusterfake::HubEnv env;
  // The listing of security groups answers empty, so the default group is not found. The test
  // expects the exact error text and no change.
  env.cluster.neutron().Inject("GET", "security-groups",
                               {httpfake::Reply::Json(200, R"({"security_groups":[]})")});
  const Inventory before = env.Snapshot();
  core::Error err = ConfigureSecurityGroup(env.ctx, *env.hub, "p-none");
  EXPECT_EQ(err.text(),
            "failed to find default security group: default security group not found for "
            "project p-none");
  EXPECT_THAT(Diff(before, env.Snapshot()), IsEmpty());
}

TEST(TenantResources, InternetAccessTakesTheFirstCompleteGroup) {
  // want_error is matched as a substring, and every error must also start with the "no internet
  // network group is fully available: " prefix. network_not_found asks for the NetworkNotFound
  // code. policies is the expected number of RBAC policies.
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> groups;
    std::string want_error;  // empty: success
    bool network_not_found;
    size_t policies;
  } cases[] = {
      {"second group complete", {{"A", "B"}, {"C"}}, "", false, 1},
      {"nothing resolves", {{"A"}}, R"(network "A" not found)", true, 0},
      {"no groups",
       {},
       "no internet network group is fully available: no groups configured",
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clusterfake::HubEnv env;
    env.cluster.neutron().Add("networks", {{"name", "A"}, {"id", "net-a"}});
    env.cluster.neutron().Add("networks", {{"name", "C"}, {"id", "net-c"}});
    // "A" is added above, but here the network listing is forced to answer empty, so the lookup
    // fails with NetworkNotFound.
    if (std::string(c.name) == "nothing resolves") {
      env.cluster.neutron().Inject("GET", "networks",
                                   {httpfake::Reply::Json(200, R"({"networks":[]})")});
    }
    core::Error err = AttachInternetNetwork(env.ctx, *env.hub, "p1", c.groups);
    if (c.want_error.empty()) {
      ASSERT_OK(err);
    } else {
      EXPECT_EQ(err.text().rfind("no internet network group is fully available: ", 0), 0u);
      EXPECT_THAT(err, tmtest::ErrorHasText(c.want_error));
    }
    const auto* coded = core::As<errorm::Interface>(err);
    // Only a failed network lookup carries the NetworkNotFound code. "no groups" fails without it.
    EXPECT_EQ(coded != nullptr && coded->Kind().code == "NetworkNotFound", c.network_not_found);
    const Inventory inv = env.Snapshot();
    EXPECT_EQ(inv.Count("neutron/rbac-policies"), c.policies);
    if (c.policies > 0) {
      // {"A","B"} fails because "B" does not exist, so the policy is made for "C"'s network,
      // net-c.
      EXPECT_EQ(inv.Where("neutron/rbac-policies", "object_id", "net-c").size(), 1u);
    }
  }
}

TEST(TenantResources, ServiceUserIsReplacedAndItsPasswordStaysSecret) {
  Fixture f;
  auto first = CreateVAUser(f.env.ctx, *f.env.hub, f.env.domain_id, f.project_id, f.project_name);
  ASSERT_OK(first);
  EXPECT_EQ(first->name, VAUserName(f.project_name));
  // The password is 43 characters long.
  EXPECT_EQ(first->password.Reveal().size(), 43u);
  auto second = CreateVAUser(f.env.ctx, *f.env.hub, f.env.domain_id, f.project_id, f.project_name);
  ASSERT_OK(second);
  // A second call replaces the user: it has a new id and a new password, and only one user of that
  // name remains.
  EXPECT_NE(second->id, first->id);
  EXPECT_NE(second->password.Reveal(), first->password.Reveal());
  const Inventory inv = f.env.Snapshot();
  EXPECT_EQ(inv.Where("keystone/users", "name", first->name).size(), 1u);
  // Three roles, and the admin's two (on the domain and inherited to its projects).
  EXPECT_EQ(inv.Count("keystone/assignments"), 3u + 2u);
  // The password must not appear anywhere in the log text.
  EXPECT_EQ(f.env.logs.Text().find(second->password.Reveal()), std::string::npos);

  ASSERT_OK(DeleteVAUser(f.env.ctx, *f.env.hub, second->id));
  ASSERT_OK(DeleteVAUser(f.env.ctx, *f.env.hub, second->id)) << "gone is success";
}

TEST(TenantResources, ServiceUserWithAMissingRoleLeavesNoUser) {
  Fixture f;
  clusterfake::HubEnv& env = f.env;
  // With "guest_exec" deleted, resolving it fails with RoleNotFound, and the test requires that no
  // user is left behind.
  ASSERT_OK(env.hub->Keystone().Roles().Delete(env.ctx, env.RoleID("guest_exec")));
  auto user = CreateVAUser(env.ctx, *env.hub, env.domain_id, f.project_id, f.project_name);
  EXPECT_THAT(user, tmtest::ErrorHasText("failed to resolve role \"guest_exec\": "));
  EXPECT_THAT(user, tmtest::ErrorHasText("role \"guest_exec\" not found"));
  const auto* coded = core::As<errorm::Interface>(user.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Kind().code, "RoleNotFound");
  EXPECT_EQ(env.Snapshot().Count("keystone/users"), 0u);
}

TEST(TenantResources, QuotaValidationAndStoragePolicy) {
  EXPECT_OK((Quotas{-1, -1, -1, -1, -1, -1}.Validate()));
  EXPECT_OK((Quotas{0, 0, 0, 0, 0, 0}.Validate()));
  // Memory is checked before storage and VPN connections, so only the memory error appears.
  EXPECT_EQ((Quotas{4, -2, -5, 0, 0, -9}.Validate()).text(), "invalid memory: -2 MB");

  // The network service keeps 32-bit quotas: a larger value is refused, never cut.
  constexpr int64_t kMax32 = 2147483647;
  struct NetworkCase {
    int64_t floating_ips, vpn_connections;
    std::string want;  // empty: valid
  };
  for (const NetworkCase& c : std::vector<NetworkCase>{
           {kMax32, kMax32, ""},
           {kMax32 + 1, 0,
            "invalid floating IP count: 2147483648 (the network service takes at most "
            "2147483647)"},
           {(int64_t{1} << 32) + 5, 0,
            "invalid floating IP count: 4294967301 (the network service takes at most "
            "2147483647)"},
           {0, std::numeric_limits<int64_t>::max(),
            "invalid VPN connection count: 9223372036854775807 (the network service takes at "
            "most 2147483647)"},
       }) {
    SCOPED_TRACE(c.want);
    const Quotas q{1, 1, 1, 1, c.floating_ips, c.vpn_connections};
    EXPECT_EQ(q.Validate().text(), c.want);
    Fixture f;
    const Inventory before = f.env.Snapshot();
    const core::Error sent =
        UpdateNetworkQuotas(f.env.ctx, *f.env.hub, f.project_id, c.floating_ips, c.vpn_connections);
    if (c.want.empty()) {
      EXPECT_OK(sent);
      // A valid count is stored unchanged in the network service's "floatingip".
      EXPECT_EQ(f.env.cluster.neutron().Quota(f.project_id)["floatingip"], c.floating_ips);
    } else {
      // An invalid count fails with the update prefix, and the empty diff shows no request reached
      // the service.
      EXPECT_EQ(sent.text(), "failed to update network quotas: " + c.want);
      EXPECT_THAT(clusterfake::Diff(before, f.env.Snapshot()), ::testing::IsEmpty());
    }
  }

  const std::vector<StoragePolicyRef> policies = {{"sp1", "gold"}, {"sp2", "silver"}};
  EXPECT_EQ(ResolveDefaultStoragePolicy(policies, "sp2", "gold")->id, "sp2");
  EXPECT_EQ(ResolveDefaultStoragePolicy(policies, "", "gold")->id, "sp1");
  // Id "sp9" does not exist, so the call fails even though the name "gold" would match sp1.
  auto missing = ResolveDefaultStoragePolicy(policies, "sp9", "gold");
  EXPECT_THAT(missing, tmtest::ErrorHasText("storage policy with id sp9 not found"));
  ASSERT_NE(core::As<errorm::Interface>(missing.error()), nullptr);
  EXPECT_EQ(core::As<errorm::Interface>(missing.error())->Kind().code, "StoragePolicyNotFound");
  EXPECT_THAT(ResolveDefaultStoragePolicy({}, "", "gold"),
              tmtest::ErrorHasText("storage policy with name \"gold\" not found"));
  EXPECT_THAT(ResolveDefaultStoragePolicy(policies, "", ""),
              tmtest::ErrorIs(kStoragePolicyNotConfigured));
}

TEST(TenantResources, StorageQuotasLimitTenantsToTheirPolicysType) {
  Fixture f;
  ASSERT_OK(ConfigureStorageQuotas(f.env.ctx, *f.env.ProjectHub(f.project_id), f.project_id,
                                   f.fast_type, 100));
  const nlohmann::json q = f.env.cluster.cinder().Quota(f.project_id);
  // These values are the worked example: 100 GB, and the policy's type "fast" has unlimited
  // volumes while "slow" has 0 and 0.
  EXPECT_EQ(q["gigabytes"], 100);
  EXPECT_EQ(q["gigabytes_fast"], 100);
  EXPECT_EQ(q["volumes_fast"], -1);
  EXPECT_EQ(q["gigabytes_slow"], 0);
  EXPECT_EQ(q["volumes_slow"], 0);
}

// The services keep a project's quota records after the project: their removal leaves none
// behind, counts a service without a record as done and stops at another failure.
TEST(TenantResources, QuotaRemovalLeavesNoRecordOfTheProject) {
  Fixture f;
  const std::string p = f.project_id;
  const Inventory before = f.env.Snapshot();
  ASSERT_OK(UpdateComputeQuotas(f.env.ctx, *f.env.hub, p, 8, 16384));
  ASSERT_OK(UpdateNetworkQuotas(f.env.ctx, *f.env.hub, p, 2, 1));
  ASSERT_OK(ConfigureStorageQuotas(f.env.ctx, *f.env.ProjectHub(p), p, f.fast_type, 100));
  // One record per service after the three updates.
  EXPECT_EQ(Kinds(Diff(before, f.env.Snapshot())),
            (std::vector<std::string>{"+ cinder/quotas", "+ neutron/quotas", "+ nova/quotas"}));

  // Reset so that the log holds only the removal's requests.
  f.env.cluster.faults().Reset();
  ASSERT_OK(DeleteProjectQuotas(f.env.ctx, *f.env.ProjectHub(p), p));
  EXPECT_THAT(Diff(before, f.env.Snapshot()), IsEmpty());
  // One DELETE each, in the order compute, network, storage.
  EXPECT_THAT(f.env.cluster.faults().Log(),
              ::testing::ElementsAre(
                  ::testing::HasSubstr("DELETE /compute/v2.1/os-quota-sets/" + p),
                  "DELETE /network/v2.0/quotas/" + p, ::testing::HasSubstr("/os-quota-sets/" + p)));
  // Nothing left to remove (the network service answers 404): done all the same.
  ASSERT_OK(DeleteProjectQuotas(f.env.ctx, *f.env.ProjectHub(p), p));

  // Another failure stops at that service and names it.
  ASSERT_OK(UpdateNetworkQuotas(f.env.ctx, *f.env.hub, p, 2, 1));
  // The second change fails. After the removal above, that is the network delete (the compute
  // delete is first), so the storage delete is never sent.
  f.env.cluster.faults().Arm(2);
  EXPECT_THAT(DeleteProjectQuotas(f.env.ctx, *f.env.ProjectHub(p), p),
              tmtest::ErrorHasText("failed to delete network quotas"));
  EXPECT_EQ(f.env.cluster.faults().Changes(), 2u) << "the storage quotas are not tried";
  // The network record made just before the failing removal is still there.
  EXPECT_EQ(f.env.Snapshot().Count("neutron/quotas"), 1u);
}

TEST(TenantResources, ObjectStorageFollowsTheRequestedSize) {
  Fixture f;
  const std::string p = f.project_id;
  auto s3 = [&] { return f.env.cluster.panel().resources().S3(p); };
  // Without object storage for the project the panel answers 404: a warning, no change.
  ASSERT_OK(webcpx::ConfigureObjectStorage(f.env.ctx, f.env.panel, f.env.domain_id, p, 50));
  EXPECT_FALSE(s3().has_value());
  EXPECT_TRUE(
      f.env.logs.Find("S3 not available on the cluster, skipping object storage configuration")
          .has_value());
  ASSERT_OK(f.env.panel.Domains().Domain(f.env.domain_id).Project(p).S3().Post(f.env.ctx));
  ASSERT_OK(webcpx::ConfigureObjectStorage(f.env.ctx, f.env.panel, f.env.domain_id, p, 50));
  EXPECT_EQ((*s3())["quota_capacity_gigabytes"], 50);
  // -1 is stored as a capacity of 0.
  ASSERT_OK(webcpx::ConfigureObjectStorage(f.env.ctx, f.env.panel, f.env.domain_id, p, -1));
  EXPECT_EQ((*s3())["quota_capacity_gigabytes"], 0);
  // 0 removes the project's object storage altogether.
  ASSERT_OK(webcpx::ConfigureObjectStorage(f.env.ctx, f.env.panel, f.env.domain_id, p, 0));
  EXPECT_FALSE(s3().has_value());
}

}  // namespace
}  // namespace kpx
