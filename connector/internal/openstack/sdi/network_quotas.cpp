/*
 * Maps the 16 network quota counters to their JSON keys by position, and sends quota updates and
 * deletes for one project. Counters lists a record's members in the order of kNetworkQuotaKeys,
 * and CounterFields joins the two by index into jsonrec fields. The same table thus serves
 * NetworkQuota, whose plain ints are decoded from answers, and NetworkQuotaUpdateOpts, whose
 * optional ints are encoded into requests. Update gets the body from the builder, strips the VPN
 * counters when the service lacks the VPN extension, and only then sends the PUT, decoding the
 * answer's "quota" object.
 */
#include "connector/internal/openstack/sdi/network_quotas.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "connector/internal/openstack/sdi/network_extensions.h"
#include "connector/internal/openstack/sdi/operation.h"
#include "pkg/logcore/context.h"

namespace sdi {

namespace {

// The counters of a record in the order of kNetworkQuotaKeys.
template <class Record, class Field>
constexpr std::array<Field Record::*, 16> Counters() {
  // Keep this order in step with kNetworkQuotaKeys. CounterFields pairs members[I] with
  // kNetworkQuotaKeys[I], so index 8 joins subnet_pool with "subnetpool" and index 13 joins
  // ip_sec_site_connection with "ipsec_site_connection". Swapping two lines here would read and
  // send each of the two counters under the other's key.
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

// One field per counter, keyed by kNetworkQuotaKeys.
template <class Record, class Field, size_t... I>
constexpr auto CounterFields(std::index_sequence<I...>) {
  constexpr auto members = Counters<Record, Field>();
  // Expands to one field for each index from 0 to 15. The tests show that an absent key leaves a
  // record's counter at 0 and an empty optional leaves its key out of the body.
  return jsonrec::Fields(jsonrec::Optional(kNetworkQuotaKeys[I], members[I])...);
}

constexpr auto JsonFields(jsonrec::Tag<NetworkQuota>) {
  return CounterFields<NetworkQuota, int>(std::make_index_sequence<kNetworkQuotaKeys.size()>{});
}

// A counter is sent whenever it is given, also 0.
constexpr auto JsonFields(jsonrec::Tag<NetworkQuotaUpdateOpts>) {
  return CounterFields<NetworkQuotaUpdateOpts, std::optional<int>>(
      std::make_index_sequence<kNetworkQuotaKeys.size()>{});
}

core::Result<nlohmann::json> NetworkQuotaUpdateOpts::ToQuotaUpdateMap() const {
  return nlohmann::json{{"quota", jsonrec::Encode<nlohmann::json>(*this)}};
}

// Changes nothing and asks nothing when the body has no "quota" object or holds none of the five
// VPN keys, so an update of other counters sends no extension lookup. A failed lookup fails the
// update before any PUT. Without the extension, {"floatingip":5,"ipsec_site_connection":3} becomes
// {"floatingip":5}.
core::Error NetworkServiceQuotas::LeaveOutVPNCountersWithoutTheExtension(
    const core::Context& ctx, nlohmann::json& body) const {
  static const char* const kVPNCounters[] = {"vpnservice", "ipsec_site_connection", "ipsecpolicy",
                                             "ikepolicy", "endpoint_group"};
  auto quota = body.find("quota");
  if (quota == body.end() || !quota->is_object()) return {};
  if (std::none_of(std::begin(kVPNCounters), std::end(kVPNCounters),
                   [&](const char* k) { return quota->contains(k); })) {
    return {};
  }
  auto vpn = NetworkServiceExtensions(holder_).Has(ctx, kVPNExtension);
  if (!vpn.ok()) return core::Wrap(vpn.error(), "failed to learn the network service's extensions");
  if (*vpn) return {};
  // The service refuses counters of an extension it has not loaded (400).
  for (const char* k : kVPNCounters) quota->erase(k);
  logcore::FromContext(ctx).Debug("network service has no VPN extension: VPN quotas left out");
  return {};
}

core::Result<NetworkQuota> NetworkServiceQuotas::Update(
    const core::Context& ctx, const std::string& project_id,
    const NetworkQuotaUpdateOptsBuilder& opts) const {
  auto body = opts.ToQuotaUpdateMap();
  if (!body.ok()) return errorx::WithStack(body.error());
  if (core::Error err = LeaveOutVPNCountersWithoutTheExtension(ctx, *body)) return err;
  return RunObjectOperation<NetworkQuota>(
      holder_, ctx, "network.quotas.update",
      Call::WithBody("PUT", {"quotas", project_id}, *body, {200}), "quota");
}

core::Error NetworkServiceQuotas::Delete(const core::Context& ctx,
                                         const std::string& project_id) const {
  return RunRequestOperation(holder_, ctx, "network.quotas.delete",
                             Call::Delete({"quotas", project_id}, {204}));
}

}  // namespace sdi

JSONREC_DEFINE_TABLE_CODEC(sdi::NetworkQuota)
