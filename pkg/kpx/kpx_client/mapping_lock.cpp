/*
 * LockIDPMapping waits on one keyed lock per (domain id, provider id) pair and wraps the lock it
 * gets, so leaving scope releases it.
 */
#include "pkg/kpx/kpx_client/mapping_lock.h"

#include <utility>

namespace kpx_client {

core::Result<MappingLockHeld> LockIDPMapping(const core::Context& ctx, const std::string& domain_id,
                                             const std::string& idp_id) {
  // Function-local static: built on the first call, then shared by every caller.
  static syncx::KeyedLocks<MappingLockKey> locks;
  auto held = locks.Lock(ctx, {domain_id, idp_id});
  if (!held.ok()) return held.error();
  return MappingLockHeld(std::move(*held));
}

}  // namespace kpx_client
