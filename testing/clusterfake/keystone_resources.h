// KeystoneResources: the resources of the identity service (Identity API v3) on a Keystone
// fake: projects with tags, users, roles, domains, groups, role assignments (also those
// inherited to sub-projects) and the service catalog, answered as the API reference writes
// them, lists in pages of the fake's page size (one page by default, as the service, which
// does not page) and cut at its list limit. As the service does, a domain-scoped token lists
// the projects, users and groups of its own domain only, also when the query names another
// domain (it then finds nothing).
//
//   httpfake::Server server;
//   clusterfake::Keystone keystone(server, &clock);
//   clusterfake::KeystoneResources res(keystone);
//   std::string d = res.Add("domains", {{"name", "zv"}});
//   res.Add("projects", {{"name", "t1"}, {"domain_id", d}, {"tags", {"tenant"}}});
//   keystone.SetPageSize(2);
//   ... run the client against keystone.AuthURL() ...
//   EXPECT_EQ(res.Assignments().size(), 1u);
//
// Answers: 201 for a create, 409 for a name already taken in its domain (every domain for
// domains and global roles), 404 for an id that does not exist or an assignment that is not
// there, 403 for the deletion of an enabled domain or of a project that has sub-projects, 400
// for a body without the object or its name; error answers end with a newline, as the
// service's do. Assigning the same role twice is accepted (204), as the service does. HEAD or
// GET on an assignment's path (direct or OS-INHERIT) checks it: 204 when held, 404 when not.
// GET /v3/role_assignments lists them with the filters by role, actor, scope and inheritance.
// As the service does, a project-scoped login is refused (401) unless the user holds a role on
// the project: its own or a group's (AddMember), on the project, or inherited from its domain
// or a project above it. A test that skips the connector's bootstrap seeds the role the
// bootstrap gives the cluster user (an inherited role on the connector's domain).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/clusterfake/keystone.h"

namespace clusterfake {

struct Inventory;

class KeystoneResources {
 public:
  // One role held by a user or a group on a project or a domain.
  struct Assignment {
    std::string target;  // "projects" or "domains" ("system" only as a test seeds it)
    std::string target_id;
    std::string actor;  // "users" or "groups"
    std::string actor_id;
    std::string role_id;
    // Held on every sub-project of the target rather than on the target itself.
    bool inherited = false;
    friend bool operator==(const Assignment&, const Assignment&) = default;
  };

  // Serves the resources on `keystone`'s server; they start empty but for the catalog, which
  // holds the identity service ("svc-identity") with its internal and public endpoints, as the
  // tokens' catalog does.
  explicit KeystoneResources(Keystone& keystone);

  // Stores an object of a collection ("projects", "users", "roles", "domains", "groups",
  // "services", "endpoints") as the service would create it: members the object lacks get
  // the service's defaults, an object without "id" gets a new one. Returns the id.
  std::string Add(const std::string& collection, nlohmann::json object);
  // The stored object; none when there is no such id.
  std::optional<nlohmann::json> Get(const std::string& collection, const std::string& id) const;
  size_t Count(const std::string& collection) const;

  void Assign(Assignment a);
  // Takes the assignment away, as DELETE on its path does; nothing when it is not held.
  void Unassign(const Assignment& a);
  // The service's narrowing of a domain-scoped token's listings of projects, users and groups
  // to the token's domain, whatever domain the query names (on by default; off, a query that
  // names a domain lists that domain's objects).
  void NarrowDomainScopedLists(bool on);
  // `user_id` joins group `group_id`: the group's roles are the user's at a login.
  void AddMember(const std::string& group_id, const std::string& user_id);
  std::vector<Assignment> Assignments() const;
  // Adds every resource this fake holds to `inv` (see inventory.h).
  void Snapshot(Inventory& inv) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clusterfake
