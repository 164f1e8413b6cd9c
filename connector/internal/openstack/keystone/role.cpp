#include "connector/internal/openstack/keystone/role.h"

#include <nlohmann/json.hpp>

namespace keystone {

void from_json(const nlohmann::json& j, Role& r) {
  r.id = StringMember(j, "id");
  r.name = StringMember(j, "name");
  r.domain_id = StringMember(j, "domain_id");
  r.links = LinksMember(j, "links");
}

urlx::Values RoleListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  QueryString(q, "name", name);
  return q;
}

}  // namespace keystone
