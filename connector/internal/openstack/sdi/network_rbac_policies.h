// The RBAC policy operations of the networking service: "rbac-policies.list" and
// "rbac-policies.create". The policies are returned as the service's objects, without a
// facade.
#pragma once

#include <vector>

#include "connector/internal/openstack/neutron/rbac_policy.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

class NetworkServiceRBACPolicies : public Facade {
 public:
  using Facade::Facade;

  // GET rbac-policies with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<neutron::RBACPolicy>> List(
      const core::Context& ctx, const neutron::RBACPolicyListOpts& opts) const;
  // POST rbac-policies; 201 or 202. A record without one of its four members fails before
  // any request; a policy that exists already is the service's 409.
  core::Result<neutron::RBACPolicy> Create(const core::Context& ctx,
                                           const neutron::RBACPolicyCreateOpts& opts) const;
  // DELETE rbac-policies/{id}; 202 or 204. A policy that is gone is the service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

}  // namespace sdi
