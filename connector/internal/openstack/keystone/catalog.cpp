#include "connector/internal/openstack/keystone/catalog.h"

#include <nlohmann/json.hpp>

namespace keystone {

void from_json(const nlohmann::json& j, CatalogService& s) {
  s.id = StringMember(j, "id");
  s.type = StringMember(j, "type");
  s.enabled = BoolMember(j, "enabled");
  s.links = LinksMember(j, "links");
}

void from_json(const nlohmann::json& j, CatalogEndpoint& e) {
  e.id = StringMember(j, "id");
  e.interface = StringMember(j, "interface");
  e.name = StringMember(j, "name");
  e.region = StringMember(j, "region");
  e.service_id = StringMember(j, "service_id");
  e.url = StringMember(j, "url");
  e.enabled = BoolMember(j, "enabled");
}

urlx::Values CatalogServiceListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "type", type);
  QueryString(q, "name", name);
  return q;
}

urlx::Values CatalogEndpointListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "interface", interface);
  QueryString(q, "service_id", service_id);
  QueryString(q, "region_id", region_id);
  return q;
}

}  // namespace keystone
