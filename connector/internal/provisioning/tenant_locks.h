// TenantLocks: one operation per tenant at a time. Several tasks of one registration, and
// tasks of several registrations, may run at once; two operations on the same tenant would
// claim, create and delete the same resources under each other. Operations on different
// tenants never wait for each other.
//
// Work that found a tenant busy and must not wait for it (a refresh of its rules) asks to be
// run when the tenant is let go, by whichever holder that is: a task or a repair pass.
//
//   locks.WhenReleased(tenant, [] { ... });  // run by the holder as it lets go
//   { auto free = locks.TryLock(tenant); }   // free now: let go here, which runs it here
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/keyed_locks.h"
#include "pkg/uuidx/uuid.h"

namespace provisioning {

class TenantLocks {
 public:
  // Holds its tenant until it goes; as it goes it lets the tenant go, then runs, on the
  // thread that destroys it, what asked to run at the tenant's release.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          tenant_(other.tenant_),
          held_(std::move(other.held_)) {
      other.held_.reset();
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class TenantLocks;
    Guard(TenantLocks* owner, const uuidx::UUID& tenant,
          syncx::KeyedLocks<uuidx::UUID>::Held&& held)
        : owner_(owner), tenant_(tenant) {
      held_.emplace(std::move(held));
    }

    TenantLocks* owner_;
    uuidx::UUID tenant_;
    std::optional<syncx::KeyedLocks<uuidx::UUID>::Held> held_;
  };

  TenantLocks() = default;
  TenantLocks(const TenantLocks&) = delete;
  TenantLocks& operator=(const TenantLocks&) = delete;

  // The locks of the whole process, shared by every coordinator and repair pass.
  static TenantLocks& Process();

  // Waits until no other operation holds `tenant`, then holds it. Fails with the context's
  // error when the context ends first.
  core::Result<Guard> Lock(const core::Context& ctx, const uuidx::UUID& tenant);
  // Holds `tenant` when no operation does; nothing when one does.
  std::optional<Guard> TryLock(const uuidx::UUID& tenant);
  // How many Lock calls wait for `tenant` now (what a test waits for before it changes what
  // the waiting operation will read).
  std::size_t Waiting(const uuidx::UUID& tenant) { return locks_.Waiting(tenant); }

  // Runs `fn` once, on the thread whose guard of `tenant` goes next, just after it has let the
  // tenant go (another operation may hold it again by then). When nobody holds the tenant, it
  // runs at the release of whoever takes it next: a caller that wants it run now takes the
  // tenant with TryLock after this call and lets it go. `fn` must not throw.
  void WhenReleased(const uuidx::UUID& tenant, std::function<void()> fn);

 private:
  void released(const uuidx::UUID& tenant);

  syncx::KeyedLocks<uuidx::UUID> locks_;
  std::mutex watch_mu_;
  std::map<uuidx::UUID, std::vector<std::function<void()>>> watchers_;
};

}  // namespace provisioning
