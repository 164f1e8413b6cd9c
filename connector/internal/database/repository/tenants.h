// The tenants repository, with the status lease of its guarded writes: the guards are
// evaluated by the server inside the statement that writes the row, so they need no lock in
// the daemon.
#pragma once

#include "connector/internal/database/tenants.h"

namespace repository {

// Implements database::Tenants by building SQL with sqlb and running it on the executor passed to
// each call, so one instance works on a pool or inside a transaction; it holds no fields.
class Tenants final : public database::Tenants {
 public:
  // Upserts the tenant, taking over a stored row only in the states its guard allows. It returns
  // that row when its status matches the request or is error, and kTenantConflict otherwise.
  core::Result<database::Tenant> Create(const core::Context& ctx, database::Executor& ex,
                                        const database::Tenant& tenant) override;
  core::Error Delete(const core::Context& ctx, database::Executor& ex,
                     const uuidx::UUID& uuid) override;
  core::Result<database::Tenant> Get(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid) override;
  // Calls visit once per row, newest first, until visit returns false. On a failure it calls visit
  // once more with an empty Tenant and the error.
  void ListByRegistrationID(const core::Context& ctx, database::Executor& ex,
                            int64_t registration_id, const database::TenantVisitor& visit) override;
  // ListByRegistrationID that locks the rows it reads until the transaction ends.
  void LockByRegistrationID(const core::Context& ctx, database::Executor& ex,
                            int64_t registration_id, const database::TenantVisitor& visit);
  // Writes only set fields, and only when the row's status is one of the conditions' statuses or
  // error, or its lease has run out. If no row matches, it returns kTenantConflict.
  core::Result<database::Tenant> Update(
      const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
      const database::Tenant& fields,
      const std::vector<database::TenantCondition>& conditions = {}) override;
  // Guarded by status_owner equal to owner, whatever the lease.
  core::Result<database::Tenant> UpdateClaimed(const core::Context& ctx, database::Executor& ex,
                                               const uuidx::UUID& uuid, const std::string& owner,
                                               const database::Tenant& fields) override;
  // Sets the lease end to now() + term on the server's clock; it returns kTenantConflict when no
  // row of that uuid has that owner.
  core::Error RenewLease(const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
                         const std::string& owner, std::chrono::microseconds term) override;
  core::Error UpdateAccessGrantUUIDs(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid,
                                     const std::vector<std::string>& uuids) override;
  // Each id/name pair must be both empty or both set, otherwise it returns
  // kInvalidGroupAssignment. All empty runs no statement.
  core::Error UpdateGroupAssignment(const core::Context& ctx, database::Executor& ex,
                                    const uuidx::UUID& uuid,
                                    const database::GroupAssignment& assignment) override;

 private:
  void listByRegistrationID(const core::Context& ctx, database::Executor& ex,
                            int64_t registration_id, bool lock,
                            const database::TenantVisitor& visit);
};

}  // namespace repository
