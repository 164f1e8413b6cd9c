/*
 * Lists the servers visible to a project-scoped hub and applies one action to each in turn.
 * listServers sends an unfiltered list, so only the hub's scope limits it to one project.
 * forEachProjectVM checks its inputs, logs the count, then stops at the first action that fails.
 */
#include "connector/recycle_bin/project_vms.h"

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "pkg/logcore/context.h"

namespace recycle_bin {

core::Result<std::vector<sdi::Server>> listServers(const core::Context& ctx,
                                                   const openstack::Hub& hub) {
  return hub.Nova().Servers().List(ctx, {});
}

core::Error forEachProjectVM(const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub,
                             const std::string& project_id, std::string_view message,
                             const VMAction& action) {
  if (!hub) return core::New("hub is nil");
  if (!action) return core::New("action is nil");
  auto servers = listServers(ctx, *hub);
  if (!servers.ok()) return core::Wrap(servers.error(), "list servers");
  logcore::FromContext(ctx).Info(message,
                                 {{"project-id", project_id},
                                  logcore::Int("vm-count", static_cast<int64_t>(servers->size()))});
  // An empty list returns success, so the caller goes on to the VA.
  for (const sdi::Server& s : *servers) {
    if (core::Error err = action(ctx, s.id)) return err;
  }
  return {};
}

}  // namespace recycle_bin
