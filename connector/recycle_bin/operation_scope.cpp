/*
 * Shared start of the recycle bin's operations: a deadline context on the compute service's clock,
 * one login per project, and the customer-then-VA sequence that CustomerDisabler runs through.
 * customerThenVA validates, opens the deadline, logs in for the customer project and runs the
 * customer step. Only when the config has a VA does it then log in for the system project and run
 * the VA step. Destructors close the logins and cancel the deadline on every return path.
 */
#include "connector/recycle_bin/operation_scope.h"

#include "connector/internal/openstack/sdi/compute_service.h"
#include "pkg/clocking/deadline.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

operationDeadline::operationDeadline(const core::Context& ctx, const openstack::Hub& hub,
                                     clocking::Duration timeout)
    : r_(clocking::WithTimeout(ctx, timeout, hub.Nova().holder().clock())) {}

core::Result<projectLogin> scopeToProject(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id) {
  sdi::Scope scope;
  scope.project_id = project_id;
  auto scoped = hub.Scoped(ctx, scope);
  if (!scoped.ok()) return scoped.error();
  return projectLogin(std::move(*scoped));
}

core::Error customerThenVA(const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub,
                           clocking::Duration timeout, const Config& cfg,
                           const projectStep& on_customer, const projectStep& on_va) {
  // Validate, not ValidateWithVA: a tenant without a VA is accepted here, and only its VA step is
  // skipped.
  if (core::Error err = cfg.Validate()) return err;
  if (!hub) return core::New("hub is nil");
  const operationDeadline op(ctx, *hub, timeout);
  auto customer = scopeToProject(op.ctx(), *hub, cfg.customer_project_id);
  if (!customer.ok()) {
    return errorx::WithMessagef(customer.error(), "scope to customer project {}",
                                cfg.customer_project_id);
  }
  // The step's error is returned as the step wrapped it, with no scope prefix added.
  if (core::Error err = on_customer(op.ctx(), customer->hub())) return err;
  // Returning here means no second login is opened when there is no VA.
  if (!cfg.HasVA()) return {};
  // Declared after the customer's login, so closed before it.
  auto system = scopeToProject(op.ctx(), *hub, cfg.system_project_for_va_id);
  if (!system.ok()) {
    return errorx::WithMessagef(system.error(), "scope to system project {}",
                                cfg.system_project_for_va_id);
  }
  // Returned unwrapped; the locals are then destroyed in reverse order: the system login, then the
  // customer login, then the deadline.
  return on_va(op.ctx(), system->hub());
}

}  // namespace recycle_bin
