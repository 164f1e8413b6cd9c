// The catalog operations of the identity service: "catalog-services.list" and
// "catalog-endpoints.list". Their records are returned as the service wrote them.
#pragma once

#include <vector>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

class IdentityServiceCatalogServices : public Facade {
 public:
  using Facade::Facade;

  // GET services with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<keystone::CatalogService>> List(
      const core::Context& ctx, const keystone::CatalogServiceListOpts& opts) const;
};

class IdentityServiceCatalogEndpoints : public Facade {
 public:
  using Facade::Facade;

  // GET endpoints with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<keystone::CatalogEndpoint>> List(
      const core::Context& ctx, const keystone::CatalogEndpointListOpts& opts) const;
};

}  // namespace sdi
