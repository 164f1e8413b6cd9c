// The group operations of the identity service: "groups.create", "groups.get", "groups.list",
// "groups.delete", "groups.assign-project-role" and "groups.revoke-project-role".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/group.h"
#include "connector/internal/openstack/keystone/role_assignment.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct Group;

class IdentityServiceGroups : public Facade {
 public:
  using Facade::Facade;

  // POST groups; 201. An empty name fails before any request.
  core::Result<Group> Create(const core::Context& ctx, const keystone::GroupCreateOpts& opts) const;
  // GET groups/{id}; 200.
  core::Result<Group> Get(const core::Context& ctx, const std::string& id) const;
  // GET groups with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<Group>> List(const core::Context& ctx,
                                        const keystone::GroupListOpts& opts) const;
  // DELETE groups/{id}; 202 or 204.
  core::Error Delete(const core::Context& ctx, const std::string& id) const;
  // The request of "roles.assign" under its own name; 204. Despite the name it takes any
  // assignment (a user, a domain); an invalid one fails before any request.
  core::Error AssignProjectRole(const core::Context& ctx, const std::string& role_id,
                                const keystone::RoleAssignment& assignment) const;
  // DELETE of the assignment's path; 204. An invalid assignment fails before any request.
  core::Error RevokeProjectRole(const core::Context& ctx, const std::string& role_id,
                                const keystone::RoleAssignment& assignment) const;
};

// A group as the identity service returned it, with the facade that returned it.
struct Group : keystone::Group {
  using Object = keystone::Group;

  IdentityServiceGroups service;
};

}  // namespace sdi
