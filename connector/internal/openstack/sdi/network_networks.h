// The network operations of the networking service: "networks.get", "networks.list" and
// "networks.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/network.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct Network;

class NetworkServiceNetworks : public Facade {
 public:
  using Facade::Facade;

  // GET networks/{id}; 200.
  core::Result<Network> Get(const core::Context& ctx, const std::string& id) const;
  // GET networks with the filters, all pages; 200, 204 or 300 for each page. No network
  // matching: an empty list.
  core::Result<std::vector<Network>> List(const core::Context& ctx,
                                          const neutron::NetworkListOpts& opts) const;
  // DELETE networks/{id}; 202 or 204. A network that does not exist is the service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

// A network as the networking service returned it, with the facade that returned it.
struct Network : neutron::Network {
  using Object = neutron::Network;

  NetworkServiceNetworks service;

  // "networks.get" of this network's id through its own facade: the network as it is now.
  // On failure this record stays as it was.
  core::Result<Network> Get(const core::Context& ctx) const { return service.Get(ctx, id); }
};

}  // namespace sdi
