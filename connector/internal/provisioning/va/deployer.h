// Deployer: gives every tenant of a registration exactly one virtual appliance VM and keeps
// its record in the deployment table. DeployVA derives the deployment id from the
// registration and the tenant, gets or creates the row, resolves the VM's flavor and networks
// (a value stored in the connector configuration wins), runs one deployment in the
// registration's appliance project, waits until the new appliance's agent is online in the
// cloud and marks the row deployed. On failure it removes what it made and marks the row
// failed with the error's text.
//
//   std::shared_ptr<va::VADeployer> deployer = va::NewDeployer(domain);
//   auto row = deployer->DeployVA(ctx, args);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/provisioning/va/agent_wait.h"
#include "connector/internal/provisioning/va/domain.h"
#include "connector/internal/provisioning/va/va_deployer.h"
#include "connector/pkg/va/vadeploy/config.h"

namespace vadeploy {
struct Result;
}

namespace va {

// Runs one deployment.
using DeployFunc =
    std::function<core::Result<vadeploy::Result>(const core::Context&, const vadeploy::Config&)>;
// Deletes one appliance VM.
using DeleteFunc = std::function<core::Error(const core::Context&, const openstack::Hub&,
                                             const std::string& vm_id)>;
// Waits until an agent of the new appliance (`query`) is online under the personal tenant.
using CheckAgentRegistrationFunc = std::function<core::Error(
    const core::Context&, const std::string& personal_tenant_id, const AgentQuery& query)>;
// Unregisters the agents of the new appliance (`query`) under the personal tenant; never
// fails, only logs.
using CleanupAgentFunc = std::function<void(
    const core::Context&, const std::string& personal_tenant_id, const AgentQuery& query)>;

class Deployer final : public VADeployer {
 public:
  core::Error DeleteVA(const core::Context& ctx, const DeleteArgs& args) override;
  core::Result<database::VADeployment> DeployVA(const core::Context& ctx,
                                                const DeployArgs& args) override;

 private:
  friend std::shared_ptr<Deployer> NewDeployer(std::shared_ptr<const Domain> domain);
  friend class DeployerTestPeer;

  std::shared_ptr<const Domain> domain_;
  DeployFunc deploy_func_;
  DeleteFunc delete_func_;
  CheckAgentRegistrationFunc check_agent_registration_fn_;
  CleanupAgentFunc cleanup_hjq_agent_fn_;
};

// The deployer with the real deployment run, VM deletion and agent wait and clean-up.
std::shared_ptr<Deployer> NewDeployer(std::shared_ptr<const Domain> domain);

}  // namespace va
