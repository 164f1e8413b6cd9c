// The security group operations of the networking service: "security-groups.list".
#pragma once

#include <vector>

#include "connector/internal/openstack/neutron/security_group.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct SecurityGroup;

class NetworkServiceSecurityGroups : public Facade {
 public:
  using Facade::Facade;

  // GET security-groups with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<SecurityGroup>> List(const core::Context& ctx,
                                                const neutron::SecurityGroupListOpts& opts) const;
  // DELETE security-groups/{id} (its rules go with it); 202 or 204. A group that is gone is the
  // service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

// A security group as the networking service returned it, with the facade that returned it.
struct SecurityGroup : neutron::SecurityGroup {
  using Object = neutron::SecurityGroup;

  NetworkServiceSecurityGroups service;
};

}  // namespace sdi
