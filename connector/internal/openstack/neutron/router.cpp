#include "connector/internal/openstack/neutron/router.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryString;

namespace {

// "external_gateway_info" read for its "network_id" alone; a gateway that is not an object
// reads as none.
struct GatewayNetworkCodec {
  template <class J>
  core::Error Decode(const J& j, std::string& out) const {
    out.clear();
    if (!j.is_object()) return {};
    auto id = j.find("network_id");
    if (id == j.end() || id->is_null()) return {};
    return jsonrec::AtKey(jsonrec::ValueCodec<std::string>::Decode(*id, out, {}), "network_id");
  }
  template <class J>
  void Encode(J& j, const std::string& network_id) const {
    j = J::object();
    j["network_id"] = network_id;
  }
};

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<Router>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &Router::id), Optional("name", &Router::name),
      Optional("description", &Router::description),
      Optional("admin_state_up", &Router::admin_state_up), Optional("status", &Router::status),
      Optional("external_gateway_info", &Router::gateway_network_id).With(GatewayNetworkCodec{}),
      Optional("tenant_id", &Router::tenant_id), Optional("project_id", &Router::project_id),
      Optional("tags", &Router::tags),
      Optional("created_at", &Router::created_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("updated_at", &Router::updated_at).With(jsonrec::Each<keystone::ServiceTime>{}));
}

urlx::Values RouterListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "status", status);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

core::Result<nlohmann::json> RouterInterfaceOpts::ToBody() const {
  if (port_id.empty() == subnet_id.empty()) {
    return core::New("a router interface is named by its port or its subnet, not both");
  }
  if (!port_id.empty()) return nlohmann::json{{"port_id", port_id}};
  return nlohmann::json{{"subnet_id", subnet_id}};
}

}  // namespace neutron

JSONREC_DEFINE_TABLE_CODEC(neutron::Router)
