#include "connector/internal/openstack/neutron/network.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/neutron/fields.h"

namespace neutron {

using keystone::BoolMember;
using keystone::StringListMember;
using keystone::StringMember;
using keystone::TimeMember;

void from_json(const nlohmann::json& j, Network& n) {
  n.id = StringMember(j, "id");
  n.name = StringMember(j, "name");
  n.description = StringMember(j, "description");
  n.admin_state_up = BoolMember(j, "admin_state_up");
  n.status = StringMember(j, "status");
  n.subnets = StringListMember(j, "subnets");
  n.tenant_id = StringMember(j, "tenant_id");
  n.project_id = StringMember(j, "project_id");
  n.shared = BoolMember(j, "shared");
  n.availability_zone_hints = StringListMember(j, "availability_zone_hints");
  n.tags = StringListMember(j, "tags");
  n.revision_number = IntMember(j, "revision_number");
  n.created_at = TimeMember(j, "created_at");
  n.updated_at = TimeMember(j, "updated_at");
}

urlx::Values NetworkListOpts::ToQuery() const {
  using keystone::QueryBool;
  using keystone::QueryString;
  urlx::Values q;
  QueryString(q, "status", status);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  QueryBool(q, "admin_state_up", admin_state_up);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryBool(q, "shared", shared);
  QueryString(q, "id", id);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron
