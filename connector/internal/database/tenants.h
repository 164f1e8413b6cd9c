// The repository of the tenants table, with the status lease of its guarded writes.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "connector/internal/database/executor.h"
#include "connector/internal/database/tenant.h"

namespace database {

// Receives the rows of a tenant listing one by one (with an empty error), or the one failure
// (with an empty record) that ends the listing; returns false to stop early.
using TenantVisitor = std::function<bool(const Tenant&, const core::Error&)>;

class Tenants {
 public:
  virtual ~Tenants() = default;
  virtual core::Result<Tenant> Create(const core::Context& ctx, Executor& ex,
                                      const Tenant& tenant) = 0;
  virtual core::Error Delete(const core::Context& ctx, Executor& ex, const uuidx::UUID& uuid) = 0;
  virtual core::Result<Tenant> Get(const core::Context& ctx, Executor& ex,
                                   const uuidx::UUID& uuid) = 0;
  // Runs the listing now, newest first, and hands every row to `visit` before it returns.
  // Nothing of a listing outlives the call, so none can reach a transaction that has ended.
  virtual void ListByRegistrationID(const core::Context& ctx, Executor& ex, int64_t registration_id,
                                    const TenantVisitor& visit) = 0;
  virtual core::Result<Tenant> Update(const core::Context& ctx, Executor& ex,
                                      const uuidx::UUID& uuid, const Tenant& fields,
                                      const std::vector<TenantCondition>& conditions = {}) = 0;
  // Writes `fields` as Update does, but only while the row's claim is `owner`'s (its
  // status_owner), whatever its status and lease: the writes of a running operation. A row
  // claimed by someone else, or none: kTenantConflict.
  virtual core::Result<Tenant> UpdateClaimed(const core::Context& ctx, Executor& ex,
                                             const uuidx::UUID& uuid, const std::string& owner,
                                             const Tenant& fields) = 0;
  // Moves the end of the lease of a row claimed by `owner` to `term` after the database's
  // now(); kTenantConflict when the row is not (or no longer) `owner`'s.
  virtual core::Error RenewLease(const core::Context& ctx, Executor& ex, const uuidx::UUID& uuid,
                                 const std::string& owner, std::chrono::microseconds term) = 0;
  virtual core::Error UpdateAccessGrantUUIDs(const core::Context& ctx, Executor& ex,
                                             const uuidx::UUID& uuid,
                                             const std::vector<std::string>& uuids) = 0;
  virtual core::Error UpdateGroupAssignment(const core::Context& ctx, Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const GroupAssignment& assignment) = 0;
};

}  // namespace database
