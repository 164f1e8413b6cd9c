#include "connector/internal/openstack/neutron/qos_policy.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/neutron/fields.h"

namespace neutron {

using keystone::BoolMember;
using keystone::PutBool;
using keystone::PutString;
using keystone::QueryBool;
using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, QoSPolicy& p) {
  p.id = StringMember(j, "id");
  p.name = StringMember(j, "name");
  p.description = StringMember(j, "description");
  p.tenant_id = StringMember(j, "tenant_id");
  p.project_id = StringMember(j, "project_id");
  p.is_default = BoolMember(j, "is_default");
  p.shared = BoolMember(j, "shared");
  p.revision_number = IntMember(j, "revision_number");
  p.rules.clear();
  auto rules = j.find("rules");
  if (rules != j.end() && !rules->is_null()) {
    if (!rules->is_array()) {
      throw nlohmann::json::type_error::create(302, "rules must be a list", &*rules);
    }
    for (const auto& r : *rules) p.rules.push_back(r.dump());
  }
  p.tags = keystone::StringListMember(j, "tags");
  p.created_at = keystone::TimeMember(j, "created_at");
  p.updated_at = keystone::TimeMember(j, "updated_at");
}

urlx::Values QoSPolicyListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  QueryInt(q, "revision_number", revision_number);
  QueryBool(q, "is_default", is_default);
  QueryBool(q, "shared", shared);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

nlohmann::json QoSPolicyCreateOpts::ToBody() const {
  nlohmann::json p = nlohmann::json::object();
  p["name"] = name;
  PutString(p, "tenant_id", tenant_id);
  PutString(p, "project_id", project_id);
  PutBool(p, "shared", shared);
  PutString(p, "description", description);
  PutBool(p, "is_default", is_default);
  return nlohmann::json{{"policy", std::move(p)}};
}

nlohmann::json QoSPolicyUpdateOpts::ToBody() const {
  nlohmann::json p = nlohmann::json::object();
  PutString(p, "name", name);
  PutBool(p, "shared", shared);
  if (description) p["description"] = *description;
  PutBool(p, "is_default", is_default);
  return nlohmann::json{{"policy", std::move(p)}};
}

}  // namespace neutron
