#include "connector/internal/openstack/keystone/group.h"

#include <nlohmann/json.hpp>

namespace keystone {

void from_json(const nlohmann::json& j, Group& g) {
  g.id = StringMember(j, "id");
  g.name = StringMember(j, "name");
  g.description = StringMember(j, "description");
  g.domain_id = StringMember(j, "domain_id");
  g.links = LinksMember(j, "links");
}

core::Result<nlohmann::json> GroupCreateOpts::ToBody() const {
  if (name.empty()) return NameRequired("group");
  nlohmann::json g = nlohmann::json::object();
  PutString(g, "name", name);
  PutString(g, "description", description);
  PutString(g, "domain_id", domain_id);
  return nlohmann::json{{"group", std::move(g)}};
}

urlx::Values GroupListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  QueryString(q, "name", name);
  return q;
}

}  // namespace keystone
