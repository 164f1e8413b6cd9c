// The repository of the va_deployments table.
#pragma once

#include "connector/internal/database/executor.h"
#include "connector/internal/database/va_deployment.h"

namespace database {

class VADeployments {
 public:
  virtual ~VADeployments() = default;
  // A nil ID in `deployment` is replaced by a new random UUID, also in the caller's record.
  virtual core::Result<VADeployment> Create(const core::Context& ctx, Executor& ex,
                                            VADeployment& deployment) = 0;
  virtual core::Error Delete(const core::Context& ctx, Executor& ex, const uuidx::UUID& id) = 0;
  virtual core::Result<VADeployment> Get(const core::Context& ctx, Executor& ex,
                                         const uuidx::UUID& id) = 0;
  virtual core::Result<VADeployment> GetByTenantUUID(const core::Context& ctx, Executor& ex,
                                                     const uuidx::UUID& tenant_uuid) = 0;
  virtual core::Result<VADeployment> Update(const core::Context& ctx, Executor& ex,
                                            const uuidx::UUID& id, const VADeployment& fields) = 0;
};

}  // namespace database
