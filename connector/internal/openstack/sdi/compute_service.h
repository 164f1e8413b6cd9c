// ComputeService: the facade over the cluster's compute service (Compute API v2.1) and its
// sub-facades: servers (compute_servers.h), flavors, hypervisors and quota sets. Every
// sub-facade drives the same service client.
#pragma once

#include "connector/internal/openstack/sdi/facade.h"

namespace sdi {

class ComputeServiceServers;
class ComputeServiceFlavors;
class ComputeServiceHypervisors;
class ComputeServiceQuotaSets;

class ComputeService : public Facade {
 public:
  using Facade::Facade;

  ComputeServiceServers Servers() const;
  ComputeServiceFlavors Flavors() const;
  ComputeServiceHypervisors Hypervisors() const;
  ComputeServiceQuotaSets QuotaSets() const;
};

}  // namespace sdi
