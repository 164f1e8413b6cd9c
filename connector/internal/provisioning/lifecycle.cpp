#include "connector/internal/provisioning/coordinator_impl.h"

namespace provisioning {
namespace {

// Disable, enable, soft delete, recover and the appliance redeploy are not part of this build
// yet; a task that asks for one fails with this error and changes nothing.
core::Error notAvailable(const char* operation) {
  return core::New(std::string(operation) + " is not available in this build");
}

}  // namespace

core::Error coordinator::DisableTenant(const core::Context&, const uuidx::UUID&) {
  return notAvailable("disabling a tenant");
}

core::Error coordinator::EnableTenant(const core::Context&, const uuidx::UUID&) {
  return notAvailable("enabling a tenant");
}

core::Error coordinator::SoftDeleteTenant(const core::Context&, const uuidx::UUID&) {
  return notAvailable("soft-deleting a tenant");
}

core::Error coordinator::RecoverTenant(const core::Context&, const uuidx::UUID&) {
  return notAvailable("recovering a tenant");
}

core::Error coordinator::RedeployVA(const core::Context&, const RedeployVAArgs&) {
  return notAvailable("redeploying an appliance");
}

}  // namespace provisioning
