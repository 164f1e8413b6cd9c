// The domain operations of the identity service: "domains.create", "domains.delete",
// "domains.list" and "domains.get".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/domain.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct Domain;

class IdentityServiceDomains : public Facade {
 public:
  using Facade::Facade;

  // POST domains; 201. An empty name fails before any request.
  core::Result<Domain> Create(const core::Context& ctx,
                              const keystone::DomainCreateOpts& opts) const;
  // DELETE domains/{id}; 202 or 204 (the service refuses an enabled domain).
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
  // GET domains with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<Domain>> List(const core::Context& ctx,
                                         const keystone::DomainListOpts& opts) const;
  // GET domains/{id}; 200.
  core::Result<Domain> Get(const core::Context& ctx, const std::string& id) const;
};

// A domain as the identity service returned it, with the facade that returned it.
struct Domain : keystone::Domain {
  using Object = keystone::Domain;

  IdentityServiceDomains service;
};

}  // namespace sdi
