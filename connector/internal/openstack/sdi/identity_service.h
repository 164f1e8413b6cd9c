// IdentityService: the facade over the cluster's identity service (Identity API v3): the
// accessors of its kinds of resources, the endpoint search in the catalog, and free requests
// through the runner.
//
// The scope of the client's token bounds what the lists see: a domain-scoped token (the root
// hub's) lists the projects, users, groups and role assignments of its own domain only; a
// resource of another domain needs a client scoped there. The service does not page its
// lists, and one cut at its list_limit fails with kListTruncated: filter on the server (by
// name, tag or domain) as narrowly as the API allows, above all when looking for one resource.
#pragma once

#include <functional>
#include <string>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "connector/internal/openstack/sdi/identity_catalog.h"
#include "connector/internal/openstack/sdi/identity_domains.h"
#include "connector/internal/openstack/sdi/identity_groups.h"
#include "connector/internal/openstack/sdi/identity_projects.h"
#include "connector/internal/openstack/sdi/identity_roles.h"
#include "connector/internal/openstack/sdi/identity_users.h"

namespace sdi {

class IdentityService : public Facade {
 public:
  using Facade::Facade;

  // The operations of each kind of resource, over this facade's service client.
  IdentityServiceUsers Users() const { return IdentityServiceUsers(holder_); }
  IdentityServiceRoles Roles() const { return IdentityServiceRoles(holder_); }
  IdentityServiceDomains Domains() const { return IdentityServiceDomains(holder_); }
  IdentityServiceProjects Projects() const { return IdentityServiceProjects(holder_); }
  IdentityServiceGroups Groups() const { return IdentityServiceGroups(holder_); }
  IdentityServiceCatalogServices CatalogServices() const {
    return IdentityServiceCatalogServices(holder_);
  }
  IdentityServiceCatalogEndpoints CatalogEndpoints() const {
    return IdentityServiceCatalogEndpoints(holder_);
  }

  // The first endpoint of interface `availability` of the first catalog service of
  // `service_type`; only that first service is examined. Errors: "listing catalog services:
  // <cause>", "no service found with type %q", "listing catalog endpoints: <cause>",
  // "no <availability> endpoint found for service %q".
  core::Result<keystone::CatalogEndpoint> FindEndpoint(const core::Context& ctx,
                                                       const std::string& service_type,
                                                       const std::string& availability) const;

  // Runs `fn` as the operation "service-client" with the attempt's identity service client,
  // for a request the facade does not offer: it gets the runner's retries, time-outs,
  // re-authentication and metrics. `fn` runs once per attempt, so it must tolerate running
  // more than once.
  core::Error ServiceClient(const core::Context& ctx,
                            const std::function<core::Error(const sdi::ServiceClient&)>& fn) const;
};

}  // namespace sdi
