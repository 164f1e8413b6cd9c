/*
 * Sends the bandwidth-limit rule requests of one QoS policy through the facade's holder, each
 * under its own operation name. List reads every page under the "bandwidth_limit_rules" key and
 * applies the direction filter itself once all rules have arrived. Create and Update send the
 * options as a body and unwrap the single "bandwidth_limit_rule" object of the answer.
 */
#include "connector/internal/openstack/sdi/network_bandwidth_limit_rules.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

namespace {
// Used both as the last path segment and as the key the pages carry their items under.
constexpr const char* kRules = "bandwidth_limit_rules";
}  // namespace

core::Result<std::vector<neutron::BandwidthLimitRule>> NetworkServiceBandwidthLimitRules::List(
    const core::Context& ctx, const std::string& policy_id,
    const neutron::BandwidthLimitRuleListOpts& opts) const {
  // The service refuses "direction" as a filter of this list (400, "invalid attribute for
  // filtering"): the direction is selected here, from all of the policy's rules.
  neutron::BandwidthLimitRuleListOpts sent = opts;
  // Only the direction is dropped; every other filter still goes to the service.
  sent.direction.clear();
  auto rules = RunListOperation<neutron::BandwidthLimitRule>(
      holder_, ctx, "qos-bandwidth-limit-rules.list",
      ListCall({"qos", "policies", policy_id, kRules}, sent.ToQuery()), NetworkPaging(kRules));
  // On error, or when no direction was asked for, the list is returned as it came, unfiltered.
  if (!rules.ok() || opts.direction.empty()) return rules;
  std::vector<neutron::BandwidthLimitRule> out;
  for (neutron::BandwidthLimitRule& r : *rules) {
    // An exact match: asking for "egress" keeps only egress rules and drops any rule whose
    // direction differs or is empty.
    if (r.direction == opts.direction) out.push_back(std::move(r));
  }
  return out;
}

core::Result<neutron::BandwidthLimitRule> NetworkServiceBandwidthLimitRules::Create(
    const core::Context& ctx, const std::string& policy_id,
    const neutron::BandwidthLimitRuleCreateOpts& opts) const {
  // Only 201 is accepted as success.
  return RunObjectOperation<neutron::BandwidthLimitRule>(
      holder_, ctx, "qos-bandwidth-limit-rules.create",
      Call::WithBody("POST", {"qos", "policies", policy_id, kRules}, opts.ToBody(), {201}),
      "bandwidth_limit_rule");
}

core::Result<neutron::BandwidthLimitRule> NetworkServiceBandwidthLimitRules::Update(
    const core::Context& ctx, const std::string& policy_id, const std::string& rule_id,
    const neutron::BandwidthLimitRuleUpdateOpts& opts) const {
  // Only 200 is accepted as success.
  return RunObjectOperation<neutron::BandwidthLimitRule>(
      holder_, ctx, "qos-bandwidth-limit-rules.update",
      Call::WithBody("PUT", {"qos", "policies", policy_id, kRules, rule_id}, opts.ToBody(), {200}),
      "bandwidth_limit_rule");
}

}  // namespace sdi
