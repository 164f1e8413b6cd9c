// TenantLocks: one operation per tenant at a time. Several tasks of one registration, and
// tasks of several registrations, may run at once; two operations on the same tenant would
// claim, create and delete the same resources under each other. Operations on different
// tenants never wait for each other.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace provisioning {

class TenantLocks {
 public:
  // Releases its tenant when destroyed.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class TenantLocks;
    Guard(TenantLocks* owner, const uuidx::UUID& tenant) : owner_(owner), tenant_(tenant) {}
    TenantLocks* owner_;
    uuidx::UUID tenant_;
  };

  // The locks of the whole process, shared by every coordinator.
  static TenantLocks& Process();

  // Waits until no other operation holds `tenant`, then holds it. Fails with the context's
  // error when the context ends first.
  core::Result<Guard> Lock(const core::Context& ctx, const uuidx::UUID& tenant);
  // Holds `tenant` when no operation does; nothing when one does.
  std::optional<Guard> TryLock(const uuidx::UUID& tenant);
  // How many Lock calls wait for `tenant` now (what a test waits for before it changes what
  // the waiting operation will read).
  size_t Waiting(const uuidx::UUID& tenant);

 private:
  void Release(const uuidx::UUID& tenant);

  std::mutex mu_;
  std::condition_variable released_;
  std::set<uuidx::UUID> held_;
  std::map<uuidx::UUID, size_t> waiting_;
};

}  // namespace provisioning
