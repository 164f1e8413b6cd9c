// The repository of the tenants table, with the status lease of its guarded writes.
#pragma once

#include <functional>
#include <vector>

#include "connector/internal/database/executor.h"
#include "connector/internal/database/tenant.h"

namespace database {

// A lazy sequence of tenant rows: each ForEach runs the statement anew and hands the rows
// one by one to `fn` (with an empty error), or one failure (with an empty record) that ends
// the iteration. `fn` returns false to stop early. The executor must outlive the sequence.
class TenantSequence {
 public:
  using Fn = std::function<bool(const Tenant&, const core::Error&)>;
  using Producer = std::function<void(const Fn&)>;
  explicit TenantSequence(Producer p) : producer_(std::move(p)) {}
  void ForEach(const Fn& fn) const { producer_(fn); }

 private:
  Producer producer_;
};

class Tenants {
 public:
  virtual ~Tenants() = default;
  virtual core::Result<Tenant> Create(const core::Context& ctx, Executor& ex,
                                      const Tenant& tenant) = 0;
  virtual core::Error Delete(const core::Context& ctx, Executor& ex, const uuidx::UUID& uuid) = 0;
  virtual core::Result<Tenant> Get(const core::Context& ctx, Executor& ex,
                                   const uuidx::UUID& uuid) = 0;
  virtual TenantSequence ListByRegistrationID(const core::Context& ctx, Executor& ex,
                                              int64_t registration_id) = 0;
  virtual core::Result<Tenant> Update(const core::Context& ctx, Executor& ex,
                                      const uuidx::UUID& uuid, const Tenant& fields,
                                      const std::vector<TenantCondition>& conditions = {}) = 0;
  virtual core::Error UpdateAccessGrantUUIDs(const core::Context& ctx, Executor& ex,
                                             const uuidx::UUID& uuid,
                                             const std::vector<std::string>& uuids) = 0;
  virtual core::Error UpdateGroupAssignment(const core::Context& ctx, Executor& ex,
                                            const uuidx::UUID& uuid,
                                            const GroupAssignment& assignment) = 0;
};

}  // namespace database
