#include "connector/internal/provisioning/kpx/bulk_delete.h"

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace kpx {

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
  return {};
}

core::Error DeleteAllNetworks(const core::Context& ctx, const openstack::Hub& hub,
                              const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto networks = hub.Neutron().Networks();
  auto list = networks.List(ctx, {.project_id = project_id});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list networks");
  for (const auto& n : *list) {
    log.Info("deleting customer network", {{"network-id", n.id}, {"network-name", n.name}});
    core::Error err = networks.Delete(ctx, n.id);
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
