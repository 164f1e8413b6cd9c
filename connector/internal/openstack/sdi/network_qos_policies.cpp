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
  return RunRecordOperation<QoSPolicy>(
      *this, ctx, "qos-policies.create",
      Call::WithBody("POST", {"qos", "policies"}, opts.ToBody(), {201}), "policy");
}

core::Result<QoSPolicy> NetworkServiceQoSPolicies::Update(
    const core::Context& ctx, const std::string& id,
    const neutron::QoSPolicyUpdateOpts& opts) const {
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
