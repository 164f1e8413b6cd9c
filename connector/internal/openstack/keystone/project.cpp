#include "connector/internal/openstack/keystone/project.h"

#include <nlohmann/json.hpp>

namespace keystone {

void from_json(const nlohmann::json& j, Project& p) {
  p.id = StringMember(j, "id");
  p.name = StringMember(j, "name");
  p.description = StringMember(j, "description");
  p.domain_id = StringMember(j, "domain_id");
  p.parent_id = StringMember(j, "parent_id");
  p.enabled = BoolMember(j, "enabled");
  p.is_domain = BoolMember(j, "is_domain");
  p.tags = StringListMember(j, "tags");
  p.options = OptionsMember(j, "options");
}

core::Result<nlohmann::json> ProjectCreateOpts::ToBody() const {
  if (name.empty()) return NameRequired("project");
  nlohmann::json p = nlohmann::json::object();
  PutString(p, "name", name);
  PutString(p, "domain_id", domain_id);
  PutBool(p, "enabled", enabled);
  PutBool(p, "is_domain", is_domain);
  PutString(p, "parent_id", parent_id);
  PutString(p, "description", description);
  PutStringList(p, "tags", tags);
  PutOptions(p, "options", options);
  return nlohmann::json{{"project", std::move(p)}};
}

urlx::Values ProjectListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  QueryBool(q, "enabled", enabled);
  QueryBool(q, "is_domain", is_domain);
  QueryString(q, "name", name);
  QueryString(q, "parent_id", parent_id);
  QueryList(q, "tags", tags);
  QueryList(q, "tags-any", tags_any);
  QueryList(q, "not-tags", not_tags);
  QueryList(q, "not-tags-any", not_tags_any);
  return q;
}

}  // namespace keystone
