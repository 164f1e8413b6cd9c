// The role operations of the identity service: "roles.list", "roles.assign",
// "roles.assign-to-subtree" and "roles.delete".
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/keystone/role.h"
#include "connector/internal/openstack/keystone/role_assignment.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

struct Role;

class IdentityServiceRoles : public Facade {
 public:
  using Facade::Facade;

  // GET roles with the filters, all pages; 200, 204 or 300 for each page.
  core::Result<std::vector<Role>> List(const core::Context& ctx,
                                       const keystone::RoleListOpts& opts) const;
  // PUT {projects|domains}/{id}/{users|groups}/{id}/roles/{role id}, no body; 204. An
  // assignment that does not name exactly one actor and one target fails before any request.
  core::Error Assign(const core::Context& ctx, const std::string& role_id,
                     const keystone::RoleAssignment& assignment) const;
  // PUT OS-INHERIT/projects/{project id}/users/{user id}/roles/{role id}/inherited_to_projects,
  // no body; 204 only: the user holds the role on every current and future sub-project of the
  // project, not on the project itself.
  core::Error AssignToSubtreeProject(const core::Context& ctx, const std::string& role_id,
                                     const std::string& user_id,
                                     const std::string& project_id) const;
  // DELETE roles/{id}: removes the role itself, not an assignment; 202 or 204.
  core::Error Delete(const core::Context& ctx, const std::string& role_id) const;
};

// A role as the identity service returned it, with the facade that returned it; its
// operations assign this role.
struct Role : keystone::Role {
  using Object = keystone::Role;

  IdentityServiceRoles service;

  // "roles.assign" of this role.
  core::Error Assign(const core::Context& ctx, const keystone::RoleAssignment& assignment) const {
    return service.Assign(ctx, id, assignment);
  }
  // "roles.assign-to-subtree" of this role.
  core::Error AssignToSubtreeProject(const core::Context& ctx, const std::string& user_id,
                                     const std::string& project_id) const {
    return service.AssignToSubtreeProject(ctx, id, user_id, project_id);
  }
};

}  // namespace sdi
