#include "connector/recycle_bin/operation_scope.h"

#include "connector/internal/openstack/sdi/compute_service.h"

namespace recycle_bin {

operationDeadline::operationDeadline(const core::Context& ctx, const openstack::Hub& hub,
                                     clocking::Duration timeout)
    : r_(core::WithTimeout(ctx, timeout, hub.Nova().holder().clock())) {}

core::Result<projectLogin> scopeToProject(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id) {
  sdi::Scope scope;
  scope.project_id = project_id;
  auto scoped = hub.Scoped(ctx, scope);
  if (!scoped.ok()) return scoped.error();
  return projectLogin(std::move(*scoped));
}

}  // namespace recycle_bin
