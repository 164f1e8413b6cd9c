/*
 * Reads an administrator's snapshot of a cloud's identity, network, compute, volume and image
 * resources, and per-project quotas, into `items`, keyed by kind and then by id, with members that
 * change on their own stripped so two snapshots can be compared. Read fills the lists first, then
 * the role assignments, then the quotas, which walk the projects already read. A failed call is
 * recorded in `errors` and reading goes on. Compare walks the kinds of both snapshots and sorts
 * keys into made, removed, changed and duplicates; Report prints counts per kind and those lists.
 */
#include "acceptance/cloud_inventory.h"

#include <set>
#include <sstream>

namespace acceptance {
namespace {

using nlohmann::json;

// Members that change without anybody changing the resource: timestamps, revisions, the
// states the services move on their own, and derived lists.
const std::set<std::string>& Volatile() {
  // One set applies to every kind alike, so a member named here is dropped from any object that
  // has it, whatever service answered.
  static const std::set<std::string> kVolatile = {"updated_at",
                                                  "revision_number",
                                                  "status",
                                                  "updated",
                                                  "links",
                                                  "OS-EXT-STS:task_state",
                                                  "OS-EXT-STS:vm_state",
                                                  "OS-EXT-STS:power_state",
                                                  "progress",
                                                  "subnets",
                                                  "tags",
                                                  "ports",
                                                  "usage",
                                                  "in_use",
                                                  "reserved",
                                                  "os-vol-host-attr:host",
                                                  "OS-EXT-SRV-ATTR:host",
                                                  "OS-EXT-SRV-ATTR:hypervisor_hostname",
                                                  "OS-EXT-SRV-ATTR:instance_name",
                                                  "OS-EXT-SRV-ATTR:launched_at",
                                                  "OS-SRV-USG:launched_at",
                                                  "binding:vif_details",
                                                  "attachments",
                                                  "security_group_rules",
                                                  "default",
                                                  "stateful"};
  return kVolatile;
}

// Takes its argument by value and erases from that copy; a value that is not an object comes back
// unchanged.
json Stable(json o) {
  if (!o.is_object()) return o;
  for (const std::string& k : Volatile()) o.erase(k);
  return o;
}

// The first of these members holding a string wins; with none, the result is "", so unowned
// resources of one name group together as "name ()".
std::string ProjectOf(const json& o) {
  for (const char* k :
       {"project_id", "tenant_id", "os-vol-tenant-attr:tenant_id", "owner", "domain_id"}) {
    if (o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
  }
  return "";
}

// Reads the list at `path` of service `type` under member `member`, following the links of
// the services that page, into `kind` keyed by "id".
void ReadList(const OpenStackAdmin& admin, CloudInventory& inv, const std::string& kind,
              const std::string& type, std::string path, const std::string& member) {
  // operator[] creates the kind before the first GET, so a kind whose read fails still shows in
  // Report, with a count of zero.
  auto& items = inv.items[kind];
  // At most 100 pages. The path is cleared after each page and set again only from a string
  // "next", so a service that answers without "next" is read in one page.
  for (int page = 0; page < 100 && !path.empty(); ++page) {
    Reply r = admin.Get(type, path);
    if (!r.ok() || !r.body.is_object() || !r.body.contains(member)) {
      inv.errors.push_back("GET " + type + " " + path + ": " + std::to_string(r.status) + " " +
                           r.error + r.raw.substr(0, 200));
      return;
    }
    for (const json& o : r.body[member]) {
      // An object without "id" is keyed by its own dump; a later page with the same key overwrites
      // the earlier entry.
      items[o.value("id", o.dump())] = Stable(o);
    }
    path.clear();
    // The image service pages with "next", a path under its endpoint's root.
    if (r.body.contains("next") && r.body["next"].is_string()) {
      std::string next = r.body["next"].get<std::string>();
      // "/v2/images?marker=abc" becomes "/images?marker=abc"; a "next" that does not start with
      // "/v2/" ends the loop.
      if (next.rfind("/v2/", 0) == 0) path = next.substr(3);
    }
  }
}

void ReadAssignments(const OpenStackAdmin& admin, CloudInventory& inv) {
  Reply r = admin.Get("identity", "/v3/role_assignments");
  if (!r.ok()) {
    inv.errors.push_back("GET role_assignments: " + std::to_string(r.status));
    return;
  }
  // An assignment has no id of its own, so its key is the dump of the role, the user or group, the
  // scope and the inherited flag; the same assignment gives the same key in both snapshots.
  auto& items = inv.items["keystone/role_assignments"];
  for (const json& a : r.body.value("role_assignments", json::array())) {
    json key = {{"role", a["role"]["id"]}};
    if (a.contains("user")) key["user"] = a["user"]["id"];
    if (a.contains("group")) key["group"] = a["group"]["id"];
    json scope = a.value("scope", json::object());
    // The inheritance marker is taken out of the scope and kept as a boolean, so a direct and an
    // inherited grant on one scope get different keys.
    scope.erase("OS-INHERIT:inherited_to");
    key["scope"] = scope;
    key["inherited"] = a["scope"].contains("OS-INHERIT:inherited_to");
    items[key.dump()] = key;
  }
}

// The quotas of every project of the three quota-keeping services.
void ReadQuotas(const OpenStackAdmin& admin, CloudInventory& inv) {
  // Depends on "keystone/projects" being read first; without it, no quota is read at all.
  for (const auto& entry : inv.items["keystone/projects"]) {
    const std::string& id = entry.first;
    struct Q {
      std::string kind, type, path, member;
    };
    for (const Q& q : {Q{"quota/compute", "compute", "/os-quota-sets/" + id, "quota_set"},
                       Q{"quota/network", "network", "/v2.0/quotas/" + id, "quota"},
                       Q{"quota/volume", "volumev3", "/os-quota-sets/" + id, "quota_set"}}) {
      Reply r = admin.Get(q.type, q.path);
      if (!r.ok() || !r.body.contains(q.member)) {
        inv.errors.push_back("GET " + q.type + " " + q.path + ": " + std::to_string(r.status));
        continue;
      }
      json v = r.body[q.member];
      // The project id is already the key, so the quota's own "id" member is dropped.
      v.erase("id");
      inv.items[q.kind][id] = v;
    }
  }
}

}  // namespace

CloudInventory CloudInventory::Read(const OpenStackAdmin& admin) {
  CloudInventory inv;
  ReadList(admin, inv, "keystone/projects", "identity", "/v3/projects", "projects");
  ReadList(admin, inv, "keystone/users", "identity", "/v3/users", "users");
  ReadList(admin, inv, "keystone/groups", "identity", "/v3/groups", "groups");
  ReadList(admin, inv, "keystone/domains", "identity", "/v3/domains", "domains");
  ReadAssignments(admin, inv);
  for (const char* n : {"networks", "subnets", "routers", "ports", "security-groups",
                        "security-group-rules", "floatingips", "rbac-policies"}) {
    std::string member = n;
    for (char& c : member) {
      if (c == '-') c = '_';
    }
    // "security-groups" is read from "/v2.0/security-groups" under member "security_groups".
    ReadList(admin, inv, std::string("neutron/") + n, "network", std::string("/v2.0/") + n, member);
  }
  ReadList(admin, inv, "neutron/qos-policies", "network", "/v2.0/qos/policies", "policies");
  ReadList(admin, inv, "nova/servers", "compute", "/servers/detail?all_tenants=1", "servers");
  ReadList(admin, inv, "nova/flavors", "compute", "/flavors/detail?is_public=None", "flavors");
  ReadList(admin, inv, "cinder/volumes", "volumev3", "/volumes/detail?all_tenants=1", "volumes");
  ReadList(admin, inv, "cinder/types", "volumev3", "/types?is_public=None", "volume_types");
  ReadList(admin, inv, "glance/images", "image", "/v2/images?limit=1000", "images");
  ReadQuotas(admin, inv);
  // The network service lists the projects with quotas of their own, also of projects gone.
  Reply q = admin.Get("network", "/v2.0/quotas");
  if (q.ok() && q.body.contains("quotas")) {
    for (const json& o : q.body["quotas"]) {
      // Keyed by project_id, then tenant_id; records with neither share the key "" and the last
      // one wins. Records are stored whole, not passed through Stable.
      inv.items["quota/network-records"][o.value("project_id", o.value("tenant_id", ""))] = o;
    }
  } else {
    inv.errors.push_back("GET network /v2.0/quotas: " + std::to_string(q.status));
  }
  return inv;
}

size_t CloudInventory::Count(const std::string& kind) const {
  auto it = items.find(kind);
  // A kind read in neither snapshot counts as 0.
  return it == items.end() ? 0 : it->second.size();
}

Comparison Compare(const CloudInventory& before, const CloudInventory& after) {
  Comparison c;
  std::set<std::string> kinds;
  for (const auto& [k, v] : before.items) kinds.insert(k);
  for (const auto& [k, v] : after.items) kinds.insert(k);
  for (const std::string& kind : kinds) {
    // An empty map stands in for a kind missing on one side, so a kind present only before reports
    // all its keys as removed, and one present only after reports them as made.
    static const std::map<std::string, json> kNone;
    auto b = before.items.find(kind);
    auto a = after.items.find(kind);
    const auto& bs = b == before.items.end() ? kNone : b->second;
    const auto& as = a == after.items.end() ? kNone : a->second;
    std::map<std::string, int> names;
    for (const auto& [key, o] : as) {
      auto it = bs.find(key);
      if (it == bs.end()) {
        c.made.push_back(kind + " " + key);
        const std::string name = o.is_object() ? o.value("name", "") : "";
        // Only new objects are counted by name. Two new networks "net-a" in project p give "net-a
        // (p)" a count of 2, which becomes "neutron/networks net-a (p) x2".
        if (!name.empty()) ++names[name + " (" + ProjectOf(o) + ")"];
      } else if (it->second != o && !kind.starts_with("quota/")) {
        c.changed.push_back(kind + " " + key);
      } else if (it->second != o) {
        c.changed.push_back(kind + " " + key + ": " + it->second.dump() + " -> " + o.dump());
      }
    }
    for (const auto& [key, o] : bs) {
      if (!as.count(key)) c.removed.push_back(kind + " " + key);
    }
    for (const auto& [name, n] : names) {
      if (n > 1) c.duplicates.push_back(kind + " " + name + " x" + std::to_string(n));
    }
  }
  return c;
}

std::string Comparison::Report(const CloudInventory& before, const CloudInventory& after) const {
  std::ostringstream out;
  std::set<std::string> kinds;
  for (const auto& [k, v] : before.items) kinds.insert(k);
  for (const auto& [k, v] : after.items) kinds.insert(k);
  out << "  kind                            before  after\n";
  for (const std::string& kind : kinds) {
    char line[128];
    // Kinds longer than 30 characters push the counts right; snprintf cuts a line longer than 127
    // characters.
    std::snprintf(line, sizeof line, "  %-30s %7zu %6zu\n", kind.c_str(), before.Count(kind),
                  after.Count(kind));
    out << line;
  }
  auto list = [&](const char* what, const std::vector<std::string>& v) {
    out << "  " << what << ": " << v.size() << "\n";
    for (const std::string& l : v) out << "    " << l << "\n";
  };
  list("made", made);
  list("removed", removed);
  list("changed", changed);
  list("duplicates", duplicates);
  return out.str();
}

}  // namespace acceptance
