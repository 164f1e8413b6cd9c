/*
 * Wakes a tenant's VA and leaves the customer project alone: it validates the config together with
 * its VA, bounds the whole call by one deadline, logs in for the VA's system project and unshelves
 * or starts the VA there.
 */
#include "connector/recycle_bin/customer_enabler.h"

#include "connector/recycle_bin/operation_scope.h"
#include "connector/recycle_bin/unshelve_and_start.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

core::Error CustomerEnabler::EnableCustomerProject(const core::Context& ctx,
                                                   const Config& cfg) const {
  // A config without a VA ID fails here, before any login or request is made.
  if (core::Error err = cfg.ValidateWithVA()) return err;
  if (!hub_) return core::New("hub is nil");
  // Declared before `system`, so the login is closed before this deadline is cancelled.
  const operationDeadline op(ctx, *hub_, timeout_);
  auto system = scopeToProject(op.ctx(), *hub_, cfg.system_project_for_va_id);
  if (!system.ok()) {
    return errorx::WithMessagef(system.error(), "scope to system project {}",
                                cfg.system_project_for_va_id);
  }
  if (core::Error err =
          unshelveAndStartVM(op.ctx(), system->hub(), cfg.system_project_for_va_id, cfg.va_id)) {
    return errorx::WithMessagef(err, "start VA {} in system project {}", cfg.va_id,
                                cfg.system_project_for_va_id);
  }
  return {};
}

}  // namespace recycle_bin
