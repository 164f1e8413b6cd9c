#include "connector/internal/openstack/keystone/domain.h"

#include <nlohmann/json.hpp>

namespace keystone {

void from_json(const nlohmann::json& j, Domain& d) {
  d.id = StringMember(j, "id");
  d.name = StringMember(j, "name");
  d.description = StringMember(j, "description");
  d.enabled = BoolMember(j, "enabled");
  d.links = LinksMember(j, "links");
}

core::Result<nlohmann::json> DomainCreateOpts::ToBody() const {
  if (name.empty()) return NameRequired("domain");
  nlohmann::json d = nlohmann::json::object();
  PutString(d, "name", name);
  PutString(d, "description", description);
  PutBool(d, "enabled", enabled);
  return nlohmann::json{{"domain", std::move(d)}};
}

urlx::Values DomainListOpts::ToQuery() const {
  urlx::Values q;
  QueryBool(q, "enabled", enabled);
  QueryString(q, "name", name);
  return q;
}

}  // namespace keystone
