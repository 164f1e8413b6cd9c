#include "connector/internal/openstack/keystone/user.h"

#include <nlohmann/json.hpp>

namespace keystone {

void from_json(const nlohmann::json& j, User& u) {
  u.id = StringMember(j, "id");
  u.name = StringMember(j, "name");
  u.description = StringMember(j, "description");
  u.domain_id = StringMember(j, "domain_id");
  u.default_project_id = StringMember(j, "default_project_id");
  u.enabled = BoolMember(j, "enabled");
  u.links = LinksMember(j, "links");
  u.options = OptionsMember(j, "options");
  u.password_expires_at = TimeMember(j, "password_expires_at");
}

core::Result<nlohmann::json> UserCreateOpts::ToBody() const {
  if (name.empty()) return NameRequired("user");
  nlohmann::json u = nlohmann::json::object();
  PutString(u, "name", name);
  PutString(u, "default_project_id", default_project_id);
  PutString(u, "description", description);
  PutString(u, "domain_id", domain_id);
  PutBool(u, "enabled", enabled);
  PutOptions(u, "options", options);
  PutString(u, "password", password.Reveal());
  return nlohmann::json{{"user", std::move(u)}};
}

urlx::Values UserListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  QueryBool(q, "enabled", enabled);
  QueryString(q, "idp_id", idp_id);
  QueryString(q, "name", name);
  QueryString(q, "password_expires_at", password_expires_at);
  QueryString(q, "protocol_id", protocol_id);
  QueryString(q, "unique_id", unique_id);
  return q;
}

}  // namespace keystone
