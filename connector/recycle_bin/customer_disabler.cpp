/*
 * Puts a tenant to rest by passing customerThenVA two steps: one stops every server listed in the
 * customer project, the other stops only the VA in the system project. Each step builds its own
 * power manager on the hub logged in for its project, and wraps any error with the IDs that name
 * the failed stage.
 */
#include "connector/recycle_bin/customer_disabler.h"

#include "connector/recycle_bin/operation_scope.h"
#include "connector/recycle_bin/power_manager.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

core::Error CustomerDisabler::DisableCustomerProject(const core::Context& ctx,
                                                     const Config& cfg) const {
  return customerThenVA(
      ctx, hub_, timeout_, cfg,
      [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& customer) {
        // Built on the customer-scoped hub, so the listing inside stopAllProjectVMs holds only
        // this project's servers.
        auto power = newDefaultProjectPowerManager(customer, cfg.customer_project_id);
        if (core::Error err = power.stopAllProjectVMs(c)) {
          return errorx::WithMessagef(err, "stop customer project VMs with project_id={}",
                                      cfg.customer_project_id);
        }
        return core::Error();
      },
      [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& system) {
        // The VA lives in another project, so its stop goes through the system login and not the
        // customer's.
        auto va_power = newDefaultProjectPowerManager(system, cfg.system_project_for_va_id);
        if (core::Error err = va_power.stopVM(c, cfg.va_id)) {
          return errorx::WithMessagef(err, "stop VA with va_id={} in system_project_for_va_id={}",
                                      cfg.va_id, cfg.system_project_for_va_id);
        }
        return core::Error();
      });
}

}  // namespace recycle_bin
