// SoftDeleter: shelves every server of a tenant's project, then the tenant's VA.
//
//   auto deleter = recycle_bin::NewSoftDeleter(hub, cfg.provisioning.timeout);
//   core::Error err = deleter.SoftDeleteCustomerProject(ctx, {.customer_project_id = p, ...});
#pragma once

#include <memory>

#include "connector/internal/openstack/hub.h"
#include "connector/recycle_bin/config.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"

namespace recycle_bin {

class SoftDeleter {
 public:
  // `timeout` bounds each operation, its waits included (the provisioning time-out).
  SoftDeleter(std::shared_ptr<openstack::Hub> hub, clocking::Duration timeout)
      : hub_(std::move(hub)), timeout_(timeout) {}

  // Validates `cfg`; shelves the servers of the customer project one after the other (the
  // first failure ends the operation: "shelve customer project VMs: %w"), then, when the tenant
  // has a VA, the VA ("shelve VA %s: %w"). Each project is a login of its own ("scope to
  // customer project %s: %w", "scope to system project %s: %w"). A second run changes nothing.
  core::Error SoftDeleteCustomerProject(const core::Context& ctx, const Config& cfg) const;

 private:
  std::shared_ptr<openstack::Hub> hub_;
  clocking::Duration timeout_;
};

inline SoftDeleter NewSoftDeleter(std::shared_ptr<openstack::Hub> hub, clocking::Duration timeout) {
  return SoftDeleter(std::move(hub), timeout);
}

}  // namespace recycle_bin
