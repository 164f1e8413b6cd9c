// The rule set of a tenant project's default security group: HTTPS in, everything out but
// TCP port 25 (IPv4 and IPv6).
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/neutron/security_group_rule.h"
#include "pkg/core/context.h"

namespace kpx {

// The 10 rules of the tenant's default group, in the order they are made.
std::vector<neutron::SecurityGroupRuleCreateOpts> defaultSecurityGroupRules(
    const std::string& group_id);

// Gives the project's default security group the 10 rules. Rules already there are kept (a
// repeated call changes nothing) and so are the tenant's own rules; the service's allow-all
// rules of a new default group (egress to anywhere, ingress from the group itself) are
// removed only after all 10 rules exist, so that a failure part-way never leaves the group
// blocking all traffic. Fails with "failed to find default security group: ..." when the
// project has no group named "default".
core::Error ConfigureSecurityGroup(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id);

}  // namespace kpx
