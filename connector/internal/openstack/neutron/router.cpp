/*
 * Maps routers and the interface request to and from the networking service's JSON. A router
 * decodes through the key table below, in which the external gateway object is reduced to its
 * network id. ToQuery turns the list filters into query values, followed by paging and tag keys.
 * RouterInterfaceOpts::ToBody checks that exactly one of port and subnet is named before it
 * encodes the bare object.
 */
#include "connector/internal/openstack/neutron/router.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/nova/wire.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryString;

namespace {

// The part of "external_gateway_info" that is kept: the external network's id.
struct ExternalGateway {
  std::string network_id;
};

// Only network_id is read from the gateway object, so other keys in it, such as snat, are ignored.
constexpr auto JsonFields(jsonrec::Tag<ExternalGateway>) {
  return jsonrec::Fields(jsonrec::Optional("network_id", &ExternalGateway::network_id));
}

}  // namespace

// A gateway that is not an object reads as none.
constexpr auto JsonFields(jsonrec::Tag<Router>) {
  using jsonrec::Optional;
  // OnlyAs reads the gateway through ExternalGateway's network_id only when the value is a JSON
  // object. For example, {"network_id":"ext","snat":true} gives "ext", while the string "none"
  // decodes without error to an empty id.
  return jsonrec::Fields(
      Optional("id", &Router::id), Optional("name", &Router::name),
      Optional("description", &Router::description),
      Optional("admin_state_up", &Router::admin_state_up), Optional("status", &Router::status),
      Optional("external_gateway_info", &Router::gateway_network_id)
          .With(nova::OnlyAs<nova::Kind::kObject, nova::InObject<&ExternalGateway::network_id>>{}),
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

// Exactly one of the two is set when the body is written.
constexpr auto JsonFields(jsonrec::Tag<RouterInterfaceOpts>) {
  using jsonrec::OmitEmpty;
  return jsonrec::Fields(OmitEmpty("port_id", &RouterInterfaceOpts::port_id),
                         OmitEmpty("subnet_id", &RouterInterfaceOpts::subnet_id));
}

core::Result<nlohmann::json> RouterInterfaceOpts::ToBody() const {
  // Comparing the two emptiness flags catches both refused cases at once. ("", "") and ("p", "s")
  // compare equal and are refused, while ("p", "") passes.
  if (port_id.empty() == subnet_id.empty()) {
    return core::New("a router interface is named by its port or its subnet, not both");
  }
  // No wrapping key is added. OmitEmpty drops the empty member, leaving a bare {"port_id":...} or
  // {"subnet_id":...}.
  return jsonrec::Encode<nlohmann::json>(*this);
}

}  // namespace neutron

// Defines the Router codec from the key table above.
JSONREC_DEFINE_TABLE_CODEC(neutron::Router)
