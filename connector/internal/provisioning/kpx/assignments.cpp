/*
 * Lists every assignment of a role through the identity service client and gives another role to
 * the same actor on the same target. ListRoleAssignments fetches pages one after another, decoding
 * each with DecodeAssignmentsPage and following its next link. AssignLike turns one listed
 * assignment into a path with AssignmentPath and sends a PUT there, accepting only 204 and
 * discarding the answer.
 */
#include "connector/internal/provisioning/kpx/assignments.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "connector/internal/openstack/sdi/service_client.h"

namespace kpx {

core::Result<std::vector<ListedAssignment>> ListRoleAssignments(const core::Context& ctx,
                                                                const openstack::Hub& hub,
                                                                const std::string& role_id) {
  std::vector<ListedAssignment> all;
  core::Error err = hub.Keystone().ServiceClient(ctx, [&](const sdi::ServiceClient& sc) {
    // The callback may run more than once, so it starts from an empty list each time instead of
    // appending to a partial one.
    all.clear();
    sdi::Call call = sdi::Call::Get({"role_assignments"});
    call.query.Set("role.id", role_id);
    for (;;) {
      auto answer = sc.DoJSON(call);
      if (!answer.ok()) return answer.error();
      auto page = DecodeAssignmentsPage(*answer);
      if (!page.ok()) return page.error();
      for (auto& a : page->items) all.push_back(std::move(a));
      // The listing ends on an empty next link, or on one equal to the URL just fetched, so a page
      // that links to itself cannot loop forever.
      if (page->next.empty() || page->next == call.url) return core::Error();
      call.url = page->next;
    }
  });
  if (err) return err;
  return all;
}

std::vector<std::string> AssignmentPath(const std::string& role_id, const ListedAssignment& like) {
  const bool user = !like.user_id.empty();
  const bool project = !like.project_id.empty();
  // A project wins over a domain and a user over a group: for user u1 on project p1 this yields
  // {"projects","p1","users","u1","roles",role_id}.
  std::vector<std::string> path = {project ? "projects" : "domains",
                                   project ? like.project_id : like.domain_id,
                                   user ? "users" : "groups",
                                   user ? like.user_id : like.group_id,
                                   "roles",
                                   role_id};
  if (like.inherited) {
    path.insert(path.begin(), "OS-INHERIT");
    path.push_back("inherited_to_projects");
  }
  return path;
}

core::Error AssignLike(const core::Context& ctx, const openstack::Hub& hub,
                       const std::string& role_id, const ListedAssignment& like) {
  const std::vector<std::string> path = AssignmentPath(role_id, like);
  return hub.Keystone().ServiceClient(ctx, [&](const sdi::ServiceClient& sc) {
    sdi::Call call;
    call.method = "PUT";
    call.path = path;
    call.ok = {204};
    call.discard_answer = true;
    return sc.Do(call).error();
  });
}

}  // namespace kpx
