// Coordinator: the one entry through which a registration's task processing changes tenants
// on the cluster.
#pragma once

#include "connector/internal/provisioning/args.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/uuidx/uuid.h"

namespace provisioning {

// The tenant operations that task handlers call. In coordinator, provisioning, deprovisioning and
// quota updates wait for the tenant's lock with ctx, and the first two publish a lifecycle event
// when they succeed.
class Coordinator {
 public:
  virtual ~Coordinator() = default;
  virtual core::Error DeprovisionTenant(const core::Context& ctx, const uuidx::UUID& tenant) = 0;
  virtual core::Error DisableTenant(const core::Context& ctx, const uuidx::UUID& tenant) = 0;
  virtual core::Error EnableTenant(const core::Context& ctx, const uuidx::UUID& tenant) = 0;
  // In coordinator this does the same work as DeprovisionTenant; only the task that asks for it
  // differs.
  virtual core::Error HardDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) = 0;
  virtual core::Error ProvisionTenant(const core::Context& ctx,
                                      const TenantProvisionArgs& args) = 0;
  virtual core::Error RecoverTenant(const core::Context& ctx, const uuidx::UUID& tenant) = 0;
  virtual core::Error RedeployVA(const core::Context& ctx, const RedeployVAArgs& args) = 0;
  virtual core::Error SoftDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) = 0;
  // An absent args.image_upload leaves the tenant's image_upload role as it is.
  virtual core::Error UpdateTenantQuotas(const core::Context& ctx, const uuidx::UUID& tenant,
                                         const UpdateQuotasArgs& args) = 0;
};

}  // namespace provisioning
