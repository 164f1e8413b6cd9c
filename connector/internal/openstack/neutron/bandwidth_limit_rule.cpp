#include "connector/internal/openstack/neutron/bandwidth_limit_rule.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/neutron/fields.h"

namespace neutron {

using keystone::PutString;
using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, BandwidthLimitRule& r) {
  r.id = StringMember(j, "id");
  r.tenant_id = StringMember(j, "tenant_id");
  r.max_kbps = IntMember(j, "max_kbps");
  r.max_burst_kbps = IntMember(j, "max_burst_kbps");
  r.direction = StringMember(j, "direction");
  r.tags = keystone::StringListMember(j, "tags");
}

urlx::Values BandwidthLimitRuleListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "tenant_id", tenant_id);
  QueryInt(q, "max_kbps", max_kbps);
  QueryInt(q, "max_burst_kbps", max_burst_kbps);
  QueryString(q, "direction", direction);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

nlohmann::json BandwidthLimitRuleCreateOpts::ToBody() const {
  nlohmann::json r = nlohmann::json::object();
  r["max_kbps"] = max_kbps;
  PutInt(r, "max_burst_kbps", max_burst_kbps);
  PutString(r, "direction", direction);
  return nlohmann::json{{"bandwidth_limit_rule", std::move(r)}};
}

nlohmann::json BandwidthLimitRuleUpdateOpts::ToBody() const {
  nlohmann::json r = nlohmann::json::object();
  PutGivenInt(r, "max_kbps", max_kbps);
  PutGivenInt(r, "max_burst_kbps", max_burst_kbps);
  PutString(r, "direction", direction);
  return nlohmann::json{{"bandwidth_limit_rule", std::move(r)}};
}

}  // namespace neutron
