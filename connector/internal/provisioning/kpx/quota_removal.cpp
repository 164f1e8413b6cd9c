/*
 * Removes a project's quota settings from the compute, network and block storage services, in that
 * order.
 */
#include "connector/internal/provisioning/kpx/quota_removal.h"

#include "connector/internal/openstack/sdi/block_storage_service.h"
#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/logcore/context.h"

namespace kpx {

core::Error DeleteProjectQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id) {
  // The log entry is written before any service is called, so it appears even when the first
  // delete fails.
  logcore::FromContext(ctx).Info("deleting project quotas", {{"project-id", project_id}});
  // One service after the other: each call runs only when the one before succeeded.
  auto run = [&](const char* failure, auto&& call) -> core::Error {
    // NotFound counts as nothing to delete. Any other error gets the step's message and stops the
    // later services.
    core::Error err = call();
    if (err && !IsNotFound(err)) return core::Wrap(err, failure);
    return {};
  };
  // A compute failure leaves the network and storage quotas in place, and a retry starts again
  // with compute.
  if (core::Error err = run("failed to delete compute quotas",
                            [&] { return hub.Nova().QuotaSets().Delete(ctx, project_id); })) {
    return err;
  }
  if (core::Error err = run("failed to delete network quotas",
                            [&] { return hub.Neutron().Quotas().Delete(ctx, project_id); })) {
    return err;
  }
  return run("failed to delete storage quotas",
             [&] { return hub.Cinder().QuotaSets().Delete(ctx, project_id); });
}

}  // namespace kpx
