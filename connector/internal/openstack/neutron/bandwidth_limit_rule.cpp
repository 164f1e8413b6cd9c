/*
 * Maps bandwidth-limit rules to and from JSON and builds the query of their list filters. The read
 * record takes each member as optional. The create and update records differ in which members they
 * leave out: create always writes max_kbps but drops a zero burst and an empty direction, while
 * update writes each rate whenever its optional holds a value. Both ToBody methods wrap the
 * encoded record under "bandwidth_limit_rule".
 */
#include "connector/internal/openstack/neutron/bandwidth_limit_rule.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryInt;

using keystone::QueryString;

constexpr auto JsonFields(jsonrec::Tag<BandwidthLimitRule>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &BandwidthLimitRule::id),
                         Optional("tenant_id", &BandwidthLimitRule::tenant_id),
                         Optional("max_kbps", &BandwidthLimitRule::max_kbps),
                         Optional("max_burst_kbps", &BandwidthLimitRule::max_burst_kbps),
                         Optional("direction", &BandwidthLimitRule::direction),
                         Optional("tags", &BandwidthLimitRule::tags));
}

urlx::Values BandwidthLimitRuleListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "tenant_id", tenant_id);
  QueryInt(q, "max_kbps", max_kbps);
  QueryInt(q, "max_burst_kbps", max_burst_kbps);
  QueryString(q, "direction", direction);
  // Page and tag keys come after the rule's own filters, and both helpers add only the keys that
  // are set.
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

constexpr auto JsonFields(jsonrec::Tag<BandwidthLimitRuleCreateOpts>) {
  using O = BandwidthLimitRuleCreateOpts;
  // Optional here rather than OmitEmpty keeps max_kbps in the body even when it is 0.
  return jsonrec::Fields(jsonrec::Optional("max_kbps", &O::max_kbps),
                         jsonrec::OmitEmpty("max_burst_kbps", &O::max_burst_kbps),
                         jsonrec::OmitEmpty("direction", &O::direction));
}

nlohmann::json BandwidthLimitRuleCreateOpts::ToBody() const {
  return nlohmann::json{{"bandwidth_limit_rule", jsonrec::Encode<nlohmann::json>(*this)}};
}

constexpr auto JsonFields(jsonrec::Tag<BandwidthLimitRuleUpdateOpts>) {
  using O = BandwidthLimitRuleUpdateOpts;
  // Both rates are std::optional, so a given 0 is written while an unset rate sends no member.
  return jsonrec::Fields(jsonrec::Optional("max_kbps", &O::max_kbps),
                         jsonrec::Optional("max_burst_kbps", &O::max_burst_kbps),
                         jsonrec::OmitEmpty("direction", &O::direction));
}

nlohmann::json BandwidthLimitRuleUpdateOpts::ToBody() const {
  return nlohmann::json{{"bandwidth_limit_rule", jsonrec::Encode<nlohmann::json>(*this)}};
}

}  // namespace neutron

JSONREC_DEFINE_TABLE_CODEC(neutron::BandwidthLimitRule)
