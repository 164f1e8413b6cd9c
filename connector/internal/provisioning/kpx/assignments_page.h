// One page of the identity service's role-assignment list, decoded: who (a user or a group)
// holds which role where (a project or a domain), directly or inherited to the projects below
// the target. Outside input: the entries are counted and typed, never trusted.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "pkg/core/result.h"

namespace kpx {

struct ListedAssignment {
  std::string role_id;
  std::string user_id;
  std::string group_id;
  std::string project_id;
  std::string domain_id;
  // Held on the projects below the target ("OS-INHERIT:inherited_to": "projects").
  bool inherited = false;
  friend bool operator==(const ListedAssignment&, const ListedAssignment&) = default;
};

// One page of GET role_assignments: its assignments and the next page's URL (empty: none). An
// entry whose members have the wrong type is an error; an actor or a target that is neither of
// the four above (a system scope) is left empty, so the caller sees the shape it cannot handle.
struct AssignmentsPage {
  std::vector<ListedAssignment> items;
  std::string next;
};
core::Result<AssignmentsPage> DecodeAssignmentsPage(const nlohmann::json& page);

}  // namespace kpx
