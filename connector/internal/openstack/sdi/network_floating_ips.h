// The floating IP operations of the networking service: "floatingips.list" and
// "floatingips.delete".
#pragma once

#include <vector>

#include "connector/internal/openstack/neutron/floating_ip.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

// A floating IP as the networking service returned it; it carries no facade.
struct FloatingIP : neutron::FloatingIP {};

class NetworkServiceFloatingIPs : public Facade {
 public:
  using Facade::Facade;

  // GET floatingips with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<FloatingIP>> List(const core::Context& ctx,
                                             const neutron::FloatingIPListOpts& opts) const;
  // DELETE floatingips/{id}; 202 or 204 (the address goes back to its pool). A floating IP
  // that is gone is the service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

}  // namespace sdi
