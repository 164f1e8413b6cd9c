#include "connector/internal/provisioning/kpx/bulk_delete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/security_group.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/reply.h"

namespace kpx {
namespace {

using clusterfake::Inventory;

const uuidx::UUID kBulkTenant = *uuidx::UUID::Parse("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");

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

// Project "p1" of the connector's domain, which the connector may log in to.
void AddBulkProject(clusterfake::HubEnv& env) {
  env.cluster.identity().Add("projects",
                             {{"id", "p1"}, {"name", "p1"}, {"domain_id", env.domain_id}});
}

TEST(BulkDeletion, EmptiesTheProjectSoThatNothingOfItRemains) {
  clusterfake::HubEnv env;
  auto project =
      CreateProject(env.ctx, *env.hub, {env.domain_id, {kBulkTenant, "Customer"}, "", ""});
  ASSERT_OK(project);
  const std::string p = project->id;
  ASSERT_OK(ConfigureSecurityGroup(env.ctx, *env.hub, p));
  ASSERT_OK(EnsureQoSPolicy(env.ctx, *env.hub, p));
  // The project's servers, listed with the project's token.
  const std::string vm = env.cluster.nova().AddServer("vm-1");
  env.cluster.nova().SetServerField(vm, "tenant_id", p);
  env.cluster.nova().SetServerField(env.cluster.nova().AddServer("vm-2"), "tenant_id", p);
  auto& neutron = env.cluster.neutron();
  const std::string lan = neutron.Add("networks", {{"name", "lan"}, {"project_id", p}});
  neutron.Add("networks", {{"name", "dmz"}, {"project_id", p}});
  const std::string foreign =
      neutron.Add("networks", {{"name", "other"}, {"project_id", "p-other"}});
  const std::string subnet = neutron.Add("subnets", {{"network_id", lan},
                                                     {"cidr", "10.0.0.0/24"},
                                                     {"gateway_ip", "10.0.0.1"},
                                                     {"project_id", p}});
  neutron.Add("ports", {{"network_id", lan}, {"device_owner", "network:dhcp"}, {"project_id", p}});
  // What the servers and the customer left that blocks the deletions: a server's port with a
  // floating IP through the project's router (with a gateway), an unbound port of the project
  // on another project's network, another project's port and router interface on the
  // project's network.
  const std::string vm_port =
      neutron.Add("ports", {{"network_id", lan},
                            {"device_id", vm},
                            {"device_owner", "compute:nova"},
                            {"fixed_ips", {{{"subnet_id", subnet}, {"ip_address", "10.0.0.5"}}}},
                            {"project_id", p}});
  const std::string router = neutron.Add(
      "routers", {{"project_id", p}, {"external_gateway_info", {{"network_id", foreign}}}});
  neutron.AddRouterInterface(router, subnet);
  neutron.Add("floatingips", {{"floating_network_id", foreign},
                              {"port_id", vm_port},
                              {"router_id", router},
                              {"fixed_ip_address", "10.0.0.5"},
                              {"project_id", p}});
  neutron.Add("floatingips", {{"floating_network_id", foreign}, {"project_id", p}});
  neutron.Add("ports", {{"network_id", foreign}, {"project_id", p}});
  // Another project's port and router interface on the project's network: they are not the
  // tenant's to remove, so the network stays until their owner removes them.
  const std::string other_port = neutron.Add(
      "ports", {{"network_id", lan}, {"device_owner", "compute:nova"}, {"project_id", "p-other"}});
  const std::string other_router = neutron.Add("routers", {{"project_id", "p-other"}});
  const std::string other_interface = neutron.AddRouterInterface(other_router, subnet);
  // Volumes: one with a snapshot; another project's stays.
  auto& cinder = env.cluster.cinder();
  const std::string data = cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", p}});
  cinder.AddSnapshot({{"volume_id", data}});
  cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", p}, {"bootable", "true"}});
  const std::string kept = cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", "p-other"}});
  cinder.AddSnapshot({{"volume_id", kept}});
  env.cluster.neutron().Add("rbac-policies", {{"action", "access_as_external"},
                                              {"object_type", "network"},
                                              {"object_id", foreign},
                                              {"target_tenant", p}});
  env.cluster.glance().Add({{"name", "own"}, {"owner", p}});
  const std::string shared = env.cluster.glance().Add({{"name", "shared"}, {"owner", "p-other"}});

  ASSERT_OK(DeleteAllProjectVMs(env.ctx, *env.ProjectHub(p), p));
  const Inventory held = env.Snapshot();
  const core::Error in_use = DeleteAllNetworks(env.ctx, *env.hub, p);
  EXPECT_THAT(in_use, tmtest::ErrorIs(kNetworkInUse));
  EXPECT_THAT(in_use, tmtest::ErrorHasText("failed to delete network \"" + lan + "\""));
  EXPECT_THAT(in_use, tmtest::ErrorHasText("port \"" + other_port + "\" of project \"p-other\""));
  EXPECT_THAT(in_use, tmtest::ErrorHasText("port \"" + other_interface +
                                           "\" of project \"p-other\" (network:router_interface)"));
  // Nothing of the other project was touched; the network it holds is still there.
  const Inventory after_refusal = env.Snapshot();
  for (const std::string& id : {other_port, other_interface}) {
    EXPECT_EQ(after_refusal.items.at("neutron/ports").at(id),
              held.items.at("neutron/ports").at(id));
  }
  EXPECT_TRUE(neutron.Get("routers", other_router).has_value());
  EXPECT_TRUE(neutron.Get("networks", lan).has_value());
  EXPECT_EQ(neutron.Get("routers", router), std::nullopt) << "the project's own router went";

  // Once their owner has removed them, the deletion goes through.
  ASSERT_TRUE(neutron.Remove("ports", other_port));
  ASSERT_TRUE(neutron.Remove("ports", other_interface));
  ASSERT_OK(DeleteAllNetworks(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteAllProjectImages(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteProjectNetworkAccess(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteQoSPolicy(env.ctx, *env.hub, p));

  // Everything of the project is gone: a second pass makes its lists and changes nothing (the
  // VMs' pass logs in to the project, which is granted while the project exists).
  env.cluster.faults().Reset();
  ASSERT_OK(DeleteAllProjectVMs(env.ctx, *env.ProjectHub(p), p));
  ASSERT_OK(DeleteAllNetworks(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteAllProjectImages(env.ctx, *env.hub, p));
  ASSERT_OK(DeleteQoSPolicy(env.ctx, *env.hub, p));
  EXPECT_EQ(env.cluster.faults().Changes(), 0u);
  ASSERT_OK(DeleteProject(env.ctx, *env.hub, p));

  const Inventory inv = env.Snapshot();
  ExpectNothingOf(inv, p);
  EXPECT_EQ(inv.Count("nova/servers"), 0u);
  EXPECT_EQ(inv.Count("neutron/networks"), 1u) << "another project's network stays";
  EXPECT_EQ(inv.Count("neutron/routers"), 1u) << "another project's router stays";
  EXPECT_EQ(inv.Count("neutron/ports"), 0u);
  EXPECT_EQ(inv.Count("neutron/subnets"), 0u);
  EXPECT_EQ(inv.Count("neutron/floatingips"), 0u);
  EXPECT_EQ(inv.Count("cinder/volumes"), 1u) << "another project's volume stays";
  EXPECT_EQ(inv.Count("cinder/snapshots"), 1u) << "another project's snapshot stays";
  ASSERT_EQ(inv.Count("glance/images"), 1u) << "another project's image stays";
  EXPECT_TRUE(env.cluster.glance().Get(shared).has_value());
  EXPECT_TRUE(env.logs.Has("", "VM deleted"));

  // The project itself is gone too: its deletion again is a success that changes nothing.
  env.cluster.faults().Reset();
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

// An object listed but gone before its deletion (another run, the service itself) counts as
// deleted: the run goes on and ends with nothing of the project left.
TEST(BulkDeletion, WhatIsGoneMeanwhileCountsAsDeleted) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;                 // below the service's root
    std::vector<std::string> bodies;  // the list answers, in order
    bool networks;                    // DeleteAllNetworks; otherwise DeleteAllProjectVMs
    std::string tried = "/gone";      // in the deletion that met the 404
  };
  const std::string neutron = clusterfake::Neutron::Root();
  const std::vector<Case> cases = {
      {"floating IP", "GET", neutron + "floatingips", {R"({"floatingips":[{"id":"gone"}]})"}, true},
      {"port", "GET", neutron + "ports", {R"({"ports":[{"id":"gone","device_owner":""}]})"}, true},
      {"router", "GET", neutron + "routers", {R"({"routers":[{"id":"gone"}]})"}, true},
      {"router interface",
       "GET",
       neutron + "ports",
       {R"({"ports":[]})",
        R"({"ports":[{"id":"gone","device_owner":"network:router_interface","device_id":"r1"}]})"},
       true,
       "routers/r1/remove_router_interface"},
      {"network", "GET", neutron + "networks", {R"({"networks":[{"id":"gone"}]})"}, true},
      {"snapshot",
       "GET",
       "/snapshots/detail",
       {R"({"snapshots":[{"id":"gone","volume_id":"v","status":"available"}]})"},
       false},
      {"volume",
       "GET",
       "/volumes/detail",
       {R"({"volumes":[{"id":"gone","status":"available"}]})"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clusterfake::HubEnv env;
    AddBulkProject(env);
    env.cluster.neutron().Add("routers", {{"id", "r1"}, {"project_id", "p1"}});
    env.cluster.neutron().Add("networks", {{"id", "n1"}, {"project_id", "p1"}});
    env.cluster.cinder().AddVolume({{"os-vol-tenant-attr:tenant_id", "p1"}});
    std::vector<httpfake::Reply> replies;
    for (const std::string& b : c.bodies) replies.push_back(httpfake::Reply::Json(200, b));
    const std::string path = c.networks ? c.path : env.cluster.cinder().Path() + c.path;
    env.cluster.keystone().Inject(c.method, path, std::move(replies));
    if (c.networks) {
      ASSERT_OK(DeleteAllNetworks(env.ctx, *env.hub, "p1"));
    } else {
      ASSERT_OK(DeleteAllProjectVMs(env.ctx, *env.ProjectHub("p1"), "p1"));
    }
    const std::vector<std::string> log = env.cluster.faults().Log();
    EXPECT_THAT(log, ::testing::Contains(::testing::HasSubstr(c.tried)));
    // The run went on to the end: the network is gone (unless the phantom answered in place
    // of its list).
    if (c.networks) {
      const bool listed = c.path.ends_with("/networks");
      EXPECT_EQ(env.Snapshot().Count("neutron/networks"), listed ? 1u : 0u);
    }
  }
}

// A volume that the service is deleting already (a boot volume going with its server) is not
// deleted again; one still attached stops the run with the service's refusal.
TEST(BulkDeletion, VolumesBeingDeletedAreLeftAndAttachedOnesStop) {
  clusterfake::HubEnv env;
  AddBulkProject(env);
  auto& cinder = env.cluster.cinder();
  cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", "p1"}, {"status", "deleting"}});
  ASSERT_OK(DeleteAllProjectVMs(env.ctx, *env.ProjectHub("p1"), "p1"));
  EXPECT_EQ(env.cluster.faults().Changes(), 0u);

  const std::string attached =
      cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", "p1"},
                        {"status", "in-use"},
                        {"attachments", {{{"id", "a1"}, {"server_id", "s-elsewhere"}}}}});
  EXPECT_THAT(DeleteAllProjectVMs(env.ctx, *env.ProjectHub("p1"), "p1"),
              tmtest::ErrorHasText("delete volume " + attached));
}

}  // namespace
}  // namespace kpx
