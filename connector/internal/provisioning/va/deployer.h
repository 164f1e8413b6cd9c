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
#include "connector/pkg/va/vadeploy/result.h"
#include "pkg/korvane/agent_manager/agent_manager.h"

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

// The agent manager of the registration's cloud; a new client for each use. Fails when the
// unit has no cloud hub.
using AgentManagerFunc = std::function<core::Result<agent_manager::AgentManagerPtr>()>;

class Deployer final : public VADeployer {
 public:
  core::Error DeleteVA(const core::Context& ctx, const DeleteArgs& args) override;
  core::Result<database::VADeployment> DeployVA(const core::Context& ctx,
                                                const DeployArgs& args) override;

 private:
  friend std::shared_ptr<Deployer> NewDeployer(std::shared_ptr<const Domain> domain);
  friend class DeployerTestPeer;

  struct Run;

  // The failure handling of a deployment that got past the status switch.
  core::Error failed(const core::Context& ctx, Run& run, core::Error err);
  core::Error deploy(const core::Context& ctx, const DeployArgs& args, Run& run,
                     vadeploy::Result& result);
  // Writes down the VM the compute service just made.
  void recordCreatedVM(const core::Context& ctx, Run& run, const std::string& vm_id);
  // Deletes the tenant's appliance VMs that a failed or deleted deployment left behind: the
  // one the row names and any by the tenant's VM name.
  core::Error removeLeftoverVMs(const core::Context& ctx, const openstack::Hub& scoped, Run& run);
  // Unregisters the agents of the appliance VMs just removed, so that a replaced appliance
  // leaves none behind; failures are logged.
  void unregisterReplacedAgents(const core::Context& ctx, const Run& run);
  // Deletes the VMs this deployment made (the one it wrote down and, when the create's answer
  // may have been lost, any by its name); failures are logged.
  void deleteCreatedVMs(const core::Context& ctx, Run& run);
  core::Result<std::string> resolveFlavorID(const core::Context& ctx, const openstack::Hub& scoped);
  core::Result<std::vector<std::string>> resolveNetworkIDs(const core::Context& ctx,
                                                           const openstack::Hub& scoped);
  core::Result<std::vector<std::string>> resolveNetworks(const core::Context& ctx);
  std::vector<std::string> collectDatacenterURLs(const core::Context& ctx);
  // The agents listed now are older appliances'; a failed listing only warns. Fails when the
  // agent manager cannot be reached at all (no cloud hub).
  core::Result<AgentQuery> newAgentQuery(const core::Context& ctx,
                                         const std::string& personal_tenant_id,
                                         const std::string& vm_name);

  std::shared_ptr<const Domain> domain_;
  DeployFunc deploy_func_;
  DeleteFunc delete_func_;
  CheckAgentRegistrationFunc check_agent_registration_fn_;
  CleanupAgentFunc cleanup_hjq_agent_fn_;
  AgentManagerFunc agents_fn_;
};

// The deployer with the real deployment run, VM deletion and agent wait and clean-up.
std::shared_ptr<Deployer> NewDeployer(std::shared_ptr<const Domain> domain);

}  // namespace va
