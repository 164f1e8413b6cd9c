// CustomerEnabler: wakes a tenant's VA again; the customer's own servers stay as they are.
//
//   auto enabler = recycle_bin::NewCustomerEnabler(hub, cfg.provisioning.timeout);
//   core::Error err = enabler.EnableCustomerProject(ctx, {..., .va_id = vm});
#pragma once

#include <memory>

#include "connector/internal/openstack/hub.h"
#include "connector/recycle_bin/config.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace recycle_bin {

class CustomerEnabler {
 public:
  // `timeout` bounds each operation, its waits included (the provisioning time-out).
  CustomerEnabler(std::shared_ptr<openstack::Hub> hub, clocking::Duration timeout)
      : hub_(std::move(hub)), timeout_(timeout) {}

  // Validates `cfg` with its VA (a tenant without a VA cannot be enabled here); logs in for the
  // VA's project ("scope to system project %s: %w") and unshelves or starts the VA ("start VA
  // %s in system project %s: %w").
  core::Error EnableCustomerProject(const core::Context& ctx, const Config& cfg) const;

 private:
  std::shared_ptr<openstack::Hub> hub_;
  clocking::Duration timeout_;
};

inline CustomerEnabler NewCustomerEnabler(std::shared_ptr<openstack::Hub> hub,
                                          clocking::Duration timeout) {
  return CustomerEnabler(std::move(hub), timeout);
}

}  // namespace recycle_bin
