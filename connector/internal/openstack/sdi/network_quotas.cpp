#include "connector/internal/openstack/sdi/network_quotas.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/neutron/fields.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {

// The counters of a record in the order of kNetworkQuotaKeys.
template <class Record, class Field>
std::array<Field Record::*, 16> Counters() {
  return {&Record::floating_ip,
          &Record::network,
          &Record::port,
          &Record::rbac_policy,
          &Record::router,
          &Record::security_group,
          &Record::security_group_rule,
          &Record::subnet,
          &Record::subnet_pool,
          &Record::trunk,
          &Record::security_group_device,
          &Record::endpoint_group,
          &Record::vpn_service,
          &Record::ip_sec_site_connection,
          &Record::ip_sec_policy,
          &Record::ike_policy};
}

}  // namespace

void from_json(const nlohmann::json& j, NetworkQuota& q) {
  const auto fields = Counters<NetworkQuota, int>();
  for (size_t i = 0; i < fields.size(); ++i) {
    q.*fields[i] = neutron::IntMember(j, kNetworkQuotaKeys[i]);
  }
}

core::Result<nlohmann::json> NetworkQuotaUpdateOpts::ToQuotaUpdateMap() const {
  const auto fields = Counters<NetworkQuotaUpdateOpts, std::optional<int>>();
  nlohmann::json quota = nlohmann::json::object();
  for (size_t i = 0; i < fields.size(); ++i) {
    neutron::PutGivenInt(quota, kNetworkQuotaKeys[i], this->*fields[i]);
  }
  return nlohmann::json{{"quota", std::move(quota)}};
}

core::Result<NetworkQuota> NetworkServiceQuotas::Update(
    const core::Context& ctx, const std::string& project_id,
    const NetworkQuotaUpdateOptsBuilder& opts) const {
  auto body = opts.ToQuotaUpdateMap();
  if (!body.ok()) return errorx::WithStack(body.error());
  return RunObjectOperation<NetworkQuota>(
      holder_, ctx, "network.quotas.update",
      Call::WithBody("PUT", {"quotas", project_id}, *body, {200}), "quota");
}

}  // namespace sdi
