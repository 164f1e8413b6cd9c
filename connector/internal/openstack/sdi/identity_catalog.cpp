/*
 * Lists the identity catalog's services and endpoints with the identity paging, which follows
 * every "links.next" page. The items under "services" or "endpoints" are decoded into plain
 * keystone records; no facade is attached to them.
 */
#include "connector/internal/openstack/sdi/identity_catalog.h"

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<std::vector<keystone::CatalogService>> IdentityServiceCatalogServices::List(
    const core::Context& ctx, const keystone::CatalogServiceListOpts& opts) const {
  return RunListOperation<keystone::CatalogService>(
      holder_, ctx, "catalog-services.list", ListCall({"services"}, opts.ToQuery()), "services");
}

core::Result<std::vector<keystone::CatalogEndpoint>> IdentityServiceCatalogEndpoints::List(
    const core::Context& ctx, const keystone::CatalogEndpointListOpts& opts) const {
  return RunListOperation<keystone::CatalogEndpoint>(
      holder_, ctx, "catalog-endpoints.list", ListCall({"endpoints"}, opts.ToQuery()), "endpoints");
}

}  // namespace sdi
