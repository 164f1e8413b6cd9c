/*
 * Decodes one page of the identity service's role-assignment listing into ListedAssignment items
 * and the next-page link. Absent or null members leave their fields empty, while a member of the
 * wrong JSON type rejects the whole page.
 */
#include "connector/internal/provisioning/kpx/assignments_page.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace kpx {
namespace {

// The "id" text of member `key` of `o` (an object or absent); false when it has another type.
bool idOf(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  // Absent or null counts as success and leaves `out` untouched, so callers can chain calls with
  // &&.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  auto id = it->find("id");
  if (id == it->end() || id->is_null()) return true;
  if (!id->is_string()) return false;
  out = id->get<std::string>();
  return true;
}

// A page holds at most this many entries; the service's own limit is far below.
constexpr size_t kMaxAssignmentsPerPage = 100000;

}  // namespace

core::Result<AssignmentsPage> DecodeAssignmentsPage(const nlohmann::json& page) {
  if (!page.is_object()) return core::New("role assignments: the answer is not an object");
  AssignmentsPage out;
  auto items = page.find("role_assignments");
  if (items != page.end() && !items->is_null()) {
    if (!items->is_array()) return core::New("role assignments: not a list");
    // The size is checked before any entry is copied, which bounds the work one answer can cause.
    if (items->size() > kMaxAssignmentsPerPage) return core::New("role assignments: too many");
    for (const nlohmann::json& e : *items) {
      if (!e.is_object()) return core::New("role assignments: an entry is not an object");
      ListedAssignment a;
      bool ok =
          idOf(e, "role", a.role_id) && idOf(e, "user", a.user_id) && idOf(e, "group", a.group_id);
      auto scope = e.find("scope");
      if (ok && scope != e.end() && !scope->is_null()) {
        ok = scope->is_object() && idOf(*scope, "project", a.project_id) &&
             idOf(*scope, "domain", a.domain_id);
        if (ok) {
          auto inh = scope->find("OS-INHERIT:inherited_to");
          if (inh != scope->end() && !inh->is_null()) {
            ok = inh->is_string();
            // Only the exact string "projects" marks the assignment inherited; any other string
            // leaves it false without an error.
            a.inherited = ok && inh->get<std::string>() == "projects";
          }
        }
      }
      // One malformed entry fails the whole page rather than being skipped.
      if (!ok) return core::New("role assignments: an entry has members of the wrong type");
      out.items.push_back(std::move(a));
    }
  }
  auto links = page.find("links");
  // Missing or non-string links are not an error: next stays empty, which ListRoleAssignments
  // treats as the last page.
  if (links != page.end() && links->is_object()) {
    auto next = links->find("next");
    if (next != links->end() && next->is_string()) out.next = next->get<std::string>();
  }
  return out;
}

}  // namespace kpx
