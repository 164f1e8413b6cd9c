// The router operations of the networking service: "routers.list", "routers.remove_interface"
// and "routers.delete". The routers are returned as the service's objects, without a facade.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/router.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

class NetworkServiceRouters : public Facade {
 public:
  using Facade::Facade;

  // GET routers with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<neutron::Router>> List(const core::Context& ctx,
                                                  const neutron::RouterListOpts& opts) const;
  // PUT routers/{id}/remove_router_interface with the port or the subnet; 200. The service
  // deletes the interface's port. A router or interface that is gone is the service's 404; an
  // interface that a floating IP still needs is its 409.
  core::Error RemoveInterface(const core::Context& ctx, const std::string& id,
                              const neutron::RouterInterfaceOpts& opts) const;
  // DELETE routers/{id}; 202 or 204 (the gateway goes with the router). A router that still
  // has interfaces is the service's 409, one that is gone its 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

}  // namespace sdi
