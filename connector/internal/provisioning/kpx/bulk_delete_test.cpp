#include "connector/internal/provisioning/kpx/bulk_delete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/security_group.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"

namespace kpx {
namespace {

using clusterfake::Inventory;

const uuidx::UUID kTenant = *uuidx::UUID::Parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");

// Nothing of the project is left anywhere on the cluster.
void ExpectNothingOf(const Inventory& inv, const std::string& project) {
  for (const auto& [kind, objects] : inv.items) {
    if (kind.find("quotas") != std::string::npos) continue;
    for (const auto& [id, o] : objects) {
      const std::string text = o.dump();
      EXPECT_EQ(text.find(project), std::string::npos) << kind << " " << id << " " << text;
    }
  }
}

TEST(BulkDeletion, EmptiesTheProjectSoThatNothingOfItRemains) {
  clusterfake::HubEnv env;
  auto project = CreateProject(env.ctx, *env.hub, {env.domain_id, {kTenant, "Customer"}, "", ""});
  ASSERT_OK(project);
  const std::string p = project->id;
  ASSERT_OK(ConfigureSecurityGroup(env.ctx, *env.hub, p));
  ASSERT_OK(EnsureQoSPolicy(env.ctx, *env.hub, p));
  env.cluster.nova().AddServer("vm-1");
  env.cluster.nova().AddServer("vm-2");
  env.cluster.neutron().Add("networks", {{"name", "lan"}, {"project_id", p}});
  env.cluster.neutron().Add("networks", {{"name", "dmz"}, {"project_id", p}});
  const std::string foreign =
      env.cluster.neutron().Add("networks", {{"name", "other"}, {"project_id", "p-other"}});
  env.cluster.neutron().Add("rbac-policies", {{"action", "access_as_external"},
                                              {"object_type", "network"},
                                              {"object_id", foreign},
                                              {"target_tenant", p}});
  env.cluster.glance().Add({{"name", "own"}, {"owner", p}});
  const std::string shared = env.cluster.glance().Add({{"name", "shared"}, {"owner", "p-other"}});

  ASSERT_OK(DeleteAllProjectVMs(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteAllNetworks(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteAllProjectImages(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteProjectNetworkAccess(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteQoSPolicy(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteProject(env.ctx, *env.hub, p));

  const Inventory inv = env.Snapshot();
  ExpectNothingOf(inv, p);
  EXPECT_EQ(inv.Count("nova/servers"), 0u);
  EXPECT_EQ(inv.Count("neutron/networks"), 1u) << "another project's network stays";
  ASSERT_EQ(inv.Count("glance/images"), 1u) << "another project's image stays";
  EXPECT_TRUE(env.cluster.glance().Get(shared).has_value());
  EXPECT_TRUE(env.logs.Has("", "VM deleted"));

  // Everything is gone: a second pass makes its lists and succeeds.
  env.cluster.faults().Reset();
  ASSERT_OK(DeleteAllProjectVMs(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteAllNetworks(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteAllProjectImages(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteQoSPolicy(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteProject(env.ctx, *env.hub, p));
  EXPECT_EQ(env.cluster.faults().Changes(), 0u);
}

TEST(BulkDeletion, ImageFailuresAreLoggedAndTheRestGoes) {
  clusterfake::HubEnv env;
  env.cluster.glance().Add({{"name", "a"}, {"owner", "p1"}});
  env.cluster.glance().Add({{"name", "b"}, {"owner", "p1"}});
  env.cluster.faults().Arm(1);
  ASSERT_OK(DeleteAllProjectImages(env.ctx, *env.hub, "p1"));
  EXPECT_EQ(env.cluster.glance().Count(), 1u);
  auto warned = env.logs.Find("failed to delete customer image");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, logcore::Level::kWarn);
}

TEST(BulkDeletion, NetworkThatCannotGoStopsTheRest) {
  clusterfake::HubEnv env;
  env.cluster.neutron().Add("networks", {{"id", "n1"}, {"name", "a"}, {"project_id", "p1"}});
  env.cluster.neutron().Add("networks", {{"id", "n2"}, {"name", "b"}, {"project_id", "p1"}});
  env.cluster.faults().Arm(1);
  EXPECT_THAT(DeleteAllNetworks(env.ctx, *env.hub, "p1"),
              tmtest::ErrorHasText("failed to delete network \"n1\""));
  EXPECT_EQ(env.cluster.faults().Changes(), 1u) << "n2 is not tried";
  EXPECT_EQ(env.Snapshot().Count("neutron/networks"), 2u);
}

}  // namespace
}  // namespace kpx
