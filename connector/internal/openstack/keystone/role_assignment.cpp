/*
 * Checks that a role assignment names one actor and one target, and builds the path segments of
 * its requests from them. PathSegments validates first, so an invalid assignment never yields a
 * path. SubtreeAssignmentSegments does no check and uses its three ids as given.
 */
#include "connector/internal/openstack/keystone/role_assignment.h"

namespace keystone {

core::Error RoleAssignment::Validate() const {
  // Comparing the two emptiness flags catches both failures at once, since both empty and both set
  // compare equal. For example, user "u1" with group "g1" gives false == false and is refused.
  if (user_id.empty() == group_id.empty()) {
    return core::New("role assignment needs exactly one of user ID and group ID");
  }
  if (project_id.empty() == domain_id.empty()) {
    return core::New("role assignment needs exactly one of project ID and domain ID");
  }
  return {};
}

core::Result<std::vector<std::string>> RoleAssignment::PathSegments(
    const std::string& role_id) const {
  if (core::Error err = Validate()) return err;
  const bool on_project = !project_id.empty();
  const bool for_user = !user_id.empty();
  return std::vector<std::string>{on_project ? "projects" : "domains",
                                  on_project ? project_id : domain_id,
                                  for_user ? "users" : "groups",
                                  for_user ? user_id : group_id,
                                  "roles",
                                  role_id};
}

std::vector<std::string> SubtreeAssignmentSegments(const std::string& role_id,
                                                   const std::string& user_id,
                                                   const std::string& project_id) {
  return {"OS-INHERIT", "projects", project_id, "users",
          user_id,      "roles",    role_id,    "inherited_to_projects"};
}

}  // namespace keystone
