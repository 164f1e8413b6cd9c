#include "connector/internal/provisioning/kpx/roles.h"

#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/strx/strx.h"

namespace kpx {

core::Result<std::string> resolveRoleID(const core::Context& ctx, const openstack::Hub& hub,
                                        const std::string& name) {
  auto roles = hub.Keystone().Roles().List(ctx, {.name = name});
  if (!roles.ok()) return core::Wrap(roles.error(), "failed to list roles");
  if (roles->empty()) {
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kRoleNotFound, errorx::Errorf("role {} not found", strx::Quote(name)));
  }
  for (const auto& r : *roles) {
    if (r.domain_id.empty()) return r.id;
  }
  return (*roles)[0].id;
}

}  // namespace kpx
