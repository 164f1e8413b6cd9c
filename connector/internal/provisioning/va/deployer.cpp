#include "connector/internal/provisioning/va/deployer.h"

namespace va {

core::Error Deployer::DeleteVA(const core::Context&, const DeleteArgs&) {
  return core::New("appliance deletion is not available yet");
}

core::Result<database::VADeployment> Deployer::DeployVA(const core::Context&, const DeployArgs&) {
  return core::New("appliance deployment is not available yet");
}

std::shared_ptr<Deployer> NewDeployer(std::shared_ptr<const Domain> domain) {
  auto d = std::shared_ptr<Deployer>(new Deployer());
  d->domain_ = std::move(domain);
  return d;
}

}  // namespace va
