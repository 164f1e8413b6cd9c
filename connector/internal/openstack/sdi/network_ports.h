// The port operations of the networking service: "ports.list" and "ports.delete". The ports
// are returned as the service's objects, without a facade.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/port.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

class NetworkServicePorts : public Facade {
 public:
  using Facade::Facade;

  // GET ports with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<neutron::Port>> List(const core::Context& ctx,
                                                const neutron::PortListOpts& opts) const;
  // DELETE ports/{id}; 202 or 204. A port that is gone is the service's 404; a router's
  // interface is refused (409): the router gives it up (NetworkServiceRouters).
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

}  // namespace sdi
