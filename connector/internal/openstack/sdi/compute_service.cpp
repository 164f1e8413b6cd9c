/*
 * Each accessor wraps the holder_ of this facade in a new sub-facade, so servers, flavors,
 * hypervisors and quota sets all send their requests through the one client the facade was made
 * with.
 */
#include "connector/internal/openstack/sdi/compute_service.h"

#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/openstack/sdi/compute_servers.h"

namespace sdi {

ComputeServiceServers ComputeService::Servers() const { return ComputeServiceServers(holder_); }
ComputeServiceFlavors ComputeService::Flavors() const { return ComputeServiceFlavors(holder_); }
ComputeServiceHypervisors ComputeService::Hypervisors() const {
  return ComputeServiceHypervisors(holder_);
}
ComputeServiceQuotaSets ComputeService::QuotaSets() const {
  return ComputeServiceQuotaSets(holder_);
}

}  // namespace sdi
