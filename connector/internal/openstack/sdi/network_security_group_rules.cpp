#include "connector/internal/openstack/sdi/network_security_group_rules.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<SecurityGroupRule>> NetworkServiceSecurityGroupRules::List(
    const core::Context& ctx, const neutron::SecurityGroupRuleListOpts& opts) const {
  auto got = ListOperation<neutron::SecurityGroupRule>(
      holder_, ctx, "security-group-rules.list",
      ListFirstCall({"security-group-rules"}, opts.ToQuery()),
      NetworkPaging("security_group_rules"));
  if (!got.ok()) return got.error();
  return AsRecords<SecurityGroupRule>(std::move(*got), *this);
}

core::Result<SecurityGroupRule> NetworkServiceSecurityGroupRules::Create(
    const core::Context& ctx, const neutron::SecurityGroupRuleCreateOpts& opts) const {
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  auto got = ObjectOperation<neutron::SecurityGroupRule>(
      holder_, ctx, "security-group-rules.create",
      Call::WithBody("POST", {"security-group-rules"}, *body, {201, 202}), "security_group_rule");
  if (!got.ok()) return got.error();
  return SecurityGroupRule{std::move(*got), *this};
}

core::Error NetworkServiceSecurityGroupRules::Delete(const core::Context& ctx,
                                                     const std::string& id) const {
  return RequestOperation(holder_, ctx, "security-group-rules.delete",
                          Call::Delete({"security-group-rules", id}));
}

}  // namespace sdi
