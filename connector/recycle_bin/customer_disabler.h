// CustomerDisabler: stops every server of a tenant's project, then the tenant's VA.
//
//   auto disabler = recycle_bin::NewCustomerDisabler(hub, cfg.provisioning.timeout);
//   core::Error err = disabler.DisableCustomerProject(ctx, {.customer_project_id = p, ...});
#pragma once

#include <memory>

#include "connector/internal/openstack/hub.h"
#include "connector/recycle_bin/config.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace recycle_bin {

class CustomerDisabler {
 public:
  // `timeout` bounds each operation, its waits included (the provisioning time-out).
  CustomerDisabler(std::shared_ptr<openstack::Hub> hub, clocking::Duration timeout)
      : hub_(std::move(hub)), timeout_(timeout) {}

  // Validates `cfg`; stops the servers of the customer project one after the other (the first
  // failure ends the operation: "stop customer project VMs with project_id=%s: %w"), then,
  // when the tenant has a VA, the VA ("stop VA with va_id=%s in system_project_for_va_id=%s:
  // %w"). Each project is a login of its own ("scope to customer project %s: %w", "scope to
  // system project %s: %w"). A second run changes nothing: what is off is skipped.
  core::Error DisableCustomerProject(const core::Context& ctx, const Config& cfg) const;

 private:
  std::shared_ptr<openstack::Hub> hub_;
  clocking::Duration timeout_;
};

inline CustomerDisabler NewCustomerDisabler(std::shared_ptr<openstack::Hub> hub,
                                            clocking::Duration timeout) {
  return CustomerDisabler(std::move(hub), timeout);
}

}  // namespace recycle_bin
