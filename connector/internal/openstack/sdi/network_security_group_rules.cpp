/*
 * Lists, creates and deletes security group rules. List and Create pass this facade to the record
 * runners, so each returned SecurityGroupRule carries the facade in its service member, and a
 * caller can delete the rule through it. Delete itself goes through the plain request runner.
 * Create returns a failed body check, such as a missing direction, before sending anything.
 */
#include "connector/internal/openstack/sdi/network_security_group_rules.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<SecurityGroupRule>> NetworkServiceSecurityGroupRules::List(
    const core::Context& ctx, const neutron::SecurityGroupRuleListOpts& opts) const {
  return RunRecordListOperation<SecurityGroupRule>(
      *this, ctx, "security-group-rules.list", ListCall({"security-group-rules"}, opts.ToQuery()),
      NetworkPaging("security_group_rules"));
}

core::Result<SecurityGroupRule> NetworkServiceSecurityGroupRules::Create(
    const core::Context& ctx, const neutron::SecurityGroupRuleCreateOpts& opts) const {
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  return RunRecordOperation<SecurityGroupRule>(
      *this, ctx, "security-group-rules.create",
      Call::WithBody("POST", {"security-group-rules"}, *body, {201, 202}), "security_group_rule");
}

core::Error NetworkServiceSecurityGroupRules::Delete(const core::Context& ctx,
                                                     const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "security-group-rules.delete",
                             Call::Delete({"security-group-rules", id}));
}

}  // namespace sdi
