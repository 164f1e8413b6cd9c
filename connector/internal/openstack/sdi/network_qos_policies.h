// The QoS policy operations of the networking service: "qos-policies.list",
// "qos-policies.create", "qos-policies.update" and "qos-policies.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/qos_policy.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct QoSPolicy;

class NetworkServiceQoSPolicies : public Facade {
 public:
  using Facade::Facade;

  // GET qos/policies with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<QoSPolicy>> List(const core::Context& ctx,
                                            const neutron::QoSPolicyListOpts& opts) const;
  // POST qos/policies; 201.
  core::Result<QoSPolicy> Create(const core::Context& ctx,
                                 const neutron::QoSPolicyCreateOpts& opts) const;
  // PUT qos/policies/{id}; 200.
  core::Result<QoSPolicy> Update(const core::Context& ctx, const std::string& id,
                                 const neutron::QoSPolicyUpdateOpts& opts) const;
  // DELETE qos/policies/{id}; 202 or 204.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

// A QoS policy as the networking service returned it, with the facade that returned it.
struct QoSPolicy : neutron::QoSPolicy {
  using Object = neutron::QoSPolicy;

  NetworkServiceQoSPolicies service;
};

}  // namespace sdi
