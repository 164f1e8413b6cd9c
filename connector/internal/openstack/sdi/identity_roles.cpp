/*
 * Role operations through the shared runners. List returns Role records carrying this facade,
 * which lets a listed role assign itself. Both assignment calls send a PUT with no body and accept
 * only 204; delete removes the role itself.
 */
#include "connector/internal/openstack/sdi/identity_roles.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<std::vector<Role>> IdentityServiceRoles::List(
    const core::Context& ctx, const keystone::RoleListOpts& opts) const {
  return RunRecordListOperation<Role>(*this, ctx, "roles.list", ListCall({"roles"}, opts.ToQuery()),
                                      "roles");
}

core::Error IdentityServiceRoles::Assign(const core::Context& ctx, const std::string& role_id,
                                         const keystone::RoleAssignment& assignment) const {
  // The assignment validates and builds its path here, so one that names zero or two actors, or
  // zero or two targets, fails with nothing sent.
  auto path = assignment.PathSegments(role_id);
  if (!path.ok()) return path.error();
  return RunRequestOperation(holder_, ctx, "roles.assign",
                             BodilessCall("PUT", std::move(*path), {204}));
}

core::Error IdentityServiceRoles::AssignToSubtreeProject(const core::Context& ctx,
                                                         const std::string& role_id,
                                                         const std::string& user_id,
                                                         const std::string& project_id) const {
  // These three ids are not validated here; the runner's segment check still rejects one that
  // cannot be a path segment, and a request failure carries the call stack.
  return RunRequestOperation(
      holder_, ctx, "roles.assign-to-subtree",
      BodilessCall("PUT", keystone::SubtreeAssignmentSegments(role_id, user_id, project_id), {204}),
      /*with_stack=*/true);
}

core::Error IdentityServiceRoles::Delete(const core::Context& ctx,
                                         const std::string& role_id) const {
  return RunRequestOperation(holder_, ctx, "roles.delete", Call::Delete({"roles", role_id}));
}

}  // namespace sdi
