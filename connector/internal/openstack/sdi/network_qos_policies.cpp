/*
 * Lists, creates, updates and deletes QoS policies under qos/policies, whose list and single
 * answers use the keys "policies" and "policy". Create passes its POST to RunFindableRecordCreate
 * together with a list call and a matcher, so that after an attempt whose outcome is uncertain the
 * policy can be looked up rather than made twice.
 */
#include "connector/internal/openstack/sdi/network_qos_policies.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<QoSPolicy>> NetworkServiceQoSPolicies::List(
    const core::Context& ctx, const neutron::QoSPolicyListOpts& opts) const {
  return RunRecordListOperation<QoSPolicy>(*this, ctx, "qos-policies.list",
                                           ListCall({"qos", "policies"}, opts.ToQuery()),
                                           NetworkPaging("policies"));
}

core::Result<QoSPolicy> NetworkServiceQoSPolicies::Create(
    const core::Context& ctx, const neutron::QoSPolicyCreateOpts& opts) const {
  // The network service allows two policies of one name: a policy of the name and project
  // found after an uncertain attempt is the one that attempt made.
  const std::string& project = !opts.project_id.empty() ? opts.project_id : opts.tenant_id;
  // The lookup filters by name and project; with both ids empty only the name is sent, and any
  // policy of that name, in any project, matches.
  neutron::QoSPolicyListOpts look;
  look.name = opts.name;
  look.project_id = project;
  return RunFindableRecordCreate<QoSPolicy>(
      *this, ctx, "qos-policies.create",
      Call::WithBody("POST", {"qos", "policies"}, opts.ToBody(), {201}), "policy",
      ListCall({"qos", "policies"}, look.ToQuery()), NetworkPaging("policies"),
      [&opts, &project](const neutron::QoSPolicy& p) {
        // project_id is preferred over tenant_id, but a found policy may carry the project in
        // either field. The lambda holds references to opts and project, so it is valid only
        // during this call.
        return p.name == opts.name &&
               (project.empty() || p.project_id == project || p.tenant_id == project);
      });
}

core::Result<QoSPolicy> NetworkServiceQoSPolicies::Update(
    const core::Context& ctx, const std::string& id,
    const neutron::QoSPolicyUpdateOpts& opts) const {
  // Only 200 is accepted; the updated policy is read from under "policy".
  return RunRecordOperation<QoSPolicy>(
      *this, ctx, "qos-policies.update",
      Call::WithBody("PUT", {"qos", "policies", id}, opts.ToBody(), {200}), "policy");
}

core::Error NetworkServiceQoSPolicies::Delete(const core::Context& ctx,
                                              const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "qos-policies.delete",
                             Call::Delete({"qos", "policies", id}));
}

}  // namespace sdi
