/*
 * Adds the identity service's resource routes to a Keystone fake: create, get, list and delete for
 * projects, users, roles, domains and groups, list only for services and endpoints, role
 * assignments on projects and domains (plain and inherited), and the role check of project-scoped
 * logins. Every route lambda holds a shared_ptr to one State, whose mutex guards the stored
 * objects, the assignments, the group members and the id counter, so objects added through this
 * class are the ones the routes list and find. The constructor registers all routes, installs the
 * scope check and seeds the identity service and its two endpoints.
 */
#include "testing/clusterfake/keystone_resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/urlx/query.h"
#include "testing/clusterfake/collections.h"
#include "testing/clusterfake/inventory.h"

namespace clusterfake {

namespace {

using nlohmann::json;

// The three names of one collection: the path segment of its routes, the key that wraps one object
// in request and answer bodies, and the word used in error messages.
struct KeystoneKind {
  const char* collection;  // "projects"
  const char* member;      // "project"
  const char* noun;        // "project", as the service names it in its messages
};

// Drives route registration in the constructor and the noun lookup of Assign; services and
// endpoints get only a list route.
constexpr KeystoneKind kKeystoneKinds[] = {
    {"projects", "project", "project"},
    {"users", "user", "user"},
    {"roles", "role", "role"},
    {"domains", "domain", "domain"},
    {"groups", "group", "group"},
    {"services", "service", "service"},
    {"endpoints", "endpoint", "endpoint"},
};

// Linear search; nullptr for a collection not in the table. Assign only passes names that the
// constructor's loops take from this table.
const KeystoneKind* KeystoneKindOf(const std::string& collection) {
  for (const KeystoneKind& k : kKeystoneKinds) {
    if (collection == k.collection) return &k;
  }
  return nullptr;
}

// An error answer as the service writes it: {"error": {...}} and a newline.
server::Response Error(int status, const std::string& title, const std::string& message) {
  // Example: Error(404, "Not Found", "Could not find user: x.") gives {"error": {"code": 404,
  // "message": "Could not find user: x.", "title": "Not Found"}} with "\n" after it.
  server::Response r = Keystone::Json(
      status, {{"error", {{"code", status}, {"message", message}, {"title", title}}}});
  r.body += "\n";
  return r;
}

server::Response KeystoneNotFound(const std::string& noun, const std::string& id) {
  // KeystoneNotFound("project", "p1") gives the message "Could not find project: p1.".
  return Error(404, "Not Found", fmt::format("Could not find {}: {}.", noun, id));
}

// The members the service fills in when a create request leaves them out.
void Defaults(const std::string& collection, json& o) {
  // Fills a key only when it is absent, so client values win. Order matters: parent_id and
  // region_id copy the domain_id and region set just above, so a project sent with neither gets
  // "default" for both.
  auto set = [&](const char* key, json value) {
    if (!o.contains(key)) o[key] = std::move(value);
  };
  if (collection == "projects") {
    set("description", "");
    set("domain_id", "default");
    set("parent_id", o["domain_id"]);
    set("enabled", true);
    set("is_domain", false);
    set("tags", json::array());
    set("options", json::object());
  } else if (collection == "users") {
    set("domain_id", "default");
    set("enabled", true);
    set("password_expires_at", nullptr);
    set("options", json::object());
    // Erased from every user object, those added through Add as well, so the password is neither
    // stored nor shown by get or list.
    o.erase("password");  // never shown again
  } else if (collection == "roles") {
    set("domain_id", nullptr);
    set("description", nullptr);
    set("options", json::object());
  } else if (collection == "domains") {
    set("description", "");
    set("enabled", true);
    set("tags", json::array());
    set("options", json::object());
  } else if (collection == "groups") {
    set("description", "");
    set("domain_id", "default");
  } else if (collection == "services") {
    set("enabled", true);
  } else if (collection == "endpoints") {
    set("region", "RegionOne");
    set("region_id", o["region"]);
    set("enabled", true);
  }
}

// The list of a comma-separated query value.
std::set<std::string> SplitTags(const std::string& value) {
  std::set<std::string> out;
  size_t start = 0;
  // The test `start <= size` lets the piece after the last comma be read. Empty pieces are
  // skipped: "a,,b," gives {"a", "b"}. Trace "a,b": comma 1 inserts "a", start 2; npos becomes 3,
  // inserts "b", start 4 ends.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    if (comma > start) out.insert(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Whether an object passes the list filters of the query, as the service applies them: exact
// matches of the plain keys, "true"/"false" for flags, the four tag filters of projects.
bool Matches(const std::string& collection, const json& o, const urlx::Values& q) {
  // A plain key in the query needs the object's member to be a string equal to it; a missing or
  // non-string member fails the match, so a role with a null domain_id never matches ?domain_id=x.
  static const char* const kPlain[] = {"domain_id", "name",       "parent_id", "type",
                                       "interface", "service_id", "region_id", "idp_id",
                                       "unique_id", "protocol_id"};
  for (const char* key : kPlain) {
    if (!q.Has(key)) continue;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string() || it->get<std::string>() != q.Get(key)) return false;
  }
  for (const char* key : {"enabled", "is_domain"}) {
    if (!q.Has(key)) continue;
    auto it = o.find(key);
    // Any value but "true" means false, so ?enabled=yes selects disabled objects.
    const bool want = q.Get(key) == "true";
    if (it == o.end() || !it->is_boolean() || it->get<bool>() != want) return false;
  }
  // Without a domain the role list names the global roles only.
  if (collection == "roles" && !q.Has("domain_id") && !o["domain_id"].is_null()) return false;
  if (collection != "projects") return true;
  std::set<std::string> tags;
  // Projects always carry a tags array after Defaults; each tag is read as a string.
  for (const auto& t : o["tags"]) tags.insert(t.get<std::string>());
  auto has_all = [&](const std::set<std::string>& want) {
    return std::all_of(want.begin(), want.end(), [&](const auto& t) { return tags.count(t); });
  };
  auto has_any = [&](const std::set<std::string>& want) {
    return std::any_of(want.begin(), want.end(), [&](const auto& t) { return tags.count(t); });
  };
  // tags needs every listed tag and tags-any at least one. not-tags drops a project only when it
  // holds all of them, not-tags-any when it holds any. With tags {a, b}, ?not-tags=a,c keeps the
  // project and ?not-tags-any=a,c drops it.
  if (q.Has("tags") && !has_all(SplitTags(q.Get("tags")))) return false;
  if (q.Has("tags-any") && !has_any(SplitTags(q.Get("tags-any")))) return false;
  if (q.Has("not-tags") && has_all(SplitTags(q.Get("not-tags")))) return false;
  if (q.Has("not-tags-any") && has_any(SplitTags(q.Get("not-tags-any")))) return false;
  return true;
}

// Two objects that the service would not store side by side: the same name in the same
// domain (any domain for domains).
bool Clash(const std::string& collection, const json& a, const json& b) {
  // Services and endpoints never clash, so duplicates of them are stored.
  if (collection == "services" || collection == "endpoints") return false;
  // A missing name reads as null, so two nameless objects count as the same name. Domains clash on
  // name alone; other collections also need an equal domain_id, where two missing ones count as
  // equal.
  if (a.value("name", json()) != b.value("name", json())) return false;
  return collection == "domains" || a.value("domain_id", json()) == b.value("domain_id", json());
}

}  // namespace

// Shared by the handle and every route lambda, so routes keep working after the KeystoneResources
// object is gone. mu guards every member except narrowed, which is atomic and read outside the
// lock.
struct KeystoneResources::State {
  explicit State(Keystone ks) : keystone(std::move(ks)) {}

  Keystone keystone;  // a handle: it shares the fake's state
  mutable std::mutex mu;
  Collections store;  // by collection, in creation order
  std::vector<Assignment> assignments;
  std::set<std::pair<std::string, std::string>> members;  // (group, user)
  // Pre-incremented, so the first generated id is 31 zeros followed by "1".
  uint64_t next_id = 0;
  std::atomic<bool> narrowed{true};

  // The Locked suffix means the caller holds mu; the pointer is only used while the lock is held.
  json* FindLocked(const std::string& collection, const std::string& id) {
    return store.Find(collection, id);
  }

  std::string AddLocked(const std::string& collection, json o) {
    // An id the caller gave is kept; only Create strips the client's id first.
    if (!o.contains("id")) o["id"] = fmt::format("{:032x}", ++next_id);
    Defaults(collection, o);
    return store.Add(collection, std::move(o));
  }

  // The object as the service shows it, with its own link.
  static json Shown(const server::Request& req, const std::string& collection, json o) {
    // The link uses the request's Host header, so it names the base the client called. Shown works
    // on a copy, so links are never stored.
    o["links"] = {{"self", "http://" + req.headers.Get("Host") + "/v3/" + collection + "/" +
                               o["id"].get<std::string>()}};
    return o;
  }

  server::Response Create(const KeystoneKind& kind, const server::Request& req) {
    // Parsed without exceptions: a body that is not JSON gives a non-object value and takes the
    // 400 below.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains(kind.member) || !body[kind.member].is_object() ||
        !body[kind.member].contains("name") || !body[kind.member]["name"].is_string()) {
      return Error(
          400, "Bad Request",
          fmt::format("Invalid input for field '{}': 'name' is a required property", kind.member));
    }
    json o = body[kind.member];
    // The id is dropped so the server always generates one for objects created over HTTP.
    o.erase("id");
    // Checked before the lock is taken; Invalid only reads the given object.
    if (auto bad = Invalid(kind.collection, o)) return *bad;
    std::lock_guard l(mu);
    // Defaults run before the clash check so it compares filled-in values: two projects named "p"
    // sent without domain_id both get "default", and the second gets 409.
    Defaults(kind.collection, o);
    for (const json& other : store.Of(kind.collection)) {
      if (Clash(kind.collection, o, other)) {
        return Error(
            409, "Conflict",
            fmt::format("Conflict occurred attempting to store {} - Duplicate entry.", kind.noun));
      }
    }
    const std::string id = AddLocked(kind.collection, std::move(o));
    return Keystone::Json(
        201, {{kind.member, Shown(req, kind.collection, *FindLocked(kind.collection, id))}});
  }

  // The service's 400 for members its schema refuses: a project tag with "/" or "," (they
  // separate tags in the list filters), a user option it does not know.
  static std::optional<server::Response> Invalid(const std::string& collection, const json& o) {
    if (collection == "projects" && o.contains("tags") && o["tags"].is_array()) {
      for (size_t i = 0; i < o["tags"].size(); ++i) {
        const json& tag = o["tags"][i];
        // The tag's index goes into the field name: tags ["ok", "a/b"] report 'tags/1'.
        if (tag.is_string() && tag.get<std::string>().find_first_of("/,") != std::string::npos) {
          return Error(400, "Bad Request",
                       fmt::format("Invalid input for field 'tags/{}': '{}' does not match "
                                   "'^[^,/]*$'",
                                   i, tag.get<std::string>()));
        }
      }
    }
    if (collection == "users" && o.contains("options") && o["options"].is_object()) {
      static const std::set<std::string> kOptions = {"ignore_change_password_upon_first_use",
                                                     "ignore_password_expiry",
                                                     "ignore_lockout_failure_attempts",
                                                     "lock_password",
                                                     "ignore_user_inactivity",
                                                     "multi_factor_auth_rules",
                                                     "multi_factor_auth_enabled"};
      // The first key not in kOptions, in the object's iteration order, is the one the error
      // names.
      for (const auto& [key, value] : o["options"].items()) {
        if (kOptions.count(key)) continue;
        return Error(400, "Bad Request",
                     fmt::format("Invalid input for field 'options': Additional properties are "
                                 "not allowed ('{}' was unexpected)",
                                 key));
      }
    }
    return std::nullopt;
  }

  server::Response GetOne(const KeystoneKind& kind, const server::Request& req) {
    std::lock_guard l(mu);
    json* o = FindLocked(kind.collection, req.Param("id"));
    // The 404 names the id exactly as it came in the path.
    if (!o) return KeystoneNotFound(kind.noun, req.Param("id"));
    return Keystone::Json(200, {{kind.member, Shown(req, kind.collection, *o)}});
  }

  server::Response List(const KeystoneKind& kind, const server::Request& req) {
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // A domain-scoped token sees the projects, users and groups of its own domain only; with
    // the service's narrowing on, a domain_id of another domain in the query finds nothing.
    const std::string collection = kind.collection;
    // For projects, users and groups, the token's domain becomes the domain_id filter whenever
    // narrowing is on or the query has no domain_id. A token without a domain scope
    // (project-scoped, unscoped or unknown) leaves the query as it is.
    if ((collection == "projects" || collection == "users" || collection == "groups") &&
        (narrowed.load() || !q.Has("domain_id"))) {
      const std::string domain = keystone.ScopeOf(req.headers.Get("X-Auth-Token")).domain_id;
      if (!domain.empty()) q.Set("domain_id", domain);
    }
    json items = json::array();
    {
      // The lock covers only the matching; Page builds the answer after it is released.
      std::lock_guard l(mu);
      for (const json& o : store.Of(kind.collection)) {
        if (Matches(kind.collection, o, q)) items.push_back(Shown(req, kind.collection, o));
      }
    }
    return keystone.Page(req, kind.collection, items);
  }

  server::Response Delete(const KeystoneKind& kind, const server::Request& req) {
    const std::string id = req.Param("id");
    std::lock_guard l(mu);
    auto& list = store.Of(kind.collection);
    auto it = std::find_if(list.begin(), list.end(), [&](const json& o) { return o["id"] == id; });
    if (it == list.end()) return KeystoneNotFound(kind.noun, id);
    // A domain without "enabled" counts as disabled and can be deleted.
    if (kind.collection == std::string("domains") && it->value("enabled", false)) {
      return Error(403, "Forbidden",
                   "Cannot delete a domain that is enabled, please disable it first.");
    }
    // Refused while any project names this id as its parent_id.
    if (kind.collection == std::string("projects") &&
        std::any_of(list.begin(), list.end(),
                    [&](const json& o) { return o["parent_id"] == id; })) {
      return Error(403, "Forbidden",
                   fmt::format("Cannot delete the project {} since it is not a leaf in the "
                               "hierarchy. Use the cascade option if you want to delete a whole "
                               "subtree.",
                               id));
    }
    list.erase(it);
    // Assignments naming the id as target, actor or role go with it.
    std::erase_if(assignments, [&](const Assignment& a) {
      return a.target_id == id || a.actor_id == id || a.role_id == id;
    });
    return server::Response{204, {}, {}, {}};
  }

  // GET /v3/role_assignments: the assignments as the service lists them, filtered by role.id,
  // user.id, group.id, scope.project.id, scope.domain.id and scope.OS-INHERIT:inherited_to
  // (include_names is accepted and changes nothing here: the ids are what is compared). An
  // inherited assignment carries "OS-INHERIT:inherited_to": "projects" in its scope and the
  // OS-INHERIT path as its link; a system assignment has the scope {"system": {"all": true}}.
  server::Response ListAssignments(const server::Request& req) {
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    const std::string base = "http://" + req.headers.Get("Host") + "/v3";
    json items = json::array();
    std::lock_guard l(mu);
    for (const Assignment& a : assignments) {
      const char* actor = a.actor == "users" ? "user" : "group";
      const bool on_project = a.target == "projects";
      const bool on_domain = a.target == "domains";
      auto no = [&](const char* key, const std::string& have) {
        return q.Has(key) && q.Get(key) != have;
      };
      // A filter that does not apply to the assignment compares against "", so ?user.id=u1 drops
      // every group assignment and ?scope.domain.id=d drops every project one.
      if (no("role.id", a.role_id) || no("user.id", a.actor == "users" ? a.actor_id : "") ||
          no("group.id", a.actor == "groups" ? a.actor_id : "") ||
          no("scope.project.id", on_project ? a.target_id : "") ||
          no("scope.domain.id", on_domain ? a.target_id : "") ||
          no("scope.OS-INHERIT:inherited_to", a.inherited ? "projects" : "")) {
        continue;
      }
      json scope;
      if (on_project || on_domain) {
        scope[on_project ? "project" : "domain"] = {{"id", a.target_id}};
      } else {
        // Only assignments added through KeystoneResources::Assign can have another target; the
        // routes give projects or domains only.
        scope["system"] = {{"all", true}};
      }
      // Example: user u1 with role r on project p gives ".../v3/projects/p/users/u1/roles/r";
      // inherited, it gives ".../v3/OS-INHERIT/projects/p/users/u1/roles/r/inherited_to_projects".
      std::string link = "/" + a.target + "/" + a.target_id + "/" + a.actor + "/" + a.actor_id +
                         "/roles/" + a.role_id;
      if (a.inherited) {
        scope["OS-INHERIT:inherited_to"] = "projects";
        link = "/OS-INHERIT" + link + "/inherited_to_projects";
      }
      items.push_back({{"links", {{"assignment", base + link}}},
                       {"role", {{"id", a.role_id}}},
                       {"scope", scope},
                       {actor, {{"id", a.actor_id}}}});
    }
    return keystone.Page(req, "role_assignments", items);
  }

  server::Response Assign(const server::Request& req, const std::string& target,
                          const std::string& actor, bool inherited) {
    KeystoneResources::Assignment a{
        target,   req.Param("target_id"), actor, req.Param("actor_id"), req.Param("role_id"),
        inherited};
    std::lock_guard l(mu);
    // Checked in this order, so a request with both an unknown role and an unknown user reports
    // the role: "Could not find role: r9.".
    const std::pair<const char*, const std::string*> refs[] = {
        {"roles", &a.role_id}, {a.actor.c_str(), &a.actor_id}, {a.target.c_str(), &a.target_id}};
    for (const auto& [collection, id] : refs) {
      if (!FindLocked(collection, *id))
        return KeystoneNotFound(KeystoneKindOf(collection)->noun, *id);
    }
    // Compared with Assignment's equality, so the inherited flag counts: a plain and an inherited
    // grant of the same role are separate entries.
    auto it = std::find(assignments.begin(), assignments.end(), a);
    if (req.method == "HEAD" || req.method == "GET") {
      // The check of one assignment: 204 when it is held, 404 when not (no body either way).
      return server::Response{it == assignments.end() ? 404 : 204, {}, {}, {}};
    }
    if (req.method == "PUT") {
      // PUT adds nothing when the assignment is already there, so repeating it still answers 204.
      if (it == assignments.end()) assignments.push_back(a);
      return server::Response{204, {}, {}, {}};
    }
    // Only DELETE reaches here, the fourth method the constructor registers.
    if (it == assignments.end()) {
      return Error(404, "Not Found",
                   fmt::format("Could not find role assignment with role: {}, user or group: "
                               "{}, project, domain, or system: {}.",
                               a.role_id, a.actor_id, a.target_id));
    }
    assignments.erase(it);
    return server::Response{204, {}, {}, {}};
  }

  // The project a token's project scope names: by id, or by name in the domain named by id or
  // name.
  json* ScopedProjectLocked(const json& scope) {
    if (!scope.is_object()) return nullptr;
    // An id takes precedence over a name; the domain is then ignored.
    if (scope.contains("id") && scope["id"].is_string()) {
      return FindLocked("projects", scope["id"].get<std::string>());
    }
    // Without a domain object, or with one that has neither id nor name, no project is found by
    // name.
    const json d = scope.value("domain", json::object());
    if (!scope.contains("name") || !d.is_object()) return nullptr;
    for (json& p : store.Of("projects")) {
      if (p["name"] != scope["name"]) continue;
      if (d.contains("id") && p["domain_id"] == d["id"]) return &p;
      if (d.contains("name")) {
        // A project whose domain object is missing never matches a scope that names the domain by
        // name.
        const json* dom = FindLocked("domains", p["domain_id"].get<std::string>());
        if (dom && (*dom)["name"] == d["name"]) return &p;
      }
    }
    return nullptr;
  }

  // Whether `user_id` holds a role on `project`: given to the user or to a group of the user,
  // on the project itself, or inherited from the project's domain or from a project above it.
  bool HoldsRoleLocked(const std::string& user_id, const json& project) {
    auto actor = [&](const Assignment& a) {
      if (a.actor == "users") return a.actor_id == user_id;
      // Group roles count through the (group, user) pairs of members.
      return a.actor == "groups" && members.count({a.actor_id, user_id}) > 0;
    };
    auto on = [&](const std::string& target, const std::string& id, bool inherited) {
      return std::any_of(assignments.begin(), assignments.end(), [&](const Assignment& a) {
        return a.target == target && a.target_id == id && a.inherited == inherited && actor(a);
      });
    };
    if (on("projects", project["id"].get<std::string>(), false)) return true;
    const std::string domain = project["domain_id"].get<std::string>();
    if (on("domains", domain, true)) return true;
    std::set<std::string> seen;  // a loop of parents ends the walk
    // The walk also stops at a non-string parent, a revisited id or a parent that is not stored.
    for (json parent = project["parent_id"];
         parent.is_string() && parent != domain && seen.insert(parent.get<std::string>()).second;) {
      if (on("projects", parent.get<std::string>(), true)) return true;
      const json* p = FindLocked("projects", parent.get<std::string>());
      if (!p) break;
      parent = (*p)["parent_id"];
    }
    return false;
  }

  std::optional<json> GrantProjectScope(const std::string& user_id, const json& scope) {
    std::lock_guard l(mu);
    const json* p = ScopedProjectLocked(scope);
    if (!p || !HoldsRoleLocked(user_id, *p)) return std::nullopt;
    const std::string domain = (*p)["domain_id"].get<std::string>();
    const json* d = FindLocked("domains", domain);
    return json{{"id", (*p)["id"]},
                {"name", (*p)["name"]},
                {"domain", {{"id", domain}, {"name", d ? (*d)["name"] : json(domain)}}}};
  }
};

KeystoneResources::KeystoneResources(Keystone& keystone)
    : state_(std::make_shared<State>(keystone)) {
  // Each lambda holds its own copy of the state pointer and of the kind, whose fields point at
  // string literals.
  for (const KeystoneKind& kind : kKeystoneKinds) {
    const std::string base = std::string("/v3/") + kind.collection;
    keystone.Route("GET", base,
                   [st = state_, kind](server::Request& r) { return st->List(kind, r); });
    if (kind.collection == std::string("services") || kind.collection == std::string("endpoints")) {
      continue;
    }
    keystone.Route("POST", base,
                   [st = state_, kind](server::Request& r) { return st->Create(kind, r); });
    keystone.Route("GET", base + "/{id}",
                   [st = state_, kind](server::Request& r) { return st->GetOne(kind, r); });
    keystone.Route("DELETE", base + "/{id}",
                   [st = state_, kind](server::Request& r) { return st->Delete(kind, r); });
  }
  // Two targets, two actors and four methods give 16 paths, each registered plain and under
  // OS-INHERIT: 32 routes.
  for (const char* target : {"projects", "domains"}) {
    for (const char* actor : {"users", "groups"}) {
      const std::string path =
          fmt::format("/{}/{{target_id}}/{}/{{actor_id}}/roles/{{role_id}}", target, actor);
      for (const char* method : {"PUT", "HEAD", "GET", "DELETE"}) {
        keystone.Route(method, "/v3" + path,
                       [st = state_, target = std::string(target), actor = std::string(actor)](
                           server::Request& r) { return st->Assign(r, target, actor, false); });
        keystone.Route(method, "/v3/OS-INHERIT" + path + "/inherited_to_projects",
                       [st = state_, target = std::string(target), actor = std::string(actor)](
                           server::Request& r) { return st->Assign(r, target, actor, true); });
      }
    }
  }
  keystone.Route("GET", "/v3/role_assignments",
                 [st = state_](server::Request& r) { return st->ListAssignments(r); });
  // A project-scoped login needs a role on the project, as the service grants it. The state
  // holds the Keystone handle: the check keeps a weak reference, not a cycle.
  keystone.SetProjectScopeCheck(
      [weak = std::weak_ptr<State>(state_)](const std::string& user_id,
                                            const json& scope) -> std::optional<json> {
        // Once the state is gone every project scope is refused, which the header states makes the
        // login answer 401.
        auto st = weak.lock();
        if (!st) return std::nullopt;
        return st->GrantProjectScope(user_id, scope);
      });
  // The identity service of the tokens' catalog.
  Add("services", {{"id", "svc-identity"}, {"type", "identity"}, {"name", "keystone"}});
  // Added through Add, so Defaults give both endpoints region "RegionOne" and enabled true.
  Add("endpoints", {{"id", "ep-identity-internal"},
                    {"interface", "internal"},
                    {"service_id", "svc-identity"},
                    {"url", keystone.InternalBase() + "/v3"}});
  Add("endpoints", {{"id", "ep-identity-public"},
                    {"interface", "public"},
                    {"service_id", "svc-identity"},
                    {"url", keystone.PublicBase() + "/v3"}});
}

// Skips Create's checks: no schema check, no clash check, and a given id is kept.
std::string KeystoneResources::Add(const std::string& collection, json object) {
  std::lock_guard l(state_->mu);
  return state_->AddLocked(collection, std::move(object));
}

// A copy of the stored object, without the links that routes add.
std::optional<json> KeystoneResources::Get(const std::string& collection,
                                           const std::string& id) const {
  std::lock_guard l(state_->mu);
  json* o = state_->FindLocked(collection, id);
  if (!o) return std::nullopt;
  return *o;
}

size_t KeystoneResources::Count(const std::string& collection) const {
  std::lock_guard l(state_->mu);
  return state_->store.Count(collection);
}

// Appends without checking that the role, actor or target exist, or that the entry is new.
void KeystoneResources::Assign(Assignment a) {
  std::lock_guard l(state_->mu);
  state_->assignments.push_back(std::move(a));
}

void KeystoneResources::Unassign(const Assignment& a) {
  std::lock_guard l(state_->mu);
  // std::erase removes every equal entry, so duplicates added by Assign go together.
  std::erase(state_->assignments, a);
}

void KeystoneResources::AddMember(const std::string& group_id, const std::string& user_id) {
  std::lock_guard l(state_->mu);
  // A set: adding the same pair twice has no effect.
  state_->members.insert({group_id, user_id});
}

std::vector<KeystoneResources::Assignment> KeystoneResources::Assignments() const {
  std::lock_guard l(state_->mu);
  return state_->assignments;
}

void KeystoneResources::Snapshot(Inventory& inv) const {
  std::lock_guard lock(state_->mu);
  state_->store.PutInto(inv, "keystone/");
  for (const Assignment& a : state_->assignments) {
    // Example key: "projects/p/users/u/roles/r/inherited"; every value is an empty object.
    const std::string key = a.target + "/" + a.target_id + "/" + a.actor + "/" + a.actor_id +
                            "/roles/" + a.role_id + (a.inherited ? "/inherited" : "");
    inv.Put("keystone/assignments", key, json::object());
  }
}

// Stored atomically and read by List without the mutex, so it applies to list requests handled
// afterwards.
void KeystoneResources::NarrowDomainScopedLists(bool on) { state_->narrowed = on; }

}  // namespace clusterfake
