#include "connector/internal/openstack/neutron/security_group.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"

namespace neutron {

using keystone::BoolMember;
using keystone::StringListMember;
using keystone::StringMember;
using keystone::TimeMember;

void from_json(const nlohmann::json& j, SecurityGroup& g) {
  g.id = StringMember(j, "id");
  g.name = StringMember(j, "name");
  g.description = StringMember(j, "description");
  g.security_group_rules.clear();
  auto rules = j.find("security_group_rules");
  if (rules != j.end() && !rules->is_null()) {
    g.security_group_rules = rules->get<std::vector<SecurityGroupRule>>();
  }
  g.stateful = BoolMember(j, "stateful");
  g.tenant_id = StringMember(j, "tenant_id");
  g.project_id = StringMember(j, "project_id");
  g.tags = StringListMember(j, "tags");
  g.created_at = TimeMember(j, "created_at");
  g.updated_at = TimeMember(j, "updated_at");
}

urlx::Values SecurityGroupListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryString(q, "id", id);
  keystone::QueryString(q, "name", name);
  keystone::QueryString(q, "description", description);
  keystone::QueryBool(q, "stateful", stateful);
  keystone::QueryString(q, "tenant_id", tenant_id);
  keystone::QueryString(q, "project_id", project_id);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron
