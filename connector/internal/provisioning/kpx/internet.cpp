/*
 * Gives a tenant project use of external networks. resolveFirstAvailableGroup walks the configured
 * name groups in order and takes the first group whose every name resolves to a network id.
 * AttachInternetNetwork then calls attachNetwork for each of that group's networks in turn.
 * attachNetwork looks for an existing "access_as_external" policy for the project before it reads
 * the network's owner and creates one, so repeated runs leave a single policy.
 */
#include "connector/internal/provisioning/kpx/internet.h"

#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/strx/strx.h"

namespace kpx {
namespace {

// When several networks share the name, the first one listed is taken; an empty list is a
// NetworkNotFound error.
core::Result<std::string> findNetworkIDByName(const core::Context& ctx,
                                              const sdi::NetworkService& neutron,
                                              const std::string& name) {
  auto nets = neutron.Networks().List(ctx, {.name = name});
  if (!nets.ok()) {
    return withErrorCode(
        errorx::WithMessagef(nets.error(), "list networks matching {}", strx::Quote(name)));
  }
  if (nets->empty()) {
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kNetworkNotFound, errorx::Errorf("network {} not found", strx::Quote(name)));
  }
  return (*nets)[0].id;
}

// Stops at the first name that does not resolve. The ids come out in the order of the names, which
// AttachInternetNetwork relies on to pair them by index.
core::Result<std::vector<std::string>> resolveGroupNetworkIDs(
    const core::Context& ctx, const sdi::NetworkService& neutron,
    const std::vector<std::string>& names) {
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    auto id = findNetworkIDByName(ctx, neutron, name);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  return ids;
}

struct Resolved {
  std::vector<std::string> names;
  std::vector<std::string> ids;
};

// With groups {{"a","b"},{"c"}} and "b" missing, the first group fails and {"c"} is resolved and
// returned. The error kept is the one from the last group tried, since each failure overwrites
// `last`.
core::Result<Resolved> resolveFirstAvailableGroup(
    const core::Context& ctx, const sdi::NetworkService& neutron,
    const std::vector<std::vector<std::string>>& groups) {
  if (groups.empty()) {
    return core::New("no internet network group is fully available: no groups configured");
  }
  core::Error last;
  for (const auto& group : groups) {
    auto ids = resolveGroupNetworkIDs(ctx, neutron, group);
    if (ids.ok()) return Resolved{group, *ids};
    last = ids.error();
  }
  return core::Wrap(last, "no internet network group is fully available");
}

core::Error attachNetwork(const core::Context& ctx, const sdi::NetworkService& neutron,
                          const std::string& project_id, const std::string& name,
                          const std::string& network_id) {
  auto rbac = neutron.RBACPolicies();
  auto have = rbac.List(ctx, {.target_tenant = project_id, .object_id = network_id});
  if (!have.ok()) {
    return errorx::WithMessagef(have.error(), "list RBAC policies for network {} project {}",
                                strx::Quote(name), project_id);
  }
  // Only an external-access policy counts; a policy with another action for the same project and
  // network does not stop the create.
  for (const auto& p : *have) {
    if (p.action == "access_as_external") return {};
  }
  // The policy belongs to the network's owner; through a domain-scoped login the network
  // service takes the create only when it names that project.
  auto network = neutron.Networks().Get(ctx, network_id);
  if (!network.ok()) {
    return errorx::WithMessagef(network.error(), "get network {}", strx::Quote(name));
  }
  // The owner is the network's project_id, or its tenant_id when project_id is empty.
  auto made = rbac.Create(
      ctx, {.action = "access_as_external",
            .object_type = "network",
            .target_tenant = project_id,
            .object_id = network_id,
            .project_id = network->project_id.empty() ? network->tenant_id : network->project_id});
  // A policy made by an attempt whose answer was lost is refused as a duplicate: it is there.
  if (made.ok() || IsConflict(made.error())) return {};
  return errorx::WithMessagef(made.error(), "create RBAC policy for network {} project {}",
                              strx::Quote(name), project_id);
}

}  // namespace

core::Error AttachInternetNetwork(const core::Context& ctx, const openstack::Hub& hub,
                                  const std::string& project_id,
                                  const std::vector<std::vector<std::string>>& groups) {
  const sdi::NetworkService neutron = hub.Neutron();
  auto resolved = resolveFirstAvailableGroup(ctx, neutron, groups);
  if (!resolved.ok()) return resolved.error();
  // names and ids have the same length and order, because both come from one group.
  for (size_t i = 0; i < resolved->ids.size(); ++i) {
    if (core::Error err =
            attachNetwork(ctx, neutron, project_id, resolved->names[i], resolved->ids[i])) {
      return err;
    }
  }
  return {};
}

}  // namespace kpx
