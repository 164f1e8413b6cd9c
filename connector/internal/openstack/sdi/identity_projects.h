// The project operations of the identity service: "projects.create", "projects.get",
// "projects.list" and "projects.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/project.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct Project;

class IdentityServiceProjects : public Facade {
 public:
  using Facade::Facade;

  // POST projects; 201 or 202. An empty name fails before any request.
  core::Result<Project> Create(const core::Context& ctx,
                               const keystone::ProjectCreateOpts& opts) const;
  // GET projects/{id}; 200.
  core::Result<Project> Get(const core::Context& ctx, const std::string& id) const;
  // GET projects with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<Project>> List(const core::Context& ctx,
                                          const keystone::ProjectListOpts& opts) const;
  // DELETE projects/{id}; 202 or 204. A project that does not exist is the service's 404.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
};

// A project as the identity service returned it, with the facade that returned it.
struct Project : keystone::Project {
  using Object = keystone::Project;

  IdentityServiceProjects service;
};

}  // namespace sdi
