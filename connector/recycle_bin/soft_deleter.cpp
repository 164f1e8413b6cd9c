#include "connector/recycle_bin/soft_deleter.h"

#include "connector/recycle_bin/operation_scope.h"
#include "connector/recycle_bin/shelver.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

core::Error SoftDeleter::SoftDeleteCustomerProject(const core::Context& ctx,
                                                   const Config& cfg) const {
  if (core::Error err = cfg.Validate()) return err;
  if (!hub_) return core::New("hub is nil");
  const operationDeadline op(ctx, *hub_, timeout_);
  auto customer = scopeToProject(op.ctx(), *hub_, cfg.customer_project_id);
  if (!customer.ok()) {
    return errorx::WithMessagef(customer.error(), "scope to customer project {}",
                                cfg.customer_project_id);
  }
  auto shelver = newDefaultProjectShelver(customer->hub(), cfg.customer_project_id);
  if (core::Error err = shelver.shelveAllProjectVMs(op.ctx())) {
    return core::Wrap(err, "shelve customer project VMs");
  }
  if (!cfg.HasVA()) return {};
  // Declared after the customer's login, so closed before it.
  auto system = scopeToProject(op.ctx(), *hub_, cfg.system_project_for_va_id);
  if (!system.ok()) {
    return errorx::WithMessagef(system.error(), "scope to system project {}",
                                cfg.system_project_for_va_id);
  }
  auto va_shelver = newDefaultProjectShelver(system->hub(), cfg.system_project_for_va_id);
  if (core::Error err = va_shelver.shelveVM(op.ctx(), cfg.va_id)) {
    return errorx::WithMessagef(err, "shelve VA {}", cfg.va_id);
  }
  return {};
}

}  // namespace recycle_bin
