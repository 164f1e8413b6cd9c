/*
 * Runs the soft delete as two steps handed to customerThenVA. The first shelves every server of
 * the customer project on the hub it receives; the second shelves the VA by its id on the system
 * project's hub. Each step builds its own shelver for the hub and project id it is given.
 */
#include "connector/recycle_bin/soft_deleter.h"

#include "connector/recycle_bin/operation_scope.h"
#include "connector/recycle_bin/shelver.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

core::Error SoftDeleter::SoftDeleteCustomerProject(const core::Context& ctx,
                                                   const Config& cfg) const {
  return customerThenVA(
      ctx, hub_, timeout_, cfg,
      [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& customer) {
        auto shelver = newDefaultProjectShelver(customer, cfg.customer_project_id);
        if (core::Error err = shelver.shelveAllProjectVMs(c)) {
          // The customer step wraps its error with a fixed label, while the VA step names the VA's
          // id.
          return core::Wrap(err, "shelve customer project VMs");
        }
        return core::Error();
      },
      [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& system) {
        auto va_shelver = newDefaultProjectShelver(system, cfg.system_project_for_va_id);
        if (core::Error err = va_shelver.shelveVM(c, cfg.va_id)) {
          return errorx::WithMessagef(err, "shelve VA {}", cfg.va_id);
        }
        return core::Error();
      });
}

}  // namespace recycle_bin
