/*
 * Fakes the network service's HTTP API over an in-memory store, reached through the Keystone fake,
 * which registers the service under "/network". The constructor installs list, get and delete
 * routes for every kind in kNeutronKinds, then create and update routes with the service's
 * validation for a few kinds. Every route locks the shared State and works through its ...Locked
 * helpers. Objects enter the store only through State::AddLocked, which fills defaults and owners
 * and may make side objects such as a project's default security group or an external network's
 * RBAC policy; RemovedLocked cascades deletions. The public Neutron methods seed, read and
 * snapshot the same State under the same mutex.
 */
#include "testing/clusterfake/neutron.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>

#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "testing/clusterfake/collections.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/paging.h"

namespace clusterfake {

namespace {

using json = nlohmann::json;

// The created_at and updated_at value AddLocked gives an object that carries neither.
constexpr const char* kTime = "2026-01-05T10:00:00Z";
// The owner AddLocked gives an object that names neither project_id nor tenant_id; the HTTP
// creates set an owner through SetOwner first, so only objects added directly through Add can end
// up here.
constexpr const char* kDefaultProject = "p-admin";

// One kind of resource: the name Add takes, its path below the root, its collection and
// object keys and the prefix of the ids the fake gives.
// `missing` is the type of the service's not-found error and `missing_text` its message
// around the id.
struct NeutronKind {
  // The key that Add, NeutronKindOf, Defaults and the Collections store use for this kind.
  const char* collection;
  // Appended to Root() to form the routes, so "qos/policies" is served at
  // "/network/v2.0/qos/policies".
  const char* path;
  // The body key of a list answer, and the stem of its "<items>_links" member.
  const char* items;
  // The body key of a single object in a get answer.
  const char* one;
  // Passed to NewIdLocked, so a network gets an id such as "net-7".
  const char* prefix;
  const char* missing;
  const char* missing_text;
  // The text after the id; NeutronNotFound builds missing_text + id + missing_after.
  const char* missing_after;
};

// NeutronKindOf scans this table in order and the constructor registers routes for every row, so a
// new row gets a list, get and delete route at once. The collection, path and items members may
// differ: "qos-policies" is served under "qos/policies" and listed under "policies".
constexpr NeutronKind kNeutronKinds[] = {
    {"networks", "networks", "networks", "network", "net", "NetworkNotFound", "Network ",
     " could not be found."},
    {"security-groups", "security-groups", "security_groups", "security_group", "sg",
     "SecurityGroupNotFound", "Security group ", " does not exist"},
    {"security-group-rules", "security-group-rules", "security_group_rules", "security_group_rule",
     "sgr", "SecurityGroupRuleNotFound", "Security group rule ", " does not exist"},
    {"floatingips", "floatingips", "floatingips", "floatingip", "fip", "FloatingIPNotFound",
     "Floating IP ", " could not be found"},
    {"ipsec-site-connections", "vpn/ipsec-site-connections", "ipsec_site_connections",
     "ipsec_site_connection", "conn", "IPsecSiteConnectionNotFound", "IPsec site connection ",
     " could not be found"},
    {"qos-policies", "qos/policies", "policies", "policy", "qos", "QosPolicyNotFound",
     "QoS policy ", " could not be found."},
    {"rbac-policies", "rbac-policies", "rbac_policies", "rbac_policy", "rbac", "RbacPolicyNotFound",
     "RBAC policy with ID ", " not found"},
    {"subnets", "subnets", "subnets", "subnet", "subnet", "SubnetNotFound", "Subnet ",
     " could not be found."},
    {"ports", "ports", "ports", "port", "port", "PortNotFound", "Port ", " could not be found."},
    {"routers", "routers", "routers", "router", "router", "RouterNotFound", "Router ",
     " could not be found."},
};

// The owners of the ports that the service makes and removes with a router's interface; the
// port API refuses to delete them.
bool IsRouterInterfaceOwner(const json& owner) {
  // A non-string owner, such as null, compares unequal to each string and gives false.
  return owner == "network:router_interface" || owner == "network:router_interface_distributed" ||
         owner == "network:ha_router_replicated_interface";
}

// The ports the service makes and owns itself ("network:dhcp", "network:router_interface",
// ...): it trusts them, and puts them in no security group.
bool IsNetworkOwned(const json& owner) {
  // rfind with position 0 is a prefix test: "network:dhcp" passes, while the empty owner that
  // Defaults gives a port does not, so such a port gets its project's default group.
  return owner.is_string() && owner.get<std::string>().rfind("network:", 0) == 0;
}

// The members a create request of each object may carry; the service refuses any other.
const std::set<std::string> kRuleAttributes = {"direction",         "ethertype",
                                               "security_group_id", "description",
                                               "port_range_min",    "port_range_max",
                                               "protocol",          "remote_group_id",
                                               "remote_ip_prefix",  "remote_address_group_id",
                                               "project_id",        "tenant_id"};
// A member outside this set fails a port create through Unrecognized; "id" and "status" are not in
// it, so only Add can choose them.
const std::set<std::string> kPortAttributes = {"name",
                                               "network_id",
                                               "admin_state_up",
                                               "device_id",
                                               "device_owner",
                                               "fixed_ips",
                                               "mac_address",
                                               "security_groups",
                                               "description",
                                               "project_id",
                                               "tenant_id",
                                               "port_security_enabled",
                                               "qos_policy_id",
                                               "binding:vnic_type",
                                               "binding:profile",
                                               "binding:host_id",
                                               "allowed_address_pairs",
                                               "extra_dhcp_opts"};
// Checked on QoS policy creates only; updates have their own allowed list in the PUT route.
const std::set<std::string> kPolicyAttributes = {"name",       "description", "shared",
                                                 "is_default", "project_id",  "tenant_id"};
// Owner members pass here but are erased before the rule is stored.
const std::set<std::string> kBandwidthRuleAttributes = {"max_kbps", "max_burst_kbps", "direction",
                                                        "project_id", "tenant_id"};
// The four members besides the owner ones are also required by the RBAC create route.
const std::set<std::string> kRbacAttributes = {"action",        "object_type", "object_id",
                                               "target_tenant", "project_id",  "tenant_id"};

// A linear scan over the ten rows of kNeutronKinds.
const NeutronKind& NeutronKindOf(const std::string& collection) {
  for (const NeutronKind& k : kNeutronKinds) {
    if (collection == k.collection) return k;
  }
  // Only Add and AddLocked can pass an arbitrary name; the routes pass names taken from the table.
  throw std::logic_error("neutron fake has no collection " + collection);
}

// The services' defaults for the members a new object lacks.
json Defaults(const std::string& collection) {
  // An RBAC policy has neither description nor tags.
  if (collection == "rbac-policies") return json::object();
  // Every member listed here becomes filterable too: FilterAttributes adds the keys of these
  // defaults, so a network list accepts "mtu" or "shared" as filters.
  json d = {{"description", ""}};
  // The VPN resources and security group rules take no tags.
  if (collection != "security-group-rules" && collection != "ipsec-site-connections") {
    // The tag filters follow the same three exclusions (plus bandwidth rules) in InvalidFilters'
    // `tagged`.
    d["tags"] = json::array();
  }
  if (collection == "networks") {
    // update overwrites members of the same key, so these defaults replace nothing set above
    // except where a collection redefines one.
    d.update({{"name", ""},
              {"admin_state_up", true},
              {"status", "ACTIVE"},
              {"subnets", json::array()},
              {"shared", false},
              {"availability_zone_hints", json::array()},
              {"mtu", 1500},
              {"router:external", false}});
  } else if (collection == "security-groups") {
    d.update({{"name", ""}, {"stateful", true}});
  } else if (collection == "security-group-rules") {
    d.update({{"ethertype", "IPv4"},
              {"protocol", nullptr},
              {"port_range_min", nullptr},
              {"port_range_max", nullptr},
              {"remote_group_id", nullptr},
              {"remote_ip_prefix", nullptr},
              {"remote_address_group_id", nullptr}});
  } else if (collection == "floatingips") {
    d.update({{"floating_network_id", ""},
              {"floating_ip_address", ""},
              {"port_id", nullptr},
              {"fixed_ip_address", nullptr},
              {"router_id", nullptr},
              {"status", "DOWN"}});
  } else if (collection == "ipsec-site-connections") {
    d.update({{"name", ""},
              {"psk", ""},
              {"initiator", "bi-directional"},
              {"admin_state_up", true},
              {"dpd", {{"action", "hold"}, {"interval", 30}, {"timeout", 120}}},
              {"auth_mode", "psk"},
              {"mtu", 1500},
              {"status", "PENDING_CREATE"},
              {"route_mode", "static"},
              {"peer_cidrs", json::array()}});
  } else if (collection == "qos-policies") {
    d.update({{"name", ""}, {"shared", false}, {"is_default", false}});
  } else if (collection == "subnets") {
    d.update({{"name", ""},
              {"network_id", ""},
              {"cidr", ""},
              {"ip_version", 4},
              {"gateway_ip", nullptr},
              {"enable_dhcp", true}});
  } else if (collection == "ports") {
    d.update({{"name", ""},
              {"network_id", ""},
              {"device_id", ""},
              {"device_owner", ""},
              {"mac_address", ""},
              {"fixed_ips", json::array()},
              {"admin_state_up", true},
              {"status", "DOWN"}});
  } else if (collection == "routers") {
    d.update({{"name", ""},
              {"admin_state_up", true},
              {"status", "ACTIVE"},
              {"external_gateway_info", nullptr}});
  }
  // AddLocked copies a member from here only when the new object lacks it, so a caller's explicit
  // value, even null, is kept.
  return d;
}

// Kept as a vector so each counter appears once; QuotaLocked turns it into a JSON object, whose
// keys nlohmann::json sorts.
const std::vector<std::pair<const char*, int>>& QuotaDefaults() {
  // A function-local static, built once on first use; -1 is the lowest value the PUT route accepts
  // for a counter.
  static const std::vector<std::pair<const char*, int>> d = {{"floatingip", 50},
                                                             {"network", 100},
                                                             {"port", 500},
                                                             {"rbac_policy", 10},
                                                             {"router", 10},
                                                             {"security_group", 10},
                                                             {"security_group_rule", 100},
                                                             {"subnet", 100},
                                                             {"subnetpool", -1},
                                                             {"trunk", -1},
                                                             {"security_group_device", -1},
                                                             {"endpoint_group", -1},
                                                             {"vpnservice", -1},
                                                             {"ipsec_site_connection", -1},
                                                             {"ipsecpolicy", -1},
                                                             {"ikepolicy", -1}};
  return d;
}

// The extensions a stock service of the cluster has loaded (aliases).
const std::vector<std::string>& DefaultExtensions() {
  // Seeds State::extensions; RemoveExtension takes aliases away, which hides the IPsec collection
  // when "vpnaas" goes and drops the quota counters ExtensionOfCounter ties to the removed alias.
  static const std::vector<std::string> d = {"external-net",
                                             "extraroute",
                                             "filter-validation",
                                             "pagination",
                                             "project-id",
                                             "qos",
                                             "qos-bw-limit-direction",
                                             "qos-default",
                                             "quotas",
                                             "rbac-policies",
                                             "rbac-security-groups",
                                             "router",
                                             "security-group",
                                             "sorting",
                                             "standard-attr-tag",
                                             "trunk",
                                             "vpnaas",
                                             "vpn-endpoint-groups"};
  return d;
}

// The extension a quota counter belongs to; none for the counters of the core service.
const char* ExtensionOfCounter(const std::string& counter) {
  // The four IPsec counters all hang on "vpnaas", so removing that one alias hides all four.
  if (counter == "vpnservice" || counter == "ipsec_site_connection" || counter == "ipsecpolicy" ||
      counter == "ikepolicy") {
    return "vpnaas";
  }
  if (counter == "endpoint_group") return "vpn-endpoint-groups";
  if (counter == "trunk") return "trunk";
  if (counter == "rbac_policy") return "rbac-policies";
  // A null result means the counter is always listed, whatever extensions are loaded.
  return nullptr;
}

// The members of each collection that its list accepts as filters, besides the paging keys
// and, for the collections that carry tags, the four tag filters.
std::set<std::string> FilterAttributes(const std::string& collection) {
  // The standard members each collection accepts; the branches below add the collection's own.
  std::set<std::string> keys = {"id",          "tenant_id",       "project_id",
                                "description", "revision_number", "created_at",
                                "updated_at"};
  // Returns before Defaults is consulted, since Defaults has no row for the rules.
  if (collection == "bandwidth-limit-rules") {
    // The rules carry neither owner nor tags, and their direction is no filter.
    return {"id", "max_kbps", "max_burst_kbps"};
  }
  // For an unknown collection Defaults still gives "description" and "tags", so the key set is the
  // base one plus "description".
  const json defaults = Defaults(collection);
  for (auto it = defaults.begin(); it != defaults.end(); ++it) keys.insert(it.key());
  if (collection == "security-group-rules") {
    keys.insert({"direction", "security_group_id", "remote_address_group_id"});
  } else if (collection == "ipsec-site-connections") {
    // Members an IPsec site connection may carry without any default, so they have to be named
    // here to be filterable.
    keys.insert({"ikepolicy_id", "vpnservice_id", "local_ep_group_id", "ipsecpolicy_id", "peer_id",
                 "peer_ep_group_id", "local_id", "peer_address"});
  } else if (collection == "rbac-policies") {
    // Replaces the whole set, dropping the standard members the RBAC policies lack.
    return {"id", "tenant_id", "project_id", "action", "object_type", "object_id", "target_tenant"};
  }
  return keys;
}

// Every error of the fake has this body: {"NeutronError": {"type", "message", "detail": ""}}.
server::Response Fail(int status, const std::string& type, const std::string& message) {
  return Keystone::Json(status,
                        {{"NeutronError", {{"type", type}, {"message", message}, {"detail", ""}}}});
}

server::Response NeutronBadRequest(const std::string& message) {
  return Fail(400, "HTTPBadRequest", message);
}

// The service's 400 for members it does not know, naming them all; none when all are known.
std::optional<server::Response> Unrecognized(const nlohmann::json& obj,
                                             const std::set<std::string>& known) {
  std::string bad;
  // nlohmann::json iterates object members sorted by key, so {"foo":1,"bar":2} against an empty
  // set gives "Unrecognized attribute(s) 'bar', 'foo'".
  for (const auto& [k, v] : obj.items()) {
    if (known.count(k)) continue;
    bad += (bad.empty() ? "'" : ", '") + k + "'";
  }
  if (bad.empty()) return std::nullopt;
  return NeutronBadRequest("Unrecognized attribute(s) " + bad);
}

// The service's 400 for a member whose value is not one of `allowed`.
std::optional<server::Response> NotOneOf(const nlohmann::json& obj, const char* key,
                                         const std::vector<std::string>& allowed) {
  // An absent member passes; required members are checked separately by the routes.
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  for (const std::string& a : allowed) {
    // A json against a string is equal only when the json is that string, so a number or null
    // never matches.
    if (*it == a) return std::nullopt;
  }
  std::string list;
  for (const std::string& a : allowed) list += (list.empty() ? "'" : ", '") + a + "'";
  // dump shows the value in JSON form: "up" as a direction gives: Invalid input for direction.
  // Reason: "up" is not in ['ingress', 'egress'].
  return NeutronBadRequest(std::string("Invalid input for ") + key + ". Reason: " + it->dump() +
                           " is not in [" + list + "].");
}

// Keeps empty pieces: "a,,b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The pairs of a raw query, decoded, in order.
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : Split(raw, '&')) {
    // Skips the empty pieces of "a=1&&b=2" or a trailing "&".
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = urlx::QueryUnescape(part.substr(0, eq));
    // A piece without "=" becomes a key with an empty value.
    auto v = urlx::QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
    // A pair whose key or value fails to unescape is dropped, so it neither filters nor counts as
    // an invalid filter.
    if (k.ok() && v.ok()) out.emplace_back(*k, *v);
  }
  return out;
}

// How a member reads when compared with a query value: strings bare, booleans lowercase, anything
// else in JSON form, so 1500 reads "1500" and null reads "null".
std::string Text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Tags match exactly; an object without a tag array has no tag.
bool HasTag(const json& obj, const std::string& tag) {
  auto tags = obj.find("tags");
  return tags != obj.end() && tags->is_array() &&
         std::find(tags->begin(), tags->end(), json(tag)) != tags->end();
}

// Whether `obj` passes every filter of the query; the paging keys filter nothing.
bool Matches(const std::vector<std::pair<std::string, std::string>>& query, const json& obj) {
  // Grouping by key turns "?name=a&name=b" into one filter that accepts either value.
  std::map<std::string, std::vector<std::string>> filters;
  for (const auto& [k, v] : query) filters[k].push_back(v);
  for (const auto& [key, values] : filters) {
    if (key == "limit" || key == "marker" || key == "sort_key" || key == "sort_dir" ||
        key == "page_reverse" || key == "fields") {
      continue;
    }
    if (key == "tags" || key == "tags-any" || key == "not-tags" || key == "not-tags-any") {
      // Only the last value of a repeated tag key counts, and it is split on commas: "tags=a,b"
      // needs both tags, "not-tags=a,b" drops only objects with both, "not-tags-any=a,b" drops
      // objects with either.
      const std::vector<std::string> tags = Split(values.back(), ',');
      const bool all = std::all_of(tags.begin(), tags.end(),
                                   [&](const std::string& t) { return HasTag(obj, t); });
      const bool any = std::any_of(tags.begin(), tags.end(),
                                   [&](const std::string& t) { return HasTag(obj, t); });
      if (key == "tags" && !all) return false;
      if (key == "tags-any" && !any) return false;
      if (key == "not-tags" && all) return false;
      if (key == "not-tags-any" && any) return false;
      continue;
    }
    auto member = obj.find(key);
    // An object without the filtered member fails, whatever the filter's value.
    if (member == obj.end()) return false;
    const std::string have = Text(*member);
    // Several values of one key: any of them. Texts match exactly, as the service's database
    // query does; only booleans are read in any case ("True", "true").
    const bool boolean = member->is_boolean();
    if (std::none_of(values.begin(), values.end(), [&](const std::string& v) {
          return boolean ? strx::EqualFold(v, have) : v == have;
        })) {
      return false;
    }
  }
  return true;
}

// The service's 400 for filters that are no attributes of the collection; none when all are.
std::optional<server::Response> InvalidFilters(
    const std::vector<std::pair<std::string, std::string>>& query, const std::string& collection) {
  // Function-local statics, built once; these keys are always accepted besides the collection's
  // own.
  static const std::set<std::string> kPaging = {"limit",    "marker",       "sort_key",
                                                "sort_dir", "page_reverse", "fields"};
  static const std::set<std::string> kTags = {"tags", "tags-any", "not-tags", "not-tags-any"};
  const std::set<std::string> allowed = FilterAttributes(collection);
  // Mirrors the collections without tags in Defaults, plus the bandwidth rules, which Defaults
  // does not describe.
  const bool tagged = collection != "security-group-rules" &&
                      collection != "bandwidth-limit-rules" && collection != "rbac-policies" &&
                      collection != "ipsec-site-connections";
  std::vector<std::string> bad;
  for (const auto& pair : query) {
    const std::string& k = pair.first;
    if (kPaging.count(k) || (tagged && kTags.count(k)) || allowed.count(k)) continue;
    // Each bad key is named once, in first-seen order: "?color=1&color=2&size=3" gives "['color',
    // 'size'] is invalid attribute for filtering".
    if (std::find(bad.begin(), bad.end(), k) == bad.end()) bad.push_back(k);
  }
  if (bad.empty()) return std::nullopt;
  std::string list;
  for (const std::string& k : bad) list += (list.empty() ? "'" : ", '") + k + "'";
  return NeutronBadRequest("[" + list + "] is invalid attribute for filtering");
}

// The answer the routes of a collection give while its extension is not loaded.
server::Response ResourceNotFound() {
  return Fail(404, "HTTPNotFound", "The resource could not be found.");
}

}  // namespace

// Everything the fake keeps, shared through a shared_ptr by the Neutron object and every route it
// installs. Each member is read and written only under mu; methods ending in Locked expect the
// caller to hold it and call one another freely.
struct Neutron::State {
  // mutable so a const State can still lock it.
  mutable std::mutex mu;
  // 0 means no cap; otherwise PageLocked never answers with more items than this.
  size_t page_size = 0;
  std::set<std::string> extensions{DefaultExtensions().begin(), DefaultExtensions().end()};
  // One counter for every prefix, so ids are unique across kinds: net-1, sg-2, sgr-3, and so on.
  int ids = 0;
  // Feeds NextMacLocked; only the low 24 bits reach an address.
  unsigned macs = 0;
  Collections store;                                         // by collection, in creation order
  // Kept outside the store: PresentLocked shows them inside their policy and Snapshot writes them
  // separately.
  std::map<std::string, std::vector<json>> bandwidth_rules;  // by policy id
  std::map<std::string, json> quotas;                        // by project: the updated counters

  std::string NewIdLocked(const char* prefix) {
    // Pre-increment, so the first id a fresh fake gives ends in "-1".
    return prefix + std::string("-") + std::to_string(++ids);
  }

  json* FindLocked(const std::string& collection, const std::string& id) {
    // Callers treat a null result as not found.
    return store.Find(collection, id);
  }

  // Fills a new object in a fixed order (id, defaults, owner, standard attributes, default group
  // for project ports), stores it, then adds what goes with it. It may call itself: through
  // EnsureDefaultGroupLocked for a port's project, and for an external network's RBAC policy.
  // Returns the stored id.
  std::string AddLocked(const std::string& collection, json obj) {
    const NeutronKind& kind = NeutronKindOf(collection);
    // A caller's own id is kept as given.
    if (!obj.contains("id")) obj["id"] = NewIdLocked(kind.prefix);
    const json defaults = Defaults(collection);
    for (auto& [k, v] : defaults.items()) {
      if (!obj.contains(k)) obj[k] = v;
    }
    // project_id wins over tenant_id, which wins over kDefaultProject; both members are then set
    // to the result.
    const std::string project =
        obj.value("project_id", obj.value("tenant_id", std::string(kDefaultProject)));
    obj["project_id"] = project;
    obj["tenant_id"] = project;
    // Creation times and revisions are the standard attributes, which the RBAC policies and
    // the VPN resources do not have.
    if (collection != "rbac-policies" && collection != "ipsec-site-connections") {
      if (!obj.contains("created_at")) obj["created_at"] = kTime;
      if (!obj.contains("updated_at")) obj["updated_at"] = kTime;
      if (!obj.contains("revision_number")) obj["revision_number"] = 0;
    }
    // A port the project uses itself (not one the service owns: a router's interface, a DHCP
    // port) needs the project's default group, which the service makes for it then.
    if (collection == "ports" && !IsNetworkOwned(obj["device_owner"])) {
      EnsureDefaultGroupLocked(project);
    }
    // Read before obj is moved into the store on the next lines.
    const bool external_network = collection == "networks" && obj.value("router:external", false);
    const bool external_policy =
        collection == "rbac-policies" && obj.value("action", "") == "access_as_external";
    std::string id = store.Add(collection, std::move(obj));
    // A network made external is external for every project: the service gives it an
    // access_as_external policy for "*".
    if (external_network) {
      // The nested AddLocked sees an access_as_external policy and runs SyncExternalLocked, which
      // keeps this network external.
      AddLocked("rbac-policies", {{"action", "access_as_external"},
                                  {"object_type", "network"},
                                  {"object_id", id},
                                  {"target_tenant", "*"},
                                  {"project_id", project}});
    }
    // A policy added on its own may turn an existing network external.
    if (external_policy) SyncExternalLocked();
    return id;
  }

  // As the service keeps it, a network is external exactly while an access_as_external policy
  // names it: the first policy makes it external, deleting the last one makes it internal.
  void SyncExternalLocked() {
    // Recomputes every network from scratch against all policies, so router:external is never kept
    // from an earlier state: a network with no such policy becomes internal even if it was added
    // with router:external true and its policy later deleted.
    for (json& n : store.Of("networks")) {
      bool external = false;
      for (const json& p : store.Of("rbac-policies")) {
        external = external || (p["action"] == "access_as_external" && p["object_id"] == n["id"]);
      }
      n["router:external"] = external;
    }
  }

  // An object as the service shows it: a security group with its rules, a QoS policy with
  // the rules it holds.
  json PresentLocked(const std::string& collection, json obj) {
    if (collection == "security-groups") {
      json rules = json::array();
      for (const json& r : store.Of("security-group-rules")) {
        // Each rule whose security_group_id equals this group's id, in store order.
        if (r["security_group_id"] == obj["id"]) rules.push_back(r);
      }
      obj["security_group_rules"] = std::move(rules);
    } else if (collection == "qos-policies") {
      json rules = json::array();
      for (json r : bandwidth_rules[obj["id"].get<std::string>()]) {
        // The stored rules carry neither type nor policy id; both are added only in the view.
        r["type"] = "bandwidth_limit";
        r["qos_policy_id"] = obj["id"];
        rules.push_back(std::move(r));
      }
      obj["rules"] = std::move(rules);
    }
    return obj;
  }

  // The service's 409 when the project already has a default QoS policy other than `except`.
  std::optional<server::Response> DefaultPolicyClashLocked(const json& project,
                                                           const std::string& except) {
    for (const json& p : store.Of("qos-policies")) {
      // Only policies of the same project clash; another project's default does not.
      if (p["project_id"] == project && p.value("is_default", false) && p["id"] != except) {
        return Fail(409, "QoSPolicyDefaultAlreadyExists",
                    "A default QoS policy exists for project " + Text(project) + ".");
      }
    }
    return std::nullopt;
  }

  // The service's 409 for deleting an object that others still use: a network with ports
  // other than its DHCP ports, a subnet with such addresses, a router with interfaces, a
  // router's interface through the port API. None when the object may go.
  std::optional<server::Response> InUseLocked(const std::string& collection,
                                              const std::string& id) {
    if (collection == "networks") {
      for (const json& p : store.Of("ports")) {
        // DHCP ports do not keep a network in use; RemovedLocked deletes them with the network.
        if (p["network_id"] == id && p["device_owner"] != "network:dhcp") {
          return Fail(409, "NetworkInUse",
                      "Unable to complete operation on network " + id +
                          ". There are one or more ports still in use on the network.");
        }
      }
    } else if (collection == "subnets") {
      for (const json& p : store.Of("ports")) {
        if (p["device_owner"] == "network:dhcp") continue;
        for (const json& ip : p["fixed_ips"]) {
          // A port can hold addresses of several subnets; any one on this subnet blocks the
          // delete.
          if (ip.value("subnet_id", "") == id) {
            return Fail(409, "SubnetInUse",
                        "Unable to complete operation on subnet " + id +
                            ": One or more ports have an IP allocation from this subnet.");
          }
        }
      }
    } else if (collection == "routers") {
      for (const json& p : store.Of("ports")) {
        // Only interface owners count: a port that merely names the router as its device does not
        // block the delete.
        if (p["device_id"] == id && IsRouterInterfaceOwner(p["device_owner"])) {
          return Fail(409, "RouterInUse", "Router " + id + " still has ports");
        }
      }
    } else if (collection == "ports") {
      const json* p = FindLocked("ports", id);
      // Makes an interface port removable only through remove_router_interface.
      if (p && IsRouterInterfaceOwner((*p)["device_owner"])) {
        return Fail(409, "ServicePortInUse",
                    "Port " + id +
                        " cannot be deleted directly via the port API: has device owner " +
                        Text((*p)["device_owner"]) + ".");
      }
    }
    return std::nullopt;
  }

  // What goes with a deleted object: a network's subnets and DHCP ports, a port's floating IP
  // association, a security group's rules, a QoS policy's bandwidth-limit rules.
  void RemovedLocked(const std::string& collection, const std::string& id) {
    if (collection == "networks") {
      // Every port of the network goes; through the delete route only DHCP ports are left by then,
      // while Remove skips the in-use check and drops them all.
      std::erase_if(store.Of("ports"), [&](const json& p) { return p["network_id"] == id; });
      std::erase_if(store.Of("subnets"), [&](const json& n) { return n["network_id"] == id; });
    } else if (collection == "ports") {
      // The floating IP itself stays and is only detached.
      for (json& f : store.Of("floatingips")) {
        if (f["port_id"] != id) continue;
        f["port_id"] = nullptr;
        f["fixed_ip_address"] = nullptr;
        f["router_id"] = nullptr;
        f["status"] = "DOWN";
      }
    } else if (collection == "qos-policies") {
      bandwidth_rules.erase(id);
    } else if (collection == "security-groups") {
      std::erase_if(store.Of("security-group-rules"),
                    [&](const json& r) { return r["security_group_id"] == id; });
    } else if (collection == "rbac-policies") {
      // Deleting the last access_as_external policy of a network turns it internal.
      SyncExternalLocked();
    }
  }

  // Whether the collection's extension is loaded (the IPsec site connections need "vpnaas").
  bool LoadedLocked(const std::string& collection) const {
    // Only the IPsec site connections depend on an extension; every other collection is always
    // served.
    return collection != "ipsec-site-connections" || extensions.count("vpnaas") > 0;
  }

  bool CounterLoadedLocked(const std::string& counter) const {
    const char* ext = ExtensionOfCounter(counter);
    // A counter without an extension is always loaded.
    return !ext || extensions.count(ext) > 0;
  }

  // As the service does, a list of security groups filtered by a project makes that
  // project's "default" group when it has none (see EnsureDefaultGroupLocked).
  void EnsureListedDefaultGroupLocked(const server::Request& req) {
    const urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // project_id wins when both are given; a list filtered by neither makes no group.
    const std::string project = q.Has("project_id") ? q.Get("project_id") : q.Get("tenant_id");
    if (!project.empty()) EnsureDefaultGroupLocked(project);
  }

  // The project's "default" security group, made the first time the project needs one, as
  // the service makes it: with its allow-all rules, egress anywhere and ingress from the
  // group's members, for IPv4 and IPv6. Returns its id.
  std::string EnsureDefaultGroupLocked(const std::string& project) {
    // Any group of the project named "default" counts, even one the caller made under that name.
    for (const json& g : store.Of("security-groups")) {
      if (g["project_id"] == project && g["name"] == "default") return g["id"].get<std::string>();
    }
    // The group and its four rules take five ids, so on a fresh fake this is sg-1 and the rules
    // sgr-2 to sgr-5.
    const std::string group = AddLocked(
        "security-groups",
        {{"name", "default"}, {"description", "Default security group"}, {"project_id", project}});
    for (const char* ethertype : {"IPv4", "IPv6"}) {
      // These AddLocked calls are for a group and rules, not ports, so they never come back here.
      AddLocked("security-group-rules", {{"direction", "egress"},
                                         {"ethertype", ethertype},
                                         {"security_group_id", group},
                                         {"project_id", project}});
      AddLocked("security-group-rules", {{"direction", "ingress"},
                                         {"ethertype", ethertype},
                                         {"security_group_id", group},
                                         {"remote_group_id", group},
                                         {"project_id", project}});
    }
    return group;
  }

  // The next free address of an IPv4 subnet for a new port (the service's allocation pool
  // from the second host on; the gateway takes the first).
  std::string NextAddressLocked(const json& subnet) {
    const std::string cidr = subnet.value("cidr", "");
    const size_t dot = cidr.rfind('.');
    // A cidr with no dot, such as an IPv6 one, gives an empty address.
    if (dot == std::string::npos) return "";
    size_t taken = 0;
    for (const json& p : store.Of("ports")) {
      // Counts every port's addresses on this subnet, router interfaces included; the bool from
      // the comparison adds 0 or 1.
      for (const json& ip : p["fixed_ips"]) taken += ip.value("subnet_id", json()) == subnet["id"];
    }
    return cidr.substr(0, dot + 1) + std::to_string(2 + taken);
  }

  // A MAC address of the service's prefix, one per port.
  std::string NextMacLocked() {
    // 17 characters plus the terminating null.
    char mac[18];
    const unsigned n = ++macs;
    // The counter's three low bytes become the last three groups: 1 gives "...:00:00:01" and 258
    // gives "...:00:01:02".
    std::snprintf(mac, sizeof mac, "fa:16:3e:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff,
                  n & 0xff);
    return mac;
  }

  // The defaults of the loaded counters, overlaid with the project's own counters; after
  // RemoveExtension("vpnaas") the four IPsec counters drop out unless the overlay sets them.
  json QuotaLocked(const std::string& project) {
    json q = json::object();
    for (const auto& [k, v] : QuotaDefaults()) {
      if (CounterLoadedLocked(k)) q[k] = v;
    }
    auto it = quotas.find(project);
    // update overwrites only the counters the project set, keeping the defaults of the rest.
    if (it != quotas.end()) q.update(it->second);
    return q;
  }

  // One page of `items` of `collection` filtered by the request's query, paged by its limit
  // (or the page size) and marker; a full page names the next one, every paged answer the
  // previous (the first page too). A filter that is no attribute of the collection is
  // refused; the RBAC policies are not paged at all (their list ignores "limit").
  server::Response PageLocked(const server::Request& req, const std::string& collection,
                              const std::string& items_key, const std::vector<json>& items) const {
    // Decoded pairs for filtering, with repeated keys kept; q below serves the paging keys.
    const auto query = QueryPairs(req.query);
    if (auto bad = InvalidFilters(query, collection)) return *bad;
    std::vector<json> matched;
    for (const json& o : items) {
      if (Matches(query, o)) matched.push_back(o);
    }
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // A null window with limit 0 is what the code takes as a marker naming no matched object.
    if (!PageAfter(matched, MarkerOf(q), 0)) {
      return NeutronBadRequest("marker " + q.Get("marker") + " not found");
    }
    size_t limit = 0;
    if (q.Has("limit")) {
      const std::string text = q.Get("limit");
      // Digits only, so "-1", "1.5" and "" are refused; "0" passes and means no limit.
      if (text.empty() || !std::all_of(text.begin(), text.end(),
                                       [](unsigned char ch) { return std::isdigit(ch) != 0; })) {
        return NeutronBadRequest("limit must be a whole number");
      }
      limit = std::stoul(text);
    }
    // With a page size of 2, no limit gives 2, limit 5 gives 2 and limit 1 stays 1.
    if (page_size > 0) limit = limit == 0 ? page_size : std::min(limit, page_size);
    std::optional<MarkerPage> window = PageAfter(matched, MarkerOf(q), limit);
    // The RBAC policies' list ignores the paging keys.
    if (collection == "rbac-policies") window = MarkerPage{0, matched.size(), false};
    const size_t start = window->from;
    const size_t end = window->to;
    json page = json::array();
    for (size_t i = start; i < end; ++i) page.push_back(matched[i]);

    json links = json::array();
    // The next link repeats the effective limit and marks this page's last id, so following it
    // resumes right after this page.
    if (window->full) {
      urlx::Values next = q;
      next.Set("limit", std::to_string(limit));
      next.Set("marker", matched[end - 1]["id"].get<std::string>());
      // Dropped so the next page runs forward even after a previous link.
      next.Del("page_reverse");
      links.push_back({{"rel", "next"}, {"href", ListLink(req, next)}});
    }
    // Only a paged, non-empty answer gets a previous link, which marks this page's first id and
    // runs backwards.
    if (limit > 0 && end > start && collection != "rbac-policies") {
      urlx::Values previous = q;
      previous.Set("marker", matched[start]["id"].get<std::string>());
      previous.Set("page_reverse", "True");
      links.push_back({{"rel", "previous"}, {"href", ListLink(req, previous)}});
    }
    json body = {{items_key, std::move(page)}};
    // Named after the items key, e.g. "networks_links".
    if (!links.empty()) body[items_key + "_links"] = std::move(links);
    return Keystone::Json(200, body);
  }
};

namespace {

// The object under `key` of a request body; none when the body has no such object.
std::optional<json> BodyObject(const server::Request& req, const char* key) {
  // Parsed without exceptions: bad JSON becomes a discarded value, which is not an object, so any
  // body without an object under `key` (including {"port": 5}) yields none.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains(key) || !body[key].is_object()) return std::nullopt;
  return body[key];
}

// The owner of a new object: the project the request names (project_id or tenant_id, kept
// equal), else the project of the request's token. A token without a project (a domain or
// system scope) must name one: the service refuses the create otherwise.
std::optional<server::Response> SetOwner(const Keystone& keystone, const server::Request& req,
                                         json& obj) {
  // An empty project_id or tenant_id counts as none given.
  std::string project = obj.value("project_id", obj.value("tenant_id", std::string()));
  if (project.empty()) {
    // Asks the Keystone fake for the scope of the request's token.
    project = keystone.ScopeOf(req.headers.Get("X-Auth-Token")).project_id;
    if (project.empty()) {
      return NeutronBadRequest(
          "Running without keystone AuthN requires that tenant_id is specified");
    }
  }
  obj["project_id"] = project;
  obj["tenant_id"] = project;
  return std::nullopt;
}

// For the networks kind and id "net-9" this gives "Network net-9 could not be found."
server::Response NeutronNotFound(const NeutronKind& kind, const std::string& id) {
  return Fail(404, kind.missing, kind.missing_text + id + kind.missing_after);
}

}  // namespace

// Registers every route on the Keystone fake. Each route captures a copy of the shared_ptr to
// State, so the state stays alive as long as the routes do. Kinds with no create route here can
// only be seeded through Add.
Neutron::Neutron(Keystone& keystone) : state_(std::make_shared<State>()), keystone_(keystone) {
  keystone.AddService("network", "neutron", "/network");
  const std::string root = Root();
  auto st = state_;

  // The lists, gets and deletes that work alike for every kind of resource.
  for (const NeutronKind& kind : kNeutronKinds) {
    const std::string collection = kind.collection;
    keystone.Route("GET", root + kind.path, [st, collection, kind](server::Request& req) {
      std::lock_guard l(st->mu);
      if (!st->LoadedLocked(collection)) return ResourceNotFound();
      // Runs before the store is read, so a group made for the filtered project is in this answer.
      if (collection == "security-groups") st->EnsureListedDefaultGroupLocked(req);
      std::vector<json> items;
      // Each object goes through PresentLocked, so groups list with their rules and QoS policies
      // with their rules.
      for (const json& o : st->store.Of(collection))
        items.push_back(st->PresentLocked(collection, o));
      return st->PageLocked(req, collection, kind.items, items);
    });
    keystone.Route("GET", root + kind.path + "/{id}", [st, collection, kind](server::Request& req) {
      std::lock_guard l(st->mu);
      // An unloaded collection answers the generic 404, not the kind's own not-found error.
      if (!st->LoadedLocked(collection)) return ResourceNotFound();
      json* o = st->FindLocked(collection, req.Param("id"));
      if (!o) return NeutronNotFound(kind, req.Param("id"));
      return Keystone::Json(200, {{kind.one, st->PresentLocked(collection, *o)}});
    });
    // Checks in order: existence, then in use, then erase, then the cascade in RemovedLocked,
    // which must see the object already gone.
    keystone.Route(
        "DELETE", root + kind.path + "/{id}", [st, collection, kind](server::Request& req) {
          std::lock_guard l(st->mu);
          if (!st->LoadedLocked(collection)) return ResourceNotFound();
          auto& list = st->store.Of(collection);
          auto at = std::find_if(list.begin(), list.end(),
                                 [&](const json& o) { return o["id"] == req.Param("id"); });
          if (at == list.end()) return NeutronNotFound(kind, req.Param("id"));
          if (auto in_use = st->InUseLocked(collection, req.Param("id"))) return *in_use;
          list.erase(at);
          st->RemovedLocked(collection, req.Param("id"));
          server::Response r;
          r.status = 204;
          return r;
        });
  }

  const Keystone ks = keystone;  // a handle on the same fake, for the tokens' scopes
  // Validation that needs no state runs before the lock; the group lookup, normalisation,
  // duplicate check and add run under it.
  keystone.Route("POST", root + "security-group-rules", [st, ks](server::Request& req) {
    auto rule = BodyObject(req, "security_group_rule");
    if (!rule) return NeutronBadRequest("Resource body required");
    if (auto bad = Unrecognized(*rule, kRuleAttributes)) return *bad;
    // The owner is set before the required members are checked, so an owner error shows first.
    if (auto bad = SetOwner(ks, req, *rule)) return *bad;
    for (const char* k : {"direction", "security_group_id"}) {
      if (!rule->contains(k)) {
        return NeutronBadRequest(std::string("Failed to parse request. Required attribute '") + k +
                                 "' not specified");
      }
    }
    if (auto bad = NotOneOf(*rule, "direction", {"ingress", "egress"})) return *bad;
    if (auto bad = NotOneOf(*rule, "ethertype", {"IPv4", "IPv6"})) return *bad;
    const json none;
    const json& low = rule->contains("port_range_min") ? (*rule)["port_range_min"] : none;
    const json& high = rule->contains("port_range_max") ? (*rule)["port_range_max"] : none;
    // A port range without a protocol is refused: port_range_min 22 with no protocol gives this
    // 400.
    if ((!low.is_null() || !high.is_null()) && rule->value("protocol", json()).is_null()) {
      return Fail(400, "SecurityGroupProtocolRequiredWithPorts",
                  "Must also specify protocol if port range is given.");
    }
    // Compared only when both bounds are integers; 80 to 22 is refused.
    if (low.is_number_integer() && high.is_number_integer() && low.get<int>() > high.get<int>()) {
      return Fail(400, "SecurityGroupInvalidPortRange",
                  "For TCP/UDP protocols, port_range_min must be <= port_range_max");
    }
    std::lock_guard l(st->mu);
    const std::string group = rule->value("security_group_id", "");
    json* sg = st->FindLocked("security-groups", group);
    if (!sg) return NeutronNotFound(NeutronKindOf("security-groups"), group);
    json candidate = *rule;
    // The service keeps a rule for every port of a protocol with ports as one without a port
    // range: that is what it lists, and what a second such create meets as existing.
    static const std::set<std::string> kWithPorts = {"tcp", "udp", "sctp", "dccp", "udplite"};
    const json protocol = candidate.value("protocol", json());
    // tcp with 1 to 65535 is stored with null bounds, so a later tcp rule with no range meets it
    // as a duplicate.
    if (protocol.is_string() && kWithPorts.contains(protocol.get<std::string>()) && low == 1 &&
        high == 65535) {
      candidate["port_range_min"] = nullptr;
      candidate["port_range_max"] = nullptr;
    }
    // Filled into the candidate so an absent member compares equal to an explicit null below.
    const json defaults = Defaults("security-group-rules");
    for (auto& [k, v] : defaults.items()) {
      if (!candidate.contains(k)) candidate[k] = v;
    }
    // Eight members decide sameness; description and owner do not, so the same rule with another
    // description still gets 409.
    for (const json& r : st->store.Of("security-group-rules")) {
      bool same = true;
      for (const char* k :
           {"security_group_id", "direction", "ethertype", "protocol", "port_range_min",
            "port_range_max", "remote_ip_prefix", "remote_group_id"}) {
        same = same && r.value(k, json()) == candidate.value(k, json());
      }
      if (same) {
        return Fail(
            409, "SecurityGroupRuleExists",
            "Security group rule already exists. Rule id is " + r["id"].get<std::string>() + ".");
      }
    }
    // AddLocked finds the defaults already present and adds id, owner members and standard
    // attributes.
    std::string id = st->AddLocked("security-group-rules", std::move(candidate));
    return Keystone::Json(201,
                          {{"security_group_rule", *st->FindLocked("security-group-rules", id)}});
  });

  // A port as the service makes it: on an existing network, with an address of the network's
  // first subnet unless the request names its own, and, unless its owner is the service's own
  // or its port security is off, in the security groups named or else in its project's
  // "default" group, which the project gets then if it has none yet.
  keystone.Route("POST", root + "ports", [st, ks](server::Request& req) {
    auto port = BodyObject(req, "port");
    if (!port) return NeutronBadRequest("Resource body required");
    if (auto bad = Unrecognized(*port, kPortAttributes)) return *bad;
    if (auto bad = SetOwner(ks, req, *port)) return *bad;
    // Checked after the owner, so an owner error shows first.
    if (!port->contains("network_id")) {
      return NeutronBadRequest(
          "Failed to parse request. Required attribute 'network_id' not specified");
    }
    std::lock_guard l(st->mu);
    const std::string network = port->value("network_id", "");
    if (!st->FindLocked("networks", network)) {
      return NeutronNotFound(NeutronKindOf("networks"), network);
    }
    // Only the network's first subnet in store order gets an address; a network without subnets
    // gives an empty list.
    if (!port->contains("fixed_ips")) {
      json ips = json::array();
      for (const json& subnet : st->store.Of("subnets")) {
        if (subnet["network_id"] != network) continue;
        ips.push_back({{"subnet_id", subnet["id"]}, {"ip_address", st->NextAddressLocked(subnet)}});
        break;
      }
      (*port)["fixed_ips"] = std::move(ips);
    }
    // A caller's MAC is kept and does not advance the counter.
    if (!port->contains("mac_address")) (*port)["mac_address"] = st->NextMacLocked();
    // Defaults to true and is written back so the stored port always shows it.
    const bool secured = port->value("port_security_enabled", true);
    (*port)["port_security_enabled"] = secured;
    const json owner = port->value("device_owner", json(""));
    // A port with security off or a network owner gets no group; AddLocked still makes the default
    // group for every port not network-owned.
    if (!port->contains("security_groups")) {
      (*port)["security_groups"] =
          secured && !IsNetworkOwned(owner)
              ? json::array(
                    {st->EnsureDefaultGroupLocked((*port)["project_id"].get<std::string>())})
              : json::array();
    }
    // Only members the body lacks are filled, so a caller's binding or QoS values stay.
    const json defaults = {{"qos_policy_id", nullptr},
                           {"qos_network_policy_id", nullptr},
                           {"resource_request", nullptr},
                           {"binding:vnic_type", "normal"},
                           {"binding:profile", json::object()},
                           {"binding:host_id", ""},
                           {"binding:vif_type", "unbound"},
                           {"binding:vif_details", json::object()},
                           {"allowed_address_pairs", json::array()},
                           {"extra_dhcp_opts", json::array()}};
    for (auto& [k, v] : defaults.items()) {
      if (!port->contains(k)) (*port)[k] = v;
    }
    std::string id = st->AddLocked("ports", std::move(*port));
    return Keystone::Json(201, {{"port", *st->FindLocked("ports", id)}});
  });

  keystone.Route("POST", root + "qos/policies", [st, ks](server::Request& req) {
    auto policy = BodyObject(req, "policy");
    if (!policy) return NeutronBadRequest("Resource body required");
    if (auto bad = Unrecognized(*policy, kPolicyAttributes)) return *bad;
    if (auto bad = SetOwner(ks, req, *policy)) return *bad;
    std::lock_guard l(st->mu);
    // The clash check runs only when the new policy is to be the project's default.
    if (policy->value("is_default", false)) {
      if (auto clash = st->DefaultPolicyClashLocked((*policy)["project_id"], "")) return *clash;
    }
    std::string id = st->AddLocked("qos-policies", std::move(*policy));
    return Keystone::Json(
        201, {{"policy", st->PresentLocked("qos-policies", *st->FindLocked("qos-policies", id))}});
  });

  // The owner cannot change, so the clash check uses the stored policy's project.
  keystone.Route("PUT", root + "qos/policies/{id}", [st](server::Request& req) {
    auto change = BodyObject(req, "policy");
    if (!change) return NeutronBadRequest("Resource body required");
    std::lock_guard l(st->mu);
    json* p = st->FindLocked("qos-policies", req.Param("id"));
    if (!p) return NeutronNotFound(NeutronKindOf("qos-policies"), req.Param("id"));
    if (change->value("is_default", false)) {
      if (auto clash = st->DefaultPolicyClashLocked((*p)["project_id"], req.Param("id"))) {
        return *clash;
      }
    }
    for (auto& [k, v] : change->items()) {
      // Only these four members may change; anything else, including "id" or "project_id", is
      // refused.
      if (k != "name" && k != "description" && k != "shared" && k != "is_default") {
        return NeutronBadRequest("Cannot update read-only attribute " + k);
      }
      (*p)[k] = v;
    }
    (*p)["revision_number"] = (*p)["revision_number"].get<int>() + 1;
    return Keystone::Json(200, {{"policy", st->PresentLocked("qos-policies", *p)}});
  });

  const std::string rules = root + "qos/policies/{policy}/bandwidth_limit_rules";
  keystone.Route("GET", rules, [st](server::Request& req) {
    std::lock_guard l(st->mu);
    if (!st->FindLocked("qos-policies", req.Param("policy"))) {
      return NeutronNotFound(NeutronKindOf("qos-policies"), req.Param("policy"));
    }
    // The rules list as the pseudo-collection "bandwidth-limit-rules", whose filters are id,
    // max_kbps and max_burst_kbps, and no tags.
    return st->PageLocked(req, "bandwidth-limit-rules", "bandwidth_limit_rules",
                          st->bandwidth_rules[req.Param("policy")]);
  });
  keystone.Route("POST", rules, [st](server::Request& req) {
    auto rule = BodyObject(req, "bandwidth_limit_rule");
    if (!rule) return NeutronBadRequest("Resource body required");
    if (auto bad = Unrecognized(*rule, kBandwidthRuleAttributes)) return *bad;
    if (!rule->contains("max_kbps"))
      return NeutronBadRequest(
          "Failed to parse request. Required attribute 'max_kbps' not specified");
    for (const char* k : {"max_kbps", "max_burst_kbps"}) {
      // Integers of at least 0 only: -5 or "10" are refused; a value of 0 passes.
      if (rule->contains(k) && (!(*rule)[k].is_number_integer() || (*rule)[k].get<int64_t>() < 0)) {
        return NeutronBadRequest(std::string("Invalid input for ") + k + ". Reason: '" +
                                 (*rule)[k].dump() + "' is not an integer of at least 0.");
      }
    }
    if (auto bad = NotOneOf(*rule, "direction", {"egress", "ingress"})) return *bad;
    std::lock_guard l(st->mu);
    const std::string policy = req.Param("policy");
    json* p = st->FindLocked("qos-policies", policy);
    if (!p) return NeutronNotFound(NeutronKindOf("qos-policies"), policy);
    // Defaults are set after validation and before the conflict check, so a rule without a
    // direction clashes with an existing egress rule.
    if (!rule->contains("direction")) (*rule)["direction"] = "egress";
    if (!rule->contains("max_burst_kbps")) (*rule)["max_burst_kbps"] = 0;
    // One rule per direction per policy: egress then egress is a 409, egress then ingress is fine.
    for (const json& r : st->bandwidth_rules[policy]) {
      if (r["direction"] == (*rule)["direction"]) {
        return Fail(409, "QoSRulesConflict",
                    "Rule bandwidth_limit with direction " + Text(r["direction"]) +
                        " already exists in QoS policy " + policy + ".");
      }
    }
    (*rule)["id"] = st->NewIdLocked("bwl");
    // A rule has no owner of its own (its policy's) and no tags.
    rule->erase("tenant_id");
    rule->erase("project_id");
    st->bandwidth_rules[policy].push_back(*rule);
    (*p)["revision_number"] = (*p)["revision_number"].get<int>() + 1;
    return Keystone::Json(201, {{"bandwidth_limit_rule", *rule}});
  });
  keystone.Route("PUT", rules + "/{rule}", [st](server::Request& req) {
    auto change = BodyObject(req, "bandwidth_limit_rule");
    if (!change) return NeutronBadRequest("Resource body required");
    std::lock_guard l(st->mu);
    // The rule is looked up before the policy is checked; a missing policy and a missing rule give
    // the same 404.
    auto& list = st->bandwidth_rules[req.Param("policy")];
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const json& r) { return r["id"] == req.Param("rule"); });
    if (!st->FindLocked("qos-policies", req.Param("policy")) || at == list.end()) {
      return Fail(404, "QosRuleNotFound",
                  "QoS rule " + req.Param("rule") + " for policy " + req.Param("policy") +
                      " could not be found.");
    }
    for (auto& [k, v] : change->items()) {
      // Only the limits and the direction may change.
      if (k != "max_kbps" && k != "max_burst_kbps" && k != "direction") {
        return NeutronBadRequest("Cannot update read-only attribute " + k);
      }
      (*at)[k] = v;
    }
    return Keystone::Json(200, {{"bandwidth_limit_rule", *at}});
  });

  keystone.Route("POST", root + "rbac-policies", [st, ks](server::Request& req) {
    auto policy = BodyObject(req, "rbac_policy");
    if (!policy) return NeutronBadRequest("Resource body required");
    if (auto bad = Unrecognized(*policy, kRbacAttributes)) return *bad;
    if (auto bad = SetOwner(ks, req, *policy)) return *bad;
    // Required after the owner is set, so an owner error shows first.
    for (const char* k : {"action", "object_type", "object_id", "target_tenant"}) {
      if (!policy->contains(k)) {
        return NeutronBadRequest(std::string("Failed to parse request. Required attribute '") + k +
                                 "' not specified");
      }
    }
    if (auto bad = NotOneOf(*policy, "action", {"access_as_shared", "access_as_external"})) {
      return *bad;
    }
    std::lock_guard l(st->mu);
    const std::string type = policy->value("object_type", "");
    const std::string object = policy->value("object_id", "");
    // Only networks, QoS policies and security groups can be shared; any other type gets 400.
    const char* collection = type == "network"          ? "networks"
                             : type == "qos_policy"     ? "qos-policies"
                             : type == "security_group" ? "security-groups"
                                                        : nullptr;
    if (!collection) return NeutronBadRequest("Invalid input for object_type");
    json* target = st->FindLocked(collection, object);
    if (!target) return NeutronNotFound(NeutronKindOf(collection), object);
    // action, object and target tenant together must be new; another owner does not make a policy
    // different.
    for (const json& p : st->store.Of("rbac-policies")) {
      if (p["action"] == (*policy)["action"] && p["object_id"] == object &&
          p["target_tenant"] == (*policy)["target_tenant"]) {
        return Fail(409, "DuplicateRbacPolicy", "An RBAC policy already exists with those values.");
      }
    }
    // An access_as_external policy on a network turns it external through SyncExternalLocked in
    // AddLocked.
    std::string id = st->AddLocked("rbac-policies", std::move(*policy));
    return Keystone::Json(201, {{"rbac_policy", *st->FindLocked("rbac-policies", id)}});
  });

  keystone.Route("PUT", root + "routers/{id}/remove_router_interface", [st](server::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return NeutronBadRequest("Resource body required");
    // Each id is optional, but at least one must be given; when both are, the interface must match
    // both.
    const std::string port_id = body.value("port_id", "");
    const std::string subnet_id = body.value("subnet_id", "");
    if (port_id.empty() && subnet_id.empty()) {
      return NeutronBadRequest(
          "Bad router request: Either subnet_id or port_id must be specified.");
    }
    std::lock_guard l(st->mu);
    const std::string router = req.Param("id");
    json* r = st->FindLocked("routers", router);
    if (!r) return NeutronNotFound(NeutronKindOf("routers"), router);
    auto& ports = st->store.Of("ports");
    auto on_subnet = [&](const json& p) {
      for (const json& ip : p["fixed_ips"]) {
        if (ip.value("subnet_id", "") == subnet_id) return true;
      }
      return false;
    };
    // The first interface port of this router that matches, in store order.
    auto at = std::find_if(ports.begin(), ports.end(), [&](const json& p) {
      return p["device_id"] == router && IsRouterInterfaceOwner(p["device_owner"]) &&
             (port_id.empty() || p["id"] == port_id) && (subnet_id.empty() || on_subnet(p));
    });
    if (at == ports.end()) {
      // A given port id decides which message is used, even when a subnet was given too.
      if (!port_id.empty()) {
        return Fail(404, "RouterInterfaceNotFound",
                    "Router " + router + " does not have an interface with id " + port_id);
      }
      return Fail(404, "RouterInterfaceNotFoundForSubnet",
                  "Router " + router + " has no interface on subnet " + subnet_id);
    }
    // Copied before the erase below, which invalidates `at`.
    const json port = *at;
    // A floating IP reaches its port on this network through the router's interface.
    for (const json& f : st->store.Of("floatingips")) {
      // Only floating IPs routed through this router and attached to a port count.
      if (f["router_id"] != router || !f["port_id"].is_string()) continue;
      const json* target = st->FindLocked("ports", f["port_id"].get<std::string>());
      // A floating IP whose port shares the interface's network needs this interface, so the
      // removal is refused.
      if (target && (*target)["network_id"] == port["network_id"]) {
        return Fail(409, "RouterInterfaceInUseByFloatingIP",
                    "Router interface for subnet on router " + router +
                        " cannot be deleted, as it is required by one or more floating IPs.");
      }
    }
    json subnets = json::array();
    // All subnets of the interface; the answer's subnet_id is the first, or "" when it has none.
    for (const json& ip : port["fixed_ips"]) subnets.push_back(ip.value("subnet_id", ""));
    // Erased directly, so neither the in-use check nor RemovedLocked runs for the interface port.
    ports.erase(at);
    return Keystone::Json(200, {{"id", router},
                                {"network_id", port["network_id"]},
                                {"tenant_id", (*r)["tenant_id"]},
                                {"project_id", (*r)["project_id"]},
                                {"port_id", port["id"]},
                                {"subnet_id", subnets.empty() ? json("") : subnets[0]},
                                {"subnet_ids", subnets}});
  });

  keystone.Route("GET", root + "extensions", [st](server::Request&) {
    std::lock_guard l(st->mu);
    json list = json::array();
    // extensions is a std::set, so the aliases list in sorted order, with each alias doubling as
    // its name.
    for (const std::string& alias : st->extensions) {
      list.push_back({{"name", alias},
                      {"alias", alias},
                      {"description", ""},
                      {"updated", "2013-01-20T00:00:00-00:00"},
                      {"links", json::array()}});
    }
    return Keystone::Json(200, {{"extensions", list}});
  });
  keystone.Route("DELETE", root + "quotas/{project}", [st](server::Request& req) {
    std::lock_guard l(st->mu);
    // Back to the defaults; a project that has none set has nothing to delete.
    if (st->quotas.erase(req.Param("project")) == 0) {
      return Fail(404, "TenantQuotaNotFound",
                  "Quota for tenant " + req.Param("project") + " could not be found.");
    }
    server::Response r;
    r.status = 204;
    return r;
  });
  // The projects whose quotas differ from the defaults, each with all its counters.
  keystone.Route("GET", root + "quotas", [st](server::Request&) {
    std::lock_guard l(st->mu);
    json list = json::array();
    // Only projects with counters of their own, set through PUT or SetQuota, each with its full
    // set of counters.
    for (const auto& [project, _] : st->quotas) {
      json q = st->QuotaLocked(project);
      q["project_id"] = project;
      q["tenant_id"] = project;
      list.push_back(std::move(q));
    }
    return Keystone::Json(200, {{"quotas", list}});
  });
  keystone.Route("GET", root + "quotas/{project}", [st](server::Request& req) {
    std::lock_guard l(st->mu);
    // Any project, even one never seen, gets the defaults rather than a 404.
    return Keystone::Json(200, {{"quota", st->QuotaLocked(req.Param("project"))}});
  });
  keystone.Route("PUT", root + "quotas/{project}", [st](server::Request& req) {
    auto change = BodyObject(req, "quota");
    if (!change) return NeutronBadRequest("Resource body required");
    std::lock_guard l(st->mu);
    // Every member is checked before any is applied, so one bad counter leaves the quota
    // unchanged.
    for (auto& [k, v] : change->items()) {
      const auto& known = QuotaDefaults();
      // Only the counters of the core service and of the loaded extensions exist.
      if (std::none_of(known.begin(), known.end(), [&](const auto& d) { return k == d.first; }) ||
          !st->CounterLoadedLocked(k)) {
        return NeutronBadRequest("Unrecognized attribute(s) '" + k + "'");
      }
      // Integers of at least -1: -1 passes, -2 or "10" are refused.
      if (!v.is_number_integer() || v.get<int64_t>() < -1) {
        return NeutronBadRequest("Invalid input for " + k + ". Reason: '" + v.dump() +
                                 "' should be an integer greater than or equal to -1.");
      }
    }
    // operator[] creates a null entry for a new project, which is made an empty object before the
    // merge.
    json& q = st->quotas[req.Param("project")];
    if (!q.is_object()) q = json::object();
    // Merges: counters given are replaced, counters the project set before are kept.
    q.update(*change);
    return Keystone::Json(200, {{"quota", st->QuotaLocked(req.Param("project"))}});
  });
}

// Each route and each Inject path is appended to this root.
std::string Neutron::Root() { return "/network/v2.0/"; }

// Goes around every HTTP check: no member, owner or duplicate validation, but defaults and side
// objects still come from AddLocked; an unknown collection throws std::logic_error.
std::string Neutron::Add(const std::string& collection, json object) {
  std::lock_guard l(state_->mu);
  return state_->AddLocked(collection, std::move(object));
}

// Skips the route's checks: no value validation, no one-per-direction rule and no revision bump of
// the policy; throws std::logic_error when the policy is missing.
std::string Neutron::AddBandwidthLimitRule(const std::string& policy_id, json rule) {
  std::lock_guard l(state_->mu);
  json* p = state_->FindLocked("qos-policies", policy_id);
  if (!p) throw std::logic_error("neutron fake has no QoS policy " + policy_id);
  if (!rule.contains("id")) rule["id"] = state_->NewIdLocked("bwl");
  if (!rule.contains("direction")) rule["direction"] = "egress";
  if (!rule.contains("max_burst_kbps")) rule["max_burst_kbps"] = 0;
  state_->bandwidth_rules[policy_id].push_back(rule);
  return rule["id"].get<std::string>();
}

std::string Neutron::AddRouterInterface(const std::string& router_id,
                                        const std::string& subnet_id) {
  std::lock_guard l(state_->mu);
  json* r = state_->FindLocked("routers", router_id);
  json* subnet = state_->FindLocked("subnets", subnet_id);
  if (!r || !subnet) throw std::logic_error("neutron fake has no router or subnet to join");
  // The interface takes the subnet's gateway_ip, which is null unless the subnet was given one.
  json ip = {{"subnet_id", subnet_id}, {"ip_address", (*subnet)["gateway_ip"]}};
  // The router-interface owner keeps AddLocked from making a default group, makes the router in
  // use for InUseLocked and lets remove_router_interface find the port.
  return state_->AddLocked("ports", {{"network_id", (*subnet)["network_id"]},
                                     {"device_id", router_id},
                                     {"device_owner", "network:router_interface"},
                                     {"fixed_ips", json::array({ip})},
                                     {"status", "ACTIVE"},
                                     {"project_id", (*r)["project_id"]}});
}

// Skips the in-use check the delete route makes, but still cascades through RemovedLocked; false
// when the store erased nothing.
bool Neutron::Remove(const std::string& collection, const std::string& id) {
  std::lock_guard l(state_->mu);
  if (!state_->store.Erase(collection, id)) return false;
  state_->RemovedLocked(collection, id);
  return true;
}

// Gives the presented copy, with the derived rule lists, as the get route does.
std::optional<json> Neutron::Get(const std::string& collection, const std::string& id) const {
  std::lock_guard l(state_->mu);
  json* o = state_->FindLocked(collection, id);
  if (!o) return std::nullopt;
  return state_->PresentLocked(collection, *o);
}

size_t Neutron::Count(const std::string& collection) const {
  std::lock_guard l(state_->mu);
  return state_->store.Count(collection);
}

// A copy of the rules as stored, without the type and policy members PresentLocked adds;
// operator[] records an empty list for an unknown policy.
std::vector<json> Neutron::BandwidthLimitRules(const std::string& policy_id) const {
  std::lock_guard l(state_->mu);
  return state_->bandwidth_rules[policy_id];
}

// Unlike the PUT route, checks neither counter names nor values, so it can set counters of
// unloaded extensions, which QuotaLocked then shows.
void Neutron::SetQuota(const std::string& project_id, const json& counters) {
  std::lock_guard l(state_->mu);
  json& q = state_->quotas[project_id];
  if (!q.is_object()) q = json::object();
  q.update(counters);
}

json Neutron::Quota(const std::string& project_id) const {
  std::lock_guard l(state_->mu);
  return state_->QuotaLocked(project_id);
}

// Takes effect on the next request: the extension list, the IPsec routes and the quota counters
// all read this set. An unknown alias changes nothing.
void Neutron::RemoveExtension(const std::string& alias) {
  std::lock_guard l(state_->mu);
  state_->extensions.erase(alias);
}

// 0 removes the cap again.
void Neutron::SetPageSize(size_t n) {
  std::lock_guard l(state_->mu);
  state_->page_size = n;
}

void Neutron::Inject(const std::string& method, const std::string& path,
                     std::vector<httpfake::Reply> replies) {
  // The path is relative to Root(), as with the routes.
  keystone_.Inject(method, Root() + path, std::move(replies));
}

// Writes the store under "neutron/", then the bandwidth rules and the quota overrides, which live
// outside the store; default quotas are not written.
void Neutron::Snapshot(Inventory& inv) const {
  std::lock_guard lock(state_->mu);
  state_->store.PutInto(inv, "neutron/");
  for (const auto& [policy, rules] : state_->bandwidth_rules) {
    for (const json& r : rules) {
      // The rules of all policies share one collection, keyed by rule id.
      inv.Put("neutron/bandwidth-limit-rules", r["id"].get<std::string>(), r);
    }
  }
  for (const auto& [project, q] : state_->quotas) inv.Put("neutron/quotas", project, q);
}

}  // namespace clusterfake
