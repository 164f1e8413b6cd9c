// The security group rule operations of the networking service: "security-group-rules.list",
// "security-group-rules.create" and "security-group-rules.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/security_group_rule.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct SecurityGroupRule;

class NetworkServiceSecurityGroupRules : public Facade {
 public:
  using Facade::Facade;

  // GET security-group-rules with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<SecurityGroupRule>> List(
      const core::Context& ctx, const neutron::SecurityGroupRuleListOpts& opts) const;
  // POST security-group-rules; 201 or 202. A record without its direction, ethertype or
  // security group id fails before any request; a rule that exists already is the service's
  // 409.
  core::Result<SecurityGroupRule> Create(const core::Context& ctx,
                                         const neutron::SecurityGroupRuleCreateOpts& opts) const;
  // DELETE security-group-rules/{id}; 202 or 204. A rule that is gone is the service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

// A security group rule as the networking service returned it, with the facade that
// returned it.
struct SecurityGroupRule : neutron::SecurityGroupRule {
  using Object = neutron::SecurityGroupRule;

  NetworkServiceSecurityGroupRules service;
};

}  // namespace sdi
