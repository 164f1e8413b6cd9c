/*
 * Lists, creates and deletes the networking service's RBAC policies, returning its own
 * neutron::RBACPolicy objects with no facade attached. Create builds its body first and returns
 * the builder's error without sending anything. The list follows pages through
 * NetworkPaging("rbac_policies"), though in the tests the service answers with all policies at
 * once.
 */
#include "connector/internal/openstack/sdi/network_rbac_policies.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<neutron::RBACPolicy>> NetworkServiceRBACPolicies::List(
    const core::Context& ctx, const neutron::RBACPolicyListOpts& opts) const {
  return RunListOperation<neutron::RBACPolicy>(holder_, ctx, "rbac-policies.list",
                                               ListCall({"rbac-policies"}, opts.ToQuery()),
                                               NetworkPaging("rbac_policies"));
}

core::Result<neutron::RBACPolicy> NetworkServiceRBACPolicies::Create(
    const core::Context& ctx, const neutron::RBACPolicyCreateOpts& opts) const {
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  return RunObjectOperation<neutron::RBACPolicy>(
      holder_, ctx, "rbac-policies.create",
      Call::WithBody("POST", {"rbac-policies"}, *body, {201, 202}), "rbac_policy");
}

core::Error NetworkServiceRBACPolicies::Delete(const core::Context& ctx,
                                               const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "rbac-policies.delete",
                             Call::Delete({"rbac-policies", id}));
}

}  // namespace sdi
