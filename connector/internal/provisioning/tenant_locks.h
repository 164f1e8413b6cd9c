// TenantLocks: one operation per tenant at a time. Several tasks of one registration, and
// tasks of several registrations, may run at once; two operations on the same tenant would
// claim, create and delete the same resources under each other. Operations on different
// tenants never wait for each other.
#pragma once

#include <cstddef>
#include <optional>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/keyed_locks.h"
#include "pkg/uuidx/uuid.h"

namespace provisioning {

class TenantLocks {
 public:
  // Releases its tenant when destroyed.
  using Guard = syncx::KeyedLocks<uuidx::UUID>::Held;

  // The locks of the whole process, shared by every coordinator and repair pass.
  static TenantLocks& Process();

  // Waits until no other operation holds `tenant`, then holds it. Fails with the context's
  // error when the context ends first.
  core::Result<Guard> Lock(const core::Context& ctx, const uuidx::UUID& tenant) {
    return locks_.Lock(ctx, tenant);
  }
  // Holds `tenant` when no operation does; nothing when one does.
  std::optional<Guard> TryLock(const uuidx::UUID& tenant) { return locks_.TryLock(tenant); }
  // How many Lock calls wait for `tenant` now (what a test waits for before it changes what
  // the waiting operation will read).
  std::size_t Waiting(const uuidx::UUID& tenant) { return locks_.Waiting(tenant); }

 private:
  syncx::KeyedLocks<uuidx::UUID> locks_;
};

}  // namespace provisioning
