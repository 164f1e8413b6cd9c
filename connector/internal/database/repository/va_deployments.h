// The VA deployments repository: one row per tenant's appliance deployment.
#pragma once

#include "connector/internal/database/va_deployments.h"

namespace repository {

// Implements the database::VADeployments interface over SQL queries. Every method takes its
// executor per call, so the same object serves a pool or any other executor.
class VADeployments final : public database::VADeployments {
 public:
  // The record may be changed: a nil id is replaced before the insert.
  core::Result<database::VADeployment> Create(const core::Context& ctx, database::Executor& ex,
                                              database::VADeployment& deployment) override;
  core::Error Delete(const core::Context& ctx, database::Executor& ex,
                     const uuidx::UUID& id) override;
  core::Result<database::VADeployment> Get(const core::Context& ctx, database::Executor& ex,
                                           const uuidx::UUID& id) override;
  core::Result<database::VADeployment> GetByTenantUUID(const core::Context& ctx,
                                                       database::Executor& ex,
                                                       const uuidx::UUID& tenant_uuid) override;
  // Only the fields set in `fields` are written.
  core::Result<database::VADeployment> Update(const core::Context& ctx, database::Executor& ex,
                                              const uuidx::UUID& id,
                                              const database::VADeployment& fields) override;
};

}  // namespace repository
