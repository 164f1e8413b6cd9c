// VADeployer: what the provisioning coordinator holds of the per-tenant appliance deployer.
#pragma once

#include "connector/internal/database/va_deployment.h"
#include "connector/internal/provisioning/va/args.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace va {

class VADeployer {
 public:
  virtual ~VADeployer() = default;
  // Deletes the tenant's appliance VM and marks its deployment row deleted.
  virtual core::Error DeleteVA(const core::Context& ctx, const DeleteArgs& args) = 0;
  // Gives the tenant exactly one appliance VM, waits until its agent is online and returns
  // the deployment row (status deployed).
  virtual core::Result<database::VADeployment> DeployVA(const core::Context& ctx,
                                                        const DeployArgs& args) = 0;
};

}  // namespace va
