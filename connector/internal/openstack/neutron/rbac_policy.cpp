#include "connector/internal/openstack/neutron/rbac_policy.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"

namespace neutron {

using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, RBACPolicy& p) {
  p.id = StringMember(j, "id");
  p.action = StringMember(j, "action");
  p.object_type = StringMember(j, "object_type");
  p.object_id = StringMember(j, "object_id");
  p.target_tenant = StringMember(j, "target_tenant");
  p.tenant_id = StringMember(j, "tenant_id");
  p.project_id = StringMember(j, "project_id");
  p.tags = keystone::StringListMember(j, "tags");
}

urlx::Values RBACPolicyListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "target_tenant", target_tenant);
  QueryString(q, "object_type", object_type);
  QueryString(q, "object_id", object_id);
  QueryString(q, "action", action);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

core::Result<nlohmann::json> RBACPolicyCreateOpts::ToBody() const {
  nlohmann::json p = nlohmann::json::object();
  for (auto [key, value] :
       {std::pair{"action", &action}, std::pair{"object_type", &object_type},
        std::pair{"target_tenant", &target_tenant}, std::pair{"object_id", &object_id}}) {
    if (value->empty()) return core::New(std::string("rbac policy needs ") + key);
    p[key] = *value;
  }
  if (!project_id.empty()) p["project_id"] = project_id;
  return nlohmann::json{{"rbac_policy", std::move(p)}};
}

}  // namespace neutron
