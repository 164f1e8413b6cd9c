#include "connector/recycle_bin/customer_disabler.h"

#include "connector/recycle_bin/operation_scope.h"
#include "connector/recycle_bin/power_manager.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

core::Error CustomerDisabler::DisableCustomerProject(const core::Context& ctx,
                                                     const Config& cfg) const {
  if (core::Error err = cfg.Validate()) return err;
  if (!hub_) return core::New("hub is nil");
  const operationDeadline op(ctx, *hub_, timeout_);
  auto customer = scopeToProject(op.ctx(), *hub_, cfg.customer_project_id);
  if (!customer.ok()) {
    return errorx::WithMessagef(customer.error(), "scope to customer project {}",
                                cfg.customer_project_id);
  }
  auto power = newDefaultProjectPowerManager(customer->hub(), cfg.customer_project_id);
  if (core::Error err = power.stopAllProjectVMs(op.ctx())) {
    return errorx::WithMessagef(err, "stop customer project VMs with project_id={}",
                                cfg.customer_project_id);
  }
  if (!cfg.HasVA()) return {};
  // Declared after the customer's login, so closed before it.
  auto system = scopeToProject(op.ctx(), *hub_, cfg.system_project_for_va_id);
  if (!system.ok()) {
    return errorx::WithMessagef(system.error(), "scope to system project {}",
                                cfg.system_project_for_va_id);
  }
  auto va_power = newDefaultProjectPowerManager(system->hub(), cfg.system_project_for_va_id);
  if (core::Error err = va_power.stopVM(op.ctx(), cfg.va_id)) {
    return errorx::WithMessagef(err, "stop VA with va_id={} in system_project_for_va_id={}",
                                cfg.va_id, cfg.system_project_for_va_id);
  }
  return {};
}

}  // namespace recycle_bin
