/*
 * Maps the identity service's catalog records to JSON through field tables, and turns the list
 * filters into query values. Every field is optional, so a member that is missing from an answer
 * leaves its default.
 */
#include "connector/internal/openstack/keystone/catalog.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

constexpr auto JsonFields(jsonrec::Tag<CatalogService>) {
  using jsonrec::Optional;
  using S = CatalogService;
  return jsonrec::Fields(Optional("id", &S::id), Optional("type", &S::type),
                         Optional("enabled", &S::enabled),
                         Optional("links", &S::links).With(LinksCodec{}));
}

constexpr auto JsonFields(jsonrec::Tag<CatalogEndpoint>) {
  using jsonrec::Optional;
  using E = CatalogEndpoint;
  return jsonrec::Fields(Optional("id", &E::id), Optional("interface", &E::interface),
                         Optional("name", &E::name), Optional("region", &E::region),
                         Optional("service_id", &E::service_id), Optional("url", &E::url),
                         Optional("enabled", &E::enabled));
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
  // The endpoint filter goes out under "region_id", while the record itself keeps its region under
  // "region".
  QueryString(q, "region_id", region_id);
  return q;
}

}  // namespace keystone

// The codec definitions sit outside the namespace, matching the declarations at the end of the
// header.
JSONREC_DEFINE_TABLE_CODEC(keystone::CatalogService)
JSONREC_DEFINE_TABLE_CODEC(keystone::CatalogEndpoint)
