/*
 * Catalog endpoint search, built on the two catalog lists, and the free-request entry point, which
 * hands fn straight to the holder's runner.
 */
#include "connector/internal/openstack/sdi/identity_service.h"

#include "pkg/strx/strx.h"

namespace sdi {

core::Result<keystone::CatalogEndpoint> IdentityService::FindEndpoint(
    const core::Context& ctx, const std::string& service_type,
    const std::string& availability) const {
  // Lists only services of the type and then takes the first. For example, with network services
  // net-1 (internal endpoint only) and net-2 (public endpoint only), a public search fails even
  // though net-2 has one.
  auto services = CatalogServices().List(ctx, {.type = service_type});
  if (!services.ok()) return core::Wrap(services.error(), "listing catalog services");
  if (services->empty())
    return core::New("no service found with type " + strx::Quote(service_type));
  auto endpoints =
      CatalogEndpoints().List(ctx, {.interface = availability, .service_id = services->front().id});
  if (!endpoints.ok()) return core::Wrap(endpoints.error(), "listing catalog endpoints");
  if (endpoints->empty()) {
    return core::New("no " + availability + " endpoint found for service " +
                     strx::Quote(service_type));
  }
  return endpoints->front();
}

core::Error IdentityService::ServiceClient(
    const core::Context& ctx,
    const std::function<core::Error(const sdi::ServiceClient&)>& fn) const {
  return holder_.Do(ctx, "service-client", fn);
}

}  // namespace sdi
