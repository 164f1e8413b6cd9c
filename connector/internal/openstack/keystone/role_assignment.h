// A role assignment: who (a user or a group) holds a role where (on a project or a domain).
// It is never sent as a body; it selects the path of the assign and revoke requests.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace keystone {

struct RoleAssignment {
  std::string user_id{};
  std::string group_id{};
  std::string project_id{};
  std::string domain_id{};

  // Exactly one of user_id and group_id, and exactly one of project_id and domain_id.
  core::Error Validate() const;

  // The path below the identity endpoint, segment by segment:
  // {projects|domains}/{target id}/{users|groups}/{actor id}/roles/{role id}. Fails when the
  // assignment is not valid.
  core::Result<std::vector<std::string>> PathSegments(const std::string& role_id) const;
};

// The path of the role a user holds on every current and future sub-project of a project
// (not on the project itself), segment by segment:
// OS-INHERIT/projects/{project id}/users/{user id}/roles/{role id}/inherited_to_projects.
std::vector<std::string> SubtreeAssignmentSegments(const std::string& role_id,
                                                   const std::string& user_id,
                                                   const std::string& project_id);

}  // namespace keystone
