/*
 * Turns role names into ids through the identity service, with an optional cache carried in the
 * context. WithRoleCache attaches a new empty cache, and every context derived from the result
 * shares it. resolveRoleID checks that cache under its mutex, lists the role by name on a miss,
 * and stores only successful look-ups. Without WithRoleCache, every call lists.
 */
#include "connector/internal/provisioning/kpx/roles.h"

#include <map>
#include <memory>
#include <mutex>

#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/strx/strx.h"

namespace kpx {
namespace {

// Shared by the copies of a context; a failed look-up is not kept.
struct RoleCache {
  std::mutex mu;
  // Maps role name to id. It is read and written only while mu is held.
  std::map<std::string, std::string> ids;
};
const core::ContextKey<std::shared_ptr<RoleCache>> kRoleCacheKey;

// No role with the name gives the RoleNotFound code. Among roles with the name, the first one
// without a domain wins, and if every one has a domain the first listed is used.
core::Result<std::string> listRoleID(const core::Context& ctx, const openstack::Hub& hub,
                                     const std::string& name) {
  auto roles = hub.Keystone().Roles().List(ctx, {.name = name});
  if (!roles.ok()) return core::Wrap(roles.error(), "failed to list roles");
  if (roles->empty()) {
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kRoleNotFound, errorx::Errorf("role {} not found", strx::Quote(name)));
  }
  for (const auto& r : *roles) {
    if (r.domain_id.empty()) return r.id;
  }
  return (*roles)[0].id;
}

}  // namespace

// Each call makes a fresh, empty cache. Ids cached under one call are not seen under another.
core::Context WithRoleCache(const core::Context& ctx) {
  return core::WithValue(ctx, kRoleCacheKey, std::make_shared<RoleCache>());
}

core::Result<std::string> resolveRoleID(const core::Context& ctx, const openstack::Hub& hub,
                                        const std::string& name) {
  const std::shared_ptr<RoleCache>* cache = ctx.Value(kRoleCacheKey);
  if (cache != nullptr) {
    // The lock is released before the listing, so two concurrent misses may both list. emplace
    // then keeps the id stored first.
    std::lock_guard lock((*cache)->mu);
    auto it = (*cache)->ids.find(name);
    if (it != (*cache)->ids.end()) return it->second;
  }
  auto id = listRoleID(ctx, hub, name);
  // Failures are not cached, so a role created later is found on the next call.
  if (cache != nullptr && id.ok()) {
    std::lock_guard lock((*cache)->mu);
    (*cache)->ids.emplace(name, *id);
  }
  return id;
}

}  // namespace kpx
