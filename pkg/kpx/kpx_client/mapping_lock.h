// MappingLock: one writer at a time of an identity provider's mapping rules in this process.
// The panel only takes the whole rule list (read, change, write back), so two writers of one
// provider that overlap would each drop the other's change. Every writer of the rules, the
// tenant operations, the repair passes and the identity-provider manager alike, holds it from
// the read to the write. A writer that waits for it gives up when its context ends, so a
// caller that is gone never keeps a worker waiting behind another writer.
//
//   auto held = kpx_client::LockIDPMapping(ctx, domain_id, idp_id);
//   if (!held.ok()) return held.error();  // the context ended first
//   ... read the provider, change its rules, write them back ...
#pragma once

#include <string>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/keyed_locks.h"

namespace kpx_client {

// A provider: the ids of its domain and of itself.
using MappingLockKey = std::pair<std::string, std::string>;

// Held until it goes out of scope.
class MappingLockHeld {
 public:
  explicit MappingLockHeld(syncx::KeyedLocks<MappingLockKey>::Held held) : held_(std::move(held)) {}

 private:
  syncx::KeyedLocks<MappingLockKey>::Held held_;
};

// Waits for and holds the lock of the provider `idp_id` of domain `domain_id` (ids, not
// names, so that every writer names a provider alike). The context's error when it ends first.
core::Result<MappingLockHeld> LockIDPMapping(const core::Context& ctx, const std::string& domain_id,
                                             const std::string& idp_id);

}  // namespace kpx_client
