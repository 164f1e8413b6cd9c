#include "connector/internal/openstack/sdi/network_qos_policies.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<QoSPolicy>> NetworkServiceQoSPolicies::List(
    const core::Context& ctx, const neutron::QoSPolicyListOpts& opts) const {
  auto got = ListOperation<neutron::QoSPolicy>(holder_, ctx, "qos-policies.list",
                                               ListFirstCall({"qos", "policies"}, opts.ToQuery()),
                                               NetworkPaging("policies"));
  if (!got.ok()) return got.error();
  return AsRecords<QoSPolicy>(std::move(*got), *this);
}

core::Result<QoSPolicy> NetworkServiceQoSPolicies::Create(
    const core::Context& ctx, const neutron::QoSPolicyCreateOpts& opts) const {
  auto got = ObjectOperation<neutron::QoSPolicy>(
      holder_, ctx, "qos-policies.create",
      Call::WithBody("POST", {"qos", "policies"}, opts.ToBody(), {201}), "policy");
  if (!got.ok()) return got.error();
  return QoSPolicy{std::move(*got), *this};
}

core::Result<QoSPolicy> NetworkServiceQoSPolicies::Update(
    const core::Context& ctx, const std::string& id,
    const neutron::QoSPolicyUpdateOpts& opts) const {
  auto got = ObjectOperation<neutron::QoSPolicy>(
      holder_, ctx, "qos-policies.update",
      Call::WithBody("PUT", {"qos", "policies", id}, opts.ToBody(), {200}), "policy");
  if (!got.ok()) return got.error();
  return QoSPolicy{std::move(*got), *this};
}

core::Error NetworkServiceQoSPolicies::Delete(const core::Context& ctx,
                                              const std::string& id) const {
  return RequestOperation(holder_, ctx, "qos-policies.delete",
                          Call::Delete({"qos", "policies", id}));
}

}  // namespace sdi
