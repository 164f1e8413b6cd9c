#include "connector/internal/provisioning/kpx/bulk_delete.h"

#include <fmt/format.h>

#include "connector/internal/openstack/sdi/block_storage_service.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace kpx {

const core::Error kNetworkInUse = core::New("network is in use by another project");

namespace {

// The project's volume snapshots, each waited for until it is gone: the service refuses to
// delete a volume that still has snapshots, also ones that are being deleted.
core::Error DeleteProjectSnapshots(const core::Context& ctx, const sdi::BlockStorageService& cinder,
                                   const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto snapshots = cinder.Snapshots();
  auto list = snapshots.List(ctx, {.all_tenants = true, .project_id = project_id});
  if (!list.ok()) {
    return errorx::WithMessagef(list.error(), "list volume snapshots in project {}", project_id);
  }
  for (const auto& s : *list) {
    // One that is being deleted only needs waiting for.
    if (s.status != "deleting") {
      log.Info("deleting volume snapshot",
               {{"snapshot-id", s.id}, {"volume-id", s.volume_id}, {"project-id", project_id}});
      core::Error err = snapshots.Delete(ctx, s.id);
      if (IsNotFound(err)) continue;
      if (err) return errorx::WithMessagef(err, "delete volume snapshot {}", s.id);
    }
    if (core::Error err = snapshots.WaitGone(ctx, s.id)) {
      return errorx::WithMessagef(err, "wait for deletion of volume snapshot {}", s.id);
    }
  }
  return {};
}

// The project's volumes, after its snapshots. A volume that is being deleted (a server's boot
// volume that went with it) is left to finish.
core::Error DeleteProjectVolumes(const core::Context& ctx, const openstack::Hub& hub,
                                 const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  const sdi::BlockStorageService cinder = hub.Cinder();
  if (core::Error err = DeleteProjectSnapshots(ctx, cinder, project_id)) return err;
  auto volumes = cinder.Volumes();
  auto list = volumes.List(ctx, {.all_tenants = true, .project_id = project_id});
  if (!list.ok())
    return errorx::WithMessagef(list.error(), "list volumes in project {}", project_id);
  for (const auto& v : *list) {
    if (v.status == "deleting") continue;
    log.Info("deleting volume",
             {{"volume-id", v.id}, {"volume-name", v.name}, {"project-id", project_id}});
    core::Error err = volumes.Delete(ctx, v.id);
    if (IsNotFound(err)) continue;
    if (err) return errorx::WithMessagef(err, "delete volume {}", v.id);
  }
  return {};
}

}  // namespace

core::Error DeleteAllProjectVMs(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto servers = hub.Nova().Servers();
  auto list = servers.List(ctx, {});
  if (!list.ok())
    return errorx::WithMessagef(list.error(), "list servers in project {}", project_id);
  for (const auto& s : *list) {
    log.Info("deleting VM", {{"vm-id", s.id}, {"vm-name", s.name}, {"project-id", project_id}});
    core::Error err = servers.DeleteAndWait(ctx, s.id);
    if (IsNotFound(err)) continue;
    if (err) return errorx::WithMessagef(err, "delete server {}", s.id);
    log.Info("VM deleted", {{"vm-id", s.id}, {"vm-name", s.name}});
  }
  // The servers held the volumes attached; with them gone, the volumes can go.
  return DeleteProjectVolumes(ctx, hub, project_id);
}

namespace {

bool IsServicePort(const neutron::Port& p) { return p.device_owner.rfind("network:", 0) == 0; }

// The project's floating IPs: they keep router interfaces in use.
core::Error DeleteProjectFloatingIPs(const core::Context& ctx, const sdi::NetworkService& neutron,
                                     const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto list = neutron.FloatingIPs().List(ctx, {.tenant_id = project_id});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list floating IPs");
  for (const auto& f : *list) {
    log.Info("deleting floating IP", {{"floating-ip-id", f.id}, {"project-id", project_id}});
    core::Error err = neutron.FloatingIPs().Delete(ctx, f.id);
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to delete floating IP {}", strx::Quote(f.id));
    }
  }
  return {};
}

core::Error DeletePort(const core::Context& ctx, const sdi::NetworkService& neutron,
                       const neutron::Port& p) {
  logcore::FromContext(ctx).Info("deleting port",
                                 {{"port-id", p.id}, {"network-id", p.network_id}});
  core::Error err = neutron.Ports().Delete(ctx, p.id);
  if (err && !IsNotFound(err)) {
    return errorx::WithMessagef(err, "failed to delete port {}", strx::Quote(p.id));
  }
  return {};
}

// A router gives up an interface (and the service deletes its port).
core::Error RemoveRouterInterface(const core::Context& ctx, const sdi::NetworkService& neutron,
                                  const neutron::Port& p) {
  logcore::FromContext(ctx).Info("removing router interface",
                                 {{"router-id", p.device_id}, {"port-id", p.id}});
  core::Error err = neutron.Routers().RemoveInterface(ctx, p.device_id, {.port_id = p.id});
  if (err && !IsNotFound(err)) {
    return errorx::WithMessagef(err, "failed to remove interface {} from router {}",
                                strx::Quote(p.id), strx::Quote(p.device_id));
  }
  return {};
}

// The project's own ports that no server holds any more, wherever they are (the ports of
// the service itself go with their network, router or floating IP).
core::Error DeleteProjectPorts(const core::Context& ctx, const sdi::NetworkService& neutron,
                               const std::string& project_id) {
  auto list = neutron.Ports().List(ctx, {.project_id = project_id});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list ports");
  for (const auto& p : *list) {
    if (IsServicePort(p)) continue;
    if (core::Error err = DeletePort(ctx, neutron, p)) return err;
  }
  return {};
}

// The project's routers, each after its interfaces (the gateway goes with the router).
core::Error DeleteProjectRouters(const core::Context& ctx, const sdi::NetworkService& neutron,
                                 const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto routers = neutron.Routers().List(ctx, {.project_id = project_id});
  if (!routers.ok()) return core::Wrap(routers.error(), "failed to list routers");
  for (const auto& r : *routers) {
    auto ports = neutron.Ports().List(ctx, {.device_id = r.id});
    if (!ports.ok()) {
      return errorx::WithMessagef(ports.error(), "failed to list ports of router {}",
                                  strx::Quote(r.id));
    }
    for (const auto& p : *ports) {
      if (!p.IsRouterInterface()) continue;
      if (core::Error err = RemoveRouterInterface(ctx, neutron, p)) return err;
    }
    log.Info("deleting router", {{"router-id", r.id}, {"router-name", r.name}});
    core::Error err = neutron.Routers().Delete(ctx, r.id);
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to delete router {}", strx::Quote(r.id));
    }
  }
  return {};
}

// The project's owner of a port: the networking service fills both fields, older answers
// only one.
std::string portProject(const neutron::Port& p) {
  return p.project_id.empty() ? p.tenant_id : p.project_id;
}

// What is left on one of the project's networks once the project's own ports and routers are
// gone: a port of the project made meanwhile goes too; the network's DHCP ports go with it.
// Another project's port or router interface is never removed for the tenant: the network
// cannot be deleted then, and the failure names what holds it.
core::Error ClearNetwork(const core::Context& ctx, const sdi::NetworkService& neutron,
                         const std::string& project_id, const std::string& network_id) {
  auto ports = neutron.Ports().List(ctx, {.network_id = network_id});
  if (!ports.ok()) {
    return errorx::WithMessagef(ports.error(), "failed to list ports of network {}",
                                strx::Quote(network_id));
  }
  std::vector<std::string> foreign;
  for (const auto& p : *ports) {
    if (p.device_owner == "network:dhcp" || p.device_owner == "network:distributed") continue;
    if (portProject(p) == project_id) {
      if (!IsServicePort(p)) {
        if (core::Error err = DeletePort(ctx, neutron, p)) return err;
      }
      continue;
    }
    // The project's routers are gone already: a router interface still here joins another
    // project's router.
    foreign.push_back(fmt::format("port {} of project {} ({})", strx::Quote(p.id),
                                  strx::Quote(portProject(p)),
                                  p.device_owner.empty() ? "unbound" : p.device_owner));
  }
  if (foreign.empty()) return {};
  return core::WithCause(fmt::format("{}: {}", kNetworkInUse.text(), fmt::join(foreign, ", ")),
                         kNetworkInUse);
}

}  // namespace

core::Error DeleteAllNetworks(const core::Context& ctx, const openstack::Hub& hub,
                              const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  const sdi::NetworkService neutron = hub.Neutron();
  // What keeps the networks in use goes first, in the order the service allows.
  if (core::Error err = DeleteProjectFloatingIPs(ctx, neutron, project_id)) return err;
  if (core::Error err = DeleteProjectPorts(ctx, neutron, project_id)) return err;
  if (core::Error err = DeleteProjectRouters(ctx, neutron, project_id)) return err;
  auto networks = neutron.Networks();
  auto list = networks.List(ctx, {.project_id = project_id});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list networks");
  for (const auto& n : *list) {
    log.Info("deleting customer network", {{"network-id", n.id}, {"network-name", n.name}});
    core::Error err = ClearNetwork(ctx, neutron, project_id, n.id);
    if (!err) err = networks.Delete(ctx, n.id);
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to delete network {}", strx::Quote(n.id));
    }
  }
  return {};
}

core::Error DeleteAllProjectImages(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto images = hub.Glance().Images();
  auto list = images.List(ctx, {});
  if (!list.ok())
    return errorx::WithMessagef(list.error(), "list images in project {}", project_id);
  for (const auto& img : *list) {
    if (img.owner != project_id) continue;
    log.Info("deleting customer image", {{"image-id", img.id}, {"project-id", project_id}});
    core::Error err = images.Delete(ctx, img.id);
    if (IsNotFound(err)) continue;
    if (err) {
      log.Warn("failed to delete customer image",
               {{"image-id", img.id}, logcore::NamedErr("error", err)});
      continue;
    }
    log.Info("customer image deleted", {{"image-id", img.id}});
  }
  return {};
}

core::Error DeleteProjectNetworkAccess(const core::Context& ctx, const openstack::Hub& hub,
                                       const std::string& project_id) {
  // Without a project the lists below are not narrowed: they would name every project's
  // policies and groups, the cluster's own policy that makes its internet network external
  // among them.
  if (project_id.empty()) return core::New("no project given to remove the network access of");
  const sdi::NetworkService neutron = hub.Neutron();
  auto policies = neutron.RBACPolicies().List(ctx, {.target_tenant = project_id});
  if (!policies.ok()) return core::Wrap(policies.error(), "failed to list RBAC policies");
  for (const auto& p : *policies) {
    core::Error err = neutron.RBACPolicies().Delete(ctx, p.id);
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to delete RBAC policy {}", p.id);
    }
  }
  auto groups = neutron.SecurityGroups().List(ctx, {.project_id = project_id});
  if (!groups.ok()) return core::Wrap(groups.error(), "failed to list security groups");
  for (const auto& g : *groups) {
    core::Error err = neutron.SecurityGroups().Delete(ctx, g.id);
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to delete security group {}", g.id);
    }
  }
  return {};
}

}  // namespace kpx
