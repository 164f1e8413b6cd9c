// The bandwidth-limit rule operations of a QoS policy: "qos-bandwidth-limit-rules.list",
// "qos-bandwidth-limit-rules.create" and "qos-bandwidth-limit-rules.update". The rules are
// returned as the service's objects, without a facade.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/bandwidth_limit_rule.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

class NetworkServiceBandwidthLimitRules : public Facade {
 public:
  using Facade::Facade;

  // GET qos/policies/{policy id}/bandwidth_limit_rules with the filters, all pages; 200, 204
  // or 300 for each page.
  core::Result<std::vector<neutron::BandwidthLimitRule>> List(
      const core::Context& ctx, const std::string& policy_id,
      const neutron::BandwidthLimitRuleListOpts& opts) const;
  // POST qos/policies/{policy id}/bandwidth_limit_rules; 201.
  core::Result<neutron::BandwidthLimitRule> Create(
      const core::Context& ctx, const std::string& policy_id,
      const neutron::BandwidthLimitRuleCreateOpts& opts) const;
  // PUT qos/policies/{policy id}/bandwidth_limit_rules/{rule id}; 200.
  core::Result<neutron::BandwidthLimitRule> Update(
      const core::Context& ctx, const std::string& policy_id, const std::string& rule_id,
      const neutron::BandwidthLimitRuleUpdateOpts& opts) const;
};

}  // namespace sdi
