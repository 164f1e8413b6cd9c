/*
 * A fake compute service served on the Keystone fake's server: it checks and stores servers,
 * flavors, hypervisors and per-project quotas in one shared State guarded by a single mutex, and
 * answers the routes the constructor registers. Every route goes through one wrapper that first
 * takes a matching one-shot injected failure, then checks the requested microversion, then calls
 * the State handler and stamps the served version on the answer. A server's status moves by
 * scripted steps, one per GET of that server, or by timed steps due on the clock, which lookups,
 * lists and Snapshot take. With a Cinder fake attached, creates make volumes from block devices,
 * and a server that is gone releases them.
 */
#include "testing/clusterfake/nova.h"

#include <fmt/format.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "pkg/encryption/base64.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/paging.h"

namespace clusterfake {

namespace {

using nlohmann::json;

// Whole seconds in UTC with a trailing "Z"; the cast drops the fraction, so 12:00:00.9 is written
// as "...T12:00:00Z".
std::string FormatTime(clocking::Time t) {
  time_t tt = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The launch time as the service writes it: microseconds, no zone.
std::string LaunchTime(clocking::Time t) {
  // Flooring to the second keeps the remainder non-negative; a time of 12:00:00.25 gives
  // "...T12:00:00.250000".
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Every error body has one member named `kind` holding the code and the message, e.g.
// {"itemNotFound": {"code": 404, "message": ...}}.
server::Response Fail(int status, const char* kind, const std::string& message) {
  return Keystone::Json(status, {{kind, {{"code", status}, {"message", message}}}});
}

// The key the service names its error body after, by status; "computeFault" for the rest.
const char* FaultKind(int status) {
  // The route wrapper uses this for injected failures, so an injected status gets the same body
  // shape as the service's own errors; 413 and 429 share one key.
  switch (status) {
    case 400:
      return "badRequest";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "itemNotFound";
    case 405:
      return "badMethod";
    case 409:
      return "conflictingRequest";
    case 413:
    case 429:
      return "overLimit";
    case 415:
      return "badMediaType";
    case 501:
      return "notImplemented";
    case 503:
      return "serviceUnavailable";
    default:
      return "computeFault";
  }
}

server::Response NovaNotFound(const std::string& message) {
  return Fail(404, "itemNotFound", message);
}
server::Response NovaBadRequest(const std::string& message) {
  return Fail(400, "badRequest", message);
}
server::Response Conflict(const std::string& message) {
  return Fail(409, "conflictingRequest", message);
}

// Statuses missing from the table map to "active"; Apply calls this only with a non-empty status.
std::string VmState(const std::string& status) {
  static const std::map<std::string, std::string> m = {
      {"ACTIVE", "active"},         {"BUILD", "building"},
      {"SHUTOFF", "stopped"},       {"ERROR", "error"},
      {"REBOOT", "active"},         {"HARD_REBOOT", "active"},
      {"SHELVED", "shelved"},       {"SHELVED_OFFLOADED", "shelved_offloaded"},
      {"PAUSED", "paused"},         {"SUSPENDED", "suspended"},
      {"RESCUE", "rescued"},        {"RESIZE", "active"},
      {"MIGRATING", "active"},      {"DELETED", "deleted"},
      {"VERIFY_RESIZE", "resized"}, {"REVERT_RESIZE", "resized"},
      {"REBUILD", "active"},        {"PASSWORD", "active"}};
  auto it = m.find(status);
  return it == m.end() ? "active" : it->second;
}

// Statuses not named here, such as BUILD or ERROR, give 0.
int PowerState(const std::string& status) {
  if (status == "ACTIVE" || status == "REBOOT" || status == "RESIZE") return 1;
  if (status == "SHUTOFF" || status == "SHELVED") return 4;
  if (status == "PAUSED") return 3;
  return 0;
}

// The members a create request may carry at this microversion.
const std::set<std::string> kCreateKeys = {"name",
                                           "imageRef",
                                           "flavorRef",
                                           "adminPass",
                                           "metadata",
                                           "networks",
                                           "OS-DCF:diskConfig",
                                           "accessIPv4",
                                           "accessIPv6",
                                           "availability_zone",
                                           "block_device_mapping",
                                           "block_device_mapping_v2",
                                           "config_drive",
                                           "key_name",
                                           "min_count",
                                           "max_count",
                                           "return_reservation_id",
                                           "security_groups",
                                           "user_data",
                                           "description",
                                           "tags",
                                           "trusted_image_certificates"};

// The members of a "networks" entry.
const std::set<std::string> kNetworkKeys = {"uuid", "port", "fixed_ip", "tag"};

// The members of a "block_device_mapping_v2" entry at this microversion, with the cluster's
// own block-device hints ("qk_extra").
const std::set<std::string> kBlockDeviceKeys = {
    "source_type", "destination_type", "uuid",         "image_id",    "snapshot_id",
    "volume_id",   "volume_size",      "boot_index",   "device_name", "delete_on_termination",
    "no_device",   "connection_info",  "guest_format", "device_type", "disk_bus",
    "tag",         "volume_type",      "qk_extra"};

// The largest "user_data" (its Base64 text) the service takes.
constexpr size_t kMaxUserData = 65535;

// Takes a JSON integer or a text of decimal digits with at most one leading minus: "7" and "-12"
// pass; "", "-", "+3", "1.5" and the JSON float 2.0 do not.
bool IsWholeNumber(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_string()) return false;
  std::string t = v.get<std::string>();
  if (!t.empty() && t[0] == '-') t.erase(0, 1);
  return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

// Meant for values IsWholeNumber accepted; a text is read with std::stoll.
int64_t WholeNumber(const json& v) {
  return v.is_number_integer() ? v.get<int64_t>() : std::stoll(v.get<std::string>());
}

// Why the service refuses the "networks" member of a create request; empty when it takes it.
std::string NetworksFault(const json& server) {
  // Checks run in order and the first fault wins: presence, then a text choice, then each entry's
  // shape, its members, their value types and finally that it names "uuid" or "port".
  if (!server.contains("networks")) {
    return "Invalid input for field/attribute server. 'networks' is a required property";
  }
  const json& n = server["networks"];
  // "auto" and "none" are taken; "all" gets the not-one-of message naming "all" twice.
  if (n.is_string()) {
    const std::string choice = n.get<std::string>();
    if (choice == "auto" || choice == "none") return "";
    return "Invalid input for field/attribute networks. Value: " + choice + ". '" + choice +
           "' is not one of ['auto', 'none']";
  }
  if (!n.is_array()) return "Invalid input for field/attribute networks.";
  for (const json& e : n) {
    if (!e.is_object()) return "Invalid input for field/attribute networks.";
    for (const auto& [k, v] : e.items()) {
      if (!kNetworkKeys.count(k)) {
        return "Invalid input for field/attribute networks. Additional properties are not "
               "allowed ('" +
               k + "' was unexpected)";
      }
      // Every member's value, "tag" included, must be a text.
      if (!v.is_string()) return "Invalid input for field/attribute " + k + ".";
    }
    // An entry with only "fixed_ip" is refused as lacking its uuid; one with just "port" is taken.
    if (!e.contains("uuid") && !e.contains("port")) {
      return "Bad network format: missing 'uuid'";
    }
  }
  return "";
}

// Why the service refuses one "block_device_mapping_v2" entry; empty when it takes it.
std::string BlockDeviceFault(const json& d) {
  // Unknown members are checked before anything else, so an entry with a stray member gets that
  // message whatever else it holds.
  const std::string bad = "Invalid input for field/attribute block_device_mapping_v2.";
  if (!d.is_object()) return bad;
  for (const auto& [k, v] : d.items()) {
    if (!kBlockDeviceKeys.count(k)) {
      return bad + " Additional properties are not allowed ('" + k + "' was unexpected)";
    }
  }
  // A missing source_type reads as "" and a non-text one as "?", so both fail the choice check
  // below; its message dumps the raw value, null when absent.
  const std::string source = d.value("source_type", json("")).is_string()
                                 ? d.value("source_type", std::string())
                                 : std::string("?");
  if (source != "volume" && source != "image" && source != "snapshot" && source != "blank") {
    return bad + " Value: " + d.value("source_type", json()).dump() +
           ". It is not one of ['volume', 'image', 'snapshot', 'blank']";
  }
  if (d.contains("destination_type")) {
    const json& t = d["destination_type"];
    if (t != json("local") && t != json("volume")) {
      return bad + " Value: " + t.dump() + ". It is not one of ['local', 'volume']";
    }
  }
  // A null or absent boot_index passes; a text such as "0" counts as a whole number.
  if (d.contains("boot_index") && !d["boot_index"].is_null() && !IsWholeNumber(d["boot_index"])) {
    return bad + " boot_index must be a whole number";
  }
  // IsWholeNumber runs before WholeNumber so only readable values are converted; -1 is refused and
  // 0 passes here.
  if (d.contains("volume_size") && !d["volume_size"].is_null() &&
      (!IsWholeNumber(d["volume_size"]) || WholeNumber(d["volume_size"]) < 0)) {
    return bad + " volume_size must be a whole number of at least 0";
  }
  if (d.contains("delete_on_termination") && !d["delete_on_termination"].is_boolean()) {
    return bad + " delete_on_termination must be a boolean";
  }
  if (d.contains("qk_extra") && !d["qk_extra"].is_object()) return bad;
  // A size of 0 or null counts as no size, so an image-to-volume entry with "volume_size": 0 is
  // refused just below.
  const bool has_size =
      d.contains("volume_size") && !d["volume_size"].is_null() && WholeNumber(d["volume_size"]) > 0;
  if (source == "image" && d.value("destination_type", json()) == json("volume") && !has_size) {
    return "Block Device Mapping is Invalid: Images with destination_type 'volume' need to have "
           "a non-zero size specified.";
  }
  // Only a blank device may leave out "uuid"; this runs after the size check, so an
  // image-to-volume entry lacking both gets the size message.
  if (source != "blank" && !d.contains("uuid")) {
    return "Block Device Mapping is Invalid: Missing device UUID.";
  }
  return "";
}

// As the service reads the "name" filter of the server list: a regular expression found
// anywhere in the name (a plain text is a part of it); one it cannot read is taken as text.
bool NameMatches(const std::string& name, const std::string& pattern) {
  // std::regex defaults to ECMAScript syntax: "web" matches "my-web-1", while "^db" matches only
  // names beginning with "db".
  try {
    return std::regex_search(name, std::regex(pattern));
  } catch (const std::regex_error&) {
    // A pattern the library cannot compile, such as "[", falls back to a plain substring search.
    return name.find(pattern) != std::string::npos;
  }
}

// The service's boolean texts of a query.
const std::set<std::string> kTrueTexts = {"1", "t", "true", "on", "y", "yes"};
// The flavor and hypervisor routes compare lowercased query values with these, so "YES" and "Off"
// are read too.
const std::set<std::string> kFalseTexts = {"0", "f", "false", "off", "n", "no"};

// The counters the quota routes accept and answer, in the order of the detail answer; each needs
// an entry in QuotaDefaults or QuotaDetail's at() throws.
const std::vector<std::string> kQuotaKeys = {
    "cores", "instances",     "key_pairs",           "metadata_items",
    "ram",   "server_groups", "server_group_members"};

}  // namespace

// All members are guarded by `mu`; methods ending in "Locked" expect the caller to hold it, and
// the route handlers and public methods take it themselves.
struct Nova::State {
  // Set by the constructor, to clocking::Real() when it was given none.
  clocking::Clock* clock = nullptr;
  Keystone* keystone = nullptr;
  mutable std::mutex mu;
  // The only version the routes serve; a request asking for another gets 406.
  std::string microversion = "2.70";
  // 0 means the fake sets no page size of its own; PageLocked combines it with the request's
  // limit.
  size_t page_size = 0;
  // Copied into each created server's script: its first GET shows BUILD, every later one ACTIVE.
  std::vector<Step> create_script = {{"BUILD"}, {"ACTIVE"}};
  // DeleteServer copies this in: the next GET keeps the status and shows task "deleting", the one
  // after takes the Gone() step.
  std::vector<Step> delete_script = {{"", "deleting"}, Gone()};

  // How long each state of an action's transition lasts; zero: one GET each.
  clocking::Duration transition_time{0};

  // One server with its two ways of moving: `script` advances one step per GET of that server,
  // `timed` advances by the clock whenever the record is looked at.
  struct ServerRec {
    json obj;
    // Its last step is never popped, so GETs past the end keep reapplying it.
    std::deque<Step> script;
    // The rest of an action's transition on the clock: each step with the time it is due.
    std::deque<std::pair<clocking::Time, Step>> timed;
    // Set by a step with `gone`; the record stays in `servers` and `order`, but every lookup
    // treats it as absent.
    bool gone = false;
    // The volumes the create made from block devices (with the block storage fake attached),
    // and whether each goes with the server.
    std::vector<std::pair<std::string, bool>> volumes;
  };
  // Null unless AttachBlockStorage was called; creates make volumes only while it is set.
  Cinder* cinder = nullptr;

  // A server that is gone takes its delete-on-termination volumes with it and leaves the
  // others available, as the service does.
  void ReleaseVolumesLocked(ServerRec& rec) {
    // Without a block storage fake there is nothing to release.
    if (!cinder) return;
    for (const auto& [vol, with_server] : rec.volumes) {
      if (with_server) {
        cinder->RemoveVolume(vol);
      } else {
        cinder->SetVolumeFields(vol, {{"status", "available"}, {"attachments", json::array()}});
      }
    }
    // Cleared so that a later call on the same record releases nothing a second time.
    rec.volumes.clear();
  }
  // Keyed by id; ListServers walks `order` instead, to list in creation order.
  std::map<std::string, ServerRec> servers;
  std::vector<std::string> order;  // ids in creation order
  // Feeds NewIdLocked; ids are never reused, not even for gone servers.
  int next_id = 1;
  // An injected error for one request: the method and path must match and `query_part` must occur
  // in its query.
  struct Failure {
    std::string method, path, query_part;
    int status;
  };
  std::vector<Failure> failures;
  std::vector<json> flavors;
  std::vector<json> hypervisors;
  // Per project and counter: the limit first, the in-use count second. A project appears here only
  // after a write touched it.
  std::map<std::string, std::map<std::string, std::pair<int64_t, int64_t>>> quotas;

  // The project's counters, with the service's defaults for those never set.
  std::map<std::string, std::pair<int64_t, int64_t>>& QuotasLocked(const std::string& project) {
    // Stores the defaults alongside, so from the first write on the project's record holds every
    // counter, which Snapshot and QuotaLimit then see.
    auto& m = quotas[project];
    for (const auto& [k, v] : QuotaDefaults()) m.try_emplace(k, v, 0);
    return m;
  }
  // The same without storing anything: a read keeps no record of the project, as the
  // service keeps rows only for the limits that were set.
  std::map<std::string, std::pair<int64_t, int64_t>> QuotasViewLocked(
      const std::string& project) const {
    std::map<std::string, std::pair<int64_t, int64_t>> m;
    // try_emplace leaves stored counters alone, so a stored ram limit of 1000 stays 1000 while
    // cores comes out as 20 with 0 in use.
    if (auto it = quotas.find(project); it != quotas.end()) m = it->second;
    for (const auto& [k, v] : QuotaDefaults()) m.try_emplace(k, v, 0);
    return m;
  }
  static const std::map<std::string, int64_t>& QuotaDefaults() {
    static const std::map<std::string, int64_t> kDefaults = {
        {"cores", 20},  {"instances", 10},     {"key_pairs", 100},          {"metadata_items", 128},
        {"ram", 51200}, {"server_groups", 10}, {"server_group_members", 10}};
    return kDefaults;
  }

  // A fixed prefix and the counter padded to 12 digits: the first id ends in "000000000001", and
  // the names derived from its last 8 or 4 characters follow from that.
  std::string NewIdLocked() { return fmt::format("6a3e1b7c-0000-4000-8000-{:012}", next_id++); }

  // A resource's links as the service writes them: the versioned "self" and the "bookmark"
  // without the version, both absolute.
  json Links(const std::string& collection, const std::string& id) const {
    // Both links start at Keystone's internal base, whatever Host the request used; only the
    // "self" link carries kPath.
    const std::string base = keystone->InternalBase();
    return json::array(
        {{{"href", base + Nova::kPath + "/" + collection + "/" + id}, {"rel", "self"}},
         {{"href", base + "/compute/" + collection + "/" + id}, {"rel", "bookmark"}}});
  }

  // The image a server was booted from: its id and its bookmark link.
  json ImageRef(const std::string& image_id) const {
    // Keeps just the bookmark link, index 1 of Links.
    json links = Links("images", image_id);
    return {{"id", image_id}, {"links", json::array({links[1]})}};
  }

  // The full detail view as a server looks while it is built; CreateServer and AddServer overwrite
  // tenant, image, flavor and more afterwards. For an id ending in "00000001" the instance name is
  // "instance-00000001" and the reservation "r-00000001".
  json NewServerLocked(const std::string& id, const std::string& name) {
    const std::string now = FormatTime(clock->Now());
    return {{"id", id},
            {"name", name},
            {"status", "BUILD"},
            {"tenant_id", "p-tenant"},
            {"user_id", "u-admin"},
            {"created", now},
            {"updated", now},
            {"hostId", ""},
            {"progress", 0},
            {"accessIPv4", ""},
            {"accessIPv6", ""},
            {"image", ""},
            {"flavor", json::object()},
            {"addresses", json::object()},
            {"metadata", json::object()},
            {"links", Links("servers", id)},
            {"key_name", nullptr},
            {"security_groups", json::array({{{"name", "default"}}})},
            {"os-extended-volumes:volumes_attached", json::array()},
            {"OS-DCF:diskConfig", "MANUAL"},
            {"OS-EXT-AZ:availability_zone", "nova"},
            {"OS-EXT-STS:task_state", "scheduling"},
            {"OS-EXT-STS:vm_state", "building"},
            {"OS-EXT-STS:power_state", 0},
            {"OS-EXT-SRV-ATTR:host", "node-1"},
            {"OS-EXT-SRV-ATTR:instance_name", "instance-" + id.substr(id.size() - 8)},
            {"OS-EXT-SRV-ATTR:hypervisor_hostname", "node-1.local"},
            {"OS-EXT-SRV-ATTR:reservation_id", "r-" + id.substr(id.size() - 8)},
            {"OS-EXT-SRV-ATTR:launch_index", 0},
            {"OS-EXT-SRV-ATTR:hostname", name},
            {"OS-EXT-SRV-ATTR:kernel_id", ""},
            {"OS-EXT-SRV-ATTR:ramdisk_id", ""},
            {"OS-EXT-SRV-ATTR:root_device_name", "/dev/vda"},
            {"OS-EXT-SRV-ATTR:user_data", nullptr},
            {"host_status", "UP"},
            {"locked", false},
            {"description", nullptr},
            {"tags", json::array()},
            {"trusted_image_certificates", nullptr},
            {"config_drive", ""},
            {"OS-SRV-USG:launched_at", nullptr},
            {"OS-SRV-USG:terminated_at", nullptr}};
  }

  // An empty status leaves status, vm_state and power state as they are, while an empty task_state
  // always clears the task to null; `now` stamps "updated", a new fault and the first launch time.
  static void Apply(ServerRec& rec, const Step& s, clocking::Time now) {
    if (s.gone) {
      rec.gone = true;
      return;
    }
    json& o = rec.obj;
    if (!s.status.empty()) {
      o["status"] = s.status;
      o["OS-EXT-STS:vm_state"] = VmState(s.status);
      o["OS-EXT-STS:power_state"] = PowerState(s.status);
    }
    o["OS-EXT-STS:task_state"] = s.task_state.empty() ? json() : json(s.task_state);
    // The service notes when a server first came up, and keeps that time.
    if (o.value("status", "") == "ACTIVE" && o.value("OS-SRV-USG:launched_at", json()).is_null()) {
      o["OS-SRV-USG:launched_at"] = LaunchTime(now);
    }
    // A fault stays while the server is in ERROR; a step to any other status without a fault of
    // its own drops it.
    if (s.fault) {
      o["fault"] = {{"code", s.fault->code},
                    {"created", FormatTime(now)},
                    {"message", s.fault->message},
                    {"details", s.fault->details}};
    } else if (o.value("status", "") != "ERROR") {
      o.erase("fault");
    }
    o["updated"] = FormatTime(now);
  }

  // Takes the steps of an action's transition that are due by now.
  void ProgressLocked(ServerRec& rec) {
    // Each step is applied with its own due time, not now, so timestamps read as if it happened on
    // schedule. The loop stops at the first step not yet due, or once a step made the server gone,
    // whose volumes are then released.
    const clocking::Time now = clock->Now();
    while (!rec.gone && !rec.timed.empty() && rec.timed.front().first <= now) {
      Apply(rec, rec.timed.front().second, rec.timed.front().first);
      rec.timed.pop_front();
      if (rec.gone) ReleaseVolumesLocked(rec);
    }
  }

  // The live server `id` (with its due transition steps taken), or null.
  ServerRec* FindLocked(const std::string& id) {
    // Null also when the step taken here is the one that made the server gone.
    auto it = servers.find(id);
    if (it == servers.end()) return nullptr;
    ProgressLocked(it->second);
    return it->second.gone ? nullptr : &it->second;
  }

  // One page of `items` as the compute service pages its lists.
  server::Response PageLocked(const server::Request& req, const std::string& key,
                              const std::vector<json>& items) const {
    // A request's limit can narrow the fake's page size but never widen it: with page_size 2,
    // limit=5 gives pages of 2 and limit=1 pages of 1; with page_size 0 the request's limit alone
    // decides.
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    size_t limit = page_size;
    if (q.Has("limit")) {
      try {
        size_t asked = std::stoul(q.Get("limit"));
        if (limit == 0 || asked < limit) limit = asked;
      } catch (const std::exception&) {
        // A limit that is not a number, such as "abc", gets the 400.
        return NovaBadRequest("Invalid input for query parameters limit.");
      }
    }
    std::optional<MarkerPage> window = PageAfter(items, MarkerOf(q), limit);
    // A marker that names no listed item is a 400 quoting the marker.
    if (!window) return NovaBadRequest("marker [" + q.Get("marker") + "] not found");
    json page = json::array();
    for (size_t i = window->from; i < window->to; ++i) page.push_back(items[i]);
    json body = {{key, page}};
    // Only a page PageAfter reports full carries a next link: the same query with the effective
    // limit and the last item's id as marker.
    if (window->full) {
      urlx::Values next = q;
      next.Set("limit", std::to_string(limit));
      // An id that is not a text is written as its JSON dump.
      next.Set("marker", page.back()["id"].is_string() ? page.back()["id"].get<std::string>()
                                                       : page.back()["id"].dump());
      body[key + "_links"] = json::array({{{"rel", "next"}, {"href", ListLink(req, next)}}});
    }
    return Keystone::Json(200, body);
  }

  // The project of the request's token; empty for a token without one.
  std::string TokenProject(const server::Request& req) const {
    // Reads the scope the Keystone fake holds for the request's token.
    return keystone->ScopeOf(req.headers.Get("X-Auth-Token")).project_id;
  }

  // Every check of the body runs before the lock is taken and the first failing one answers 400,
  // so a refused create stores nothing and uses no id.
  server::Response CreateServer(const server::Request& req) {
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the object
    // check.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("server") || !body["server"].is_object()) {
      return NovaBadRequest("Invalid input for field/attribute server.");
    }
    const json& s = body["server"];
    // Unknown top-level members are refused before any required member is checked.
    for (const auto& [k, v] : s.items()) {
      if (!kCreateKeys.count(k)) {
        return NovaBadRequest("Additional properties are not allowed ('" + k + "' was unexpected)");
      }
    }
    // The name must be a non-empty text.
    if (!s.contains("name") || !s["name"].is_string() || s["name"].get<std::string>().empty()) {
      return NovaBadRequest("Invalid input for field/attribute name.");
    }
    if (!s.contains("flavorRef") || !s["flavorRef"].is_string()) {
      return NovaBadRequest("Invalid input for field/attribute flavorRef.");
    }
    if (std::string fault = NetworksFault(s); !fault.empty()) return NovaBadRequest(fault);
    // Each key must be 1 to 255 characters and each value a text of at most 255; one bad pair
    // refuses the whole member.
    if (s.contains("metadata")) {
      const json& m = s["metadata"];
      bool ok = m.is_object();
      if (ok) {
        for (const auto& [k, v] : m.items()) {
          ok = ok && !k.empty() && k.size() <= 255 && v.is_string() &&
               v.get<std::string>().size() <= 255;
        }
      }
      if (!ok) return NovaBadRequest("Invalid input for field/attribute metadata.");
    }
    // No imageRef is needed when any block device has boot index 0, as the number or the text "0".
    bool boots_from_volume = false;
    if (s.contains("block_device_mapping_v2")) {
      if (!s["block_device_mapping_v2"].is_array()) {
        return NovaBadRequest("Invalid input for field/attribute block_device_mapping_v2.");
      }
      for (const json& d : s["block_device_mapping_v2"]) {
        if (std::string fault = BlockDeviceFault(d); !fault.empty()) return NovaBadRequest(fault);
        const json index = d.value("boot_index", json());
        // BlockDeviceFault has already proved the index a whole number, so WholeNumber can read
        // it.
        if (!index.is_null() && WholeNumber(index) == 0) boots_from_volume = true;
      }
    }
    if (!boots_from_volume && (!s.contains("imageRef") || !s["imageRef"].is_string())) {
      return NovaBadRequest(
          "Block Device Mapping is Invalid: Boot sequence for the instance and "
          "image/block device mapping combination is not valid.");
    }
    if (s.contains("user_data")) {
      // The size limit applies to the Base64 text as sent, before decoding.
      if (!s["user_data"].is_string() || s["user_data"].get<std::string>().size() > kMaxUserData) {
        return NovaBadRequest("Invalid input for field/attribute user_data.");
      }
      if (!encryption::DecodeBase64(s["user_data"].get<std::string>()).ok()) {
        return NovaBadRequest("User data needs to be valid base 64.");
      }
    }
    std::lock_guard l(mu);
    // The flavor by its id (or a link that ends with it); the server embeds what the service
    // embeds from microversion 2.47 on.
    std::string flavor_id = s["flavorRef"].get<std::string>();
    // A link ending in "/flavors/42" is read as flavor "42".
    if (size_t slash = flavor_id.rfind('/'); slash != std::string::npos) {
      flavor_id.erase(0, slash + 1);
    }
    const json* flavor = nullptr;
    // The loop does not stop at a match, so when two flavors share an id the one added last is
    // used.
    for (const json& f : flavors) {
      if (f.value("id", json()) == json(flavor_id)) flavor = &f;
    }
    // An unknown flavor is a 400, not a 404.
    if (!flavor) return NovaBadRequest("Flavor " + flavor_id + " could not be found.");
    const std::string id = NewIdLocked();
    ServerRec rec;
    rec.obj = NewServerLocked(id, s["name"].get<std::string>());
    // The server belongs to the token's project.
    if (const std::string project = TokenProject(req); !project.empty()) {
      rec.obj["tenant_id"] = project;
    }
    // A server without networks has no port, and so no security group to show.
    if (s["networks"] == "none") rec.obj.erase("security_groups");
    if (!boots_from_volume) rec.obj["image"] = ImageRef(s["imageRef"]);
    // A swap that is not an integer, such as an empty text, is shown as 0.
    const json swap = flavor->value("swap", json(0));
    rec.obj["flavor"] = {{"vcpus", flavor->value("vcpus", json(0))},
                         {"ram", flavor->value("ram", json(0))},
                         {"disk", flavor->value("disk", json(0))},
                         {"ephemeral", flavor->value("OS-FLV-EXT-DATA:ephemeral", json(0))},
                         {"swap", swap.is_number_integer() ? swap : json(0)},
                         {"original_name", flavor->value("name", json(""))},
                         {"extra_specs", flavor->value("extra_specs", json::object())}};
    if (s.contains("metadata")) rec.obj["metadata"] = s["metadata"];
    if (s.contains("key_name")) rec.obj["key_name"] = s["key_name"];
    if (s.contains("user_data")) rec.obj["OS-EXT-SRV-ATTR:user_data"] = s["user_data"];
    if (s.contains("tags")) rec.obj["tags"] = s["tags"];
    // The service keeps a requested config drive as the text "True".
    const json drive = s.value("config_drive", json());
    // true, or any casing of the text "true", is stored as "True"; anything else keeps the
    // builder's empty text.
    if (drive == json(true) ||
        (drive.is_string() && strx::ToLower(drive.get<std::string>()) == "true")) {
      rec.obj["config_drive"] = "True";
    }
    // Only devices with destination "volume" and source "image" or "blank" get a new volume in the
    // block storage fake; other sources make none.
    if (cinder && s.contains("block_device_mapping_v2")) {
      for (const json& d : s["block_device_mapping_v2"]) {
        if (d.value("destination_type", json()) != json("volume")) continue;
        const std::string source = d.value("source_type", "");
        if (source != "image" && source != "blank") continue;
        // Without volume_size the volume has size 1; it starts in-use and attached to this server.
        json vol = {{"size", d.value("volume_size", json(1))},
                    {"status", "in-use"},
                    {"bootable", source == "image" ? "true" : "false"},
                    {"attachments", json::array({{{"server_id", id}}})}};
        if (d.contains("volume_type") && d["volume_type"].is_string()) {
          vol["volume_type"] = d["volume_type"];
        }
        if (source == "image") vol["volume_image_metadata"] = {{"image_id", d.value("uuid", "")}};
        // Only a literal JSON true makes the volume go with the server; it is also shown on the
        // server's volumes_attached.
        const bool with_server = d.value("delete_on_termination", json(false)) == json(true);
        const std::string vol_id = cinder->AddVolume(vol);
        rec.volumes.emplace_back(vol_id, with_server);
        rec.obj["os-extended-volumes:volumes_attached"].push_back(
            {{"id", vol_id}, {"delete_on_termination", with_server}});
      }
    }
    // The answer does not advance the script; the first GET of the server takes its first step.
    rec.script.assign(create_script.begin(), create_script.end());
    // Without adminPass the password is built from the id's last four characters, e.g.
    // "generated-Pw-0001" for the first server.
    const std::string pass = s.value("adminPass", "generated-Pw-" + id.substr(id.size() - 4));
    json answer = {{"id", id},
                   {"links", rec.obj["links"]},
                   {"OS-DCF:diskConfig", "MANUAL"},
                   {"adminPass", pass}};
    // The groups are answered unless "networks" was "none", which removed them above.
    if (rec.obj.contains("security_groups")) answer["security_groups"] = rec.obj["security_groups"];
    servers[id] = std::move(rec);
    order.push_back(id);
    server::Response created = Keystone::Json(202, {{"server", answer}});
    // The Location is built from the request's Host header, unlike the links, which use Keystone's
    // base.
    created.headers.Set("Location",
                        "http://" + req.headers.Get("Host") + Nova::kPath + "/servers/" + id);
    return created;
  }

  server::Response GetServer(const std::string& id) {
    std::lock_guard l(mu);
    ServerRec* rec = FindLocked(id);
    if (!rec) return NovaNotFound("Instance " + id + " could not be found.");
    // Scripted steps advance only here, one per GET; lookups, lists and Snapshot take only timed
    // steps. With the create script the first GET applies BUILD and pops it, the second applies
    // ACTIVE and keeps it, later GETs reapply ACTIVE.
    if (!rec->script.empty()) {
      Step s = rec->script.front();
      if (rec->script.size() > 1) rec->script.pop_front();
      Apply(*rec, s, clock->Now());
      // The GET that takes a step marking the server gone already answers 404 and releases its
      // volumes.
      if (rec->gone) {
        ReleaseVolumesLocked(*rec);
        return NovaNotFound("Instance " + id + " could not be found.");
      }
    }
    return Keystone::Json(200, {{"server", rec->obj}});
  }

  server::Response ListServers(const server::Request& req) {
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // As the service: "tenant_id" narrows the list only together with a true "all_tenants"
    // (without it the service drops the filter).
    static const std::set<std::string> kTrue = {"", "1", "t", "true", "on", "y", "yes"};
    // "all_tenants" with an empty value or any true text, in any case, lists across projects and
    // lets "tenant_id" filter; a false text falls back to the token's project.
    const bool all_tenants =
        q.Has("all_tenants") && kTrue.count(strx::ToLower(q.Get("all_tenants")));
    // Without "all_tenants" the service lists the servers of the token's project (the fake
    // lists every server for a token without a project).
    const std::string tenant = all_tenants ? q.Get("tenant_id") : TokenProject(req);
    std::lock_guard l(mu);
    std::vector<json> items;
    for (const std::string& id : order) {
      ServerRec& rec = servers.at(id);
      ProgressLocked(rec);
      if (rec.gone) continue;
      // An empty tenant applies no project filter.
      if (!tenant.empty() && rec.obj.value("tenant_id", "") != tenant) continue;
      // Status and, below, the name are matched as the service reads them: status exactly, the
      // name as a pattern.
      if (q.Has("status") && rec.obj.value("status", "") != q.Get("status")) continue;
      if (q.Has("name") && !NameMatches(rec.obj.value("name", ""), q.Get("name"))) continue;
      items.push_back(rec.obj);
    }
    return PageLocked(req, "servers", items);
  }

  // The delete is not immediate: the script is replaced by delete_script, and the server stays in
  // lists until GETs of it walk that script to its Gone() step.
  server::Response DeleteServer(const std::string& id) {
    std::lock_guard l(mu);
    ServerRec* rec = FindLocked(id);
    if (!rec) return NovaNotFound("Instance " + id + " could not be found.");
    rec->script.assign(delete_script.begin(), delete_script.end());
    server::Response r;
    // 204 whatever state the server is in.
    r.status = 204;
    return r;
  }

  server::Response Action(const std::string& id, const server::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    // The body must be an object with exactly one member, named after the action.
    if (!body.is_object() || body.size() != 1) return NovaBadRequest("Malformed request body");
    const std::string action = body.begin().key();
    std::lock_guard l(mu);
    ServerRec* rec = FindLocked(id);
    if (!rec) return NovaNotFound("Instance " + id + " could not be found.");
    // Read after FindLocked, so the states already include every timed step that is due.
    const std::string vm_state = rec->obj.value("OS-EXT-STS:vm_state", "");
    const json task = rec->obj.value("OS-EXT-STS:task_state", json());
    // As the service checks an action: the VM state first, then that no task is running; the
    // refusal names the action by the service's name for it and what stood in its way.
    auto check = [&](const char* name,
                     std::initializer_list<const char*> vm_states) -> std::optional<std::string> {
      bool allowed = false;
      for (const char* v : vm_states) allowed = allowed || vm_state == v;
      const std::string prefix = std::string("Cannot '") + name + "' instance " + id;
      if (!allowed) return prefix + " while it is in vm_state " + vm_state;
      if (!task.is_null()) return prefix + " while it is in task_state " + task.get<std::string>();
      return std::nullopt;
    };
    // A server booted from a volume has no image of its own.
    const json image = rec->obj.value("image", json());
    // An image of "" (a server booted from a volume) or one whose id is empty counts as
    // volume-backed.
    const bool volume_backed = !image.is_object() || image.value("id", json("")) == json("");
    std::optional<std::string> refused;
    std::vector<Step> script;
    if (action == "os-start") {
      refused = check("start", {"stopped"});
      script = {{"", "powering-on"}, {"ACTIVE"}};
    } else if (action == "os-stop") {
      refused = check("stop", {"active", "error"});
      script = {{"", "powering-off"}, {"SHUTOFF"}};
    } else if (action == "shelve") {
      refused = check("shelve", {"active", "stopped", "paused", "suspended"});
      // With shelved_offload_time 0 the service offloads at once; a server booted from a
      // volume has no image to upload and is offloaded without being SHELVED first.
      if (volume_backed) {
        script = {{"", "shelving"}, {"", "shelving_offloading"}, {"SHELVED_OFFLOADED"}};
      } else {
        script = {{"", "shelving"},
                  {"", "shelving_image_pending_upload"},
                  {"", "shelving_image_uploading"},
                  {"SHELVED", "shelving_offloading"},
                  {"SHELVED_OFFLOADED"}};
      }
    } else if (action == "unshelve") {
      refused = check("unshelve", {"shelved", "shelved_offloaded"});
      script = {{"", "unshelving"}, {"", "spawning"}, {"ACTIVE"}};
    } else {
      // An unknown action is refused before its value or the server's state is looked at.
      return NovaBadRequest("There is no such action: " + action);
    }
    // The action's value must be null, e.g. {"os-stop": null}; any other value gives 400 even when
    // the state allows the action.
    if (!body[action].is_null())
      return NovaBadRequest("Invalid input for field/attribute " + action);
    // The state refusal is answered only after the body checks, so a bad body's 400 wins over a
    // 409.
    if (refused) return Conflict(*refused);
    // The service sets the task state at once; the rest follows one GET or one transition
    // time after the other.
    const clocking::Time now = clock->Now();
    // Step 0 is applied now, and any earlier scripted or timed steps are dropped, so a new action
    // replaces a transition in progress.
    Apply(*rec, script.front(), now);
    rec->script.clear();
    rec->timed.clear();
    // With no transition time the remaining steps wait for GETs; otherwise step i is due i
    // transition times from now, so with 10 s an os-stop shows powering-off at once and SHUTOFF
    // from 10 s on.
    if (transition_time == clocking::Duration::zero()) {
      rec->script.assign(script.begin() + 1, script.end());
    } else {
      for (size_t i = 1; i < script.size(); ++i) {
        rec->timed.emplace_back(now + static_cast<int64_t>(i) * transition_time, script[i]);
      }
    }
    server::Response r;
    r.status = 202;
    return r;
  }

  server::Response QuotaDetail(const std::string& project) {
    std::lock_guard l(mu);
    // Built from the view, so reading a project's detail stores nothing for it.
    json set = {{"id", project}};
    const auto counters = QuotasViewLocked(project);
    for (const std::string& k : kQuotaKeys) {
      // at() finds every counter because the view fills in the defaults.
      auto [limit, used] = counters.at(k);
      set[k] = {{"in_use", used}, {"limit", limit}, {"reserved", 0}};
    }
    return Keystone::Json(200, {{"quota_set", set}});
  }

  server::Response QuotaUpdate(const std::string& project, const server::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("quota_set") || !body["quota_set"].is_object()) {
      return NovaBadRequest("Invalid input for field/attribute quota_set.");
    }
    const json& set = body["quota_set"];
    // Every member is checked before any is stored, so one bad member leaves all limits unchanged;
    // "force" must be a boolean and is never stored, and -1 is accepted as a limit.
    for (const auto& [k, v] : set.items()) {
      if (k == "force") {
        if (!v.is_boolean()) return NovaBadRequest("Invalid input for field/attribute force.");
        continue;
      }
      if (std::find(kQuotaKeys.begin(), kQuotaKeys.end(), k) == kQuotaKeys.end()) {
        return NovaBadRequest("Additional properties are not allowed ('" + k + "' was unexpected)");
      }
      if (!v.is_number_integer() || v.get<int64_t>() < -1) {
        return NovaBadRequest("Invalid input for field/attribute " + k + ".");
      }
    }
    std::lock_guard l(mu);
    for (const auto& [k, v] : set.items()) {
      // Only the limit changes; the in-use count stays, and QuotasLocked fills the project's other
      // counters with their defaults.
      if (k != "force") QuotasLocked(project)[k].first = v.get<int64_t>();
    }
    json out = json::object();
    // The answer lists the limits of all counters, not only the updated ones, and no in-use
    // counts.
    for (const std::string& k : kQuotaKeys) out[k] = QuotasLocked(project)[k].first;
    return Keystone::Json(200, {{"quota_set", out}});
  }

  // Back to the defaults: the project's limits are gone (also when it had none).
  server::Response QuotaDelete(const std::string& project) {
    std::lock_guard l(mu);
    // Also drops the in-use counts SetQuota stored; 202 whether or not the project had a record.
    quotas.erase(project);
    server::Response r;
    r.status = 202;
    return r;
  }
};

Nova::Nova(Keystone& keystone, clocking::Clock* clock) : state_(std::make_shared<State>()) {
  state_->clock = clock ? clock : clocking::Real();
  state_->keystone = &keystone;
  const std::string base = kPath;
  // Keystone keeps the create POSTs in its log, which CreateRequests reads back.
  keystone.Record("POST", base + "/servers");
  // Every route checks the microversion before anything else of the compute service.
  auto route = [&](const std::string& method, const std::string& pattern,
                   std::function<server::Response(State&, server::Request&)> handle) {
    keystone.Route(
        method, base + pattern, [st = state_, handle = std::move(handle)](server::Request& req) {
          std::string want;
          std::optional<int> fail;
          {
            std::lock_guard l(st->mu);
            want = st->microversion;
            // The first matching failure is removed under the lock, so it answers exactly one
            // request; an empty query_part occurs in every query.
            for (auto it = st->failures.begin(); it != st->failures.end(); ++it) {
              if (it->method == req.method && it->path == req.path &&
                  req.query.find(it->query_part) != std::string::npos) {
                fail = it->status;
                st->failures.erase(it);
                break;
              }
            }
          }
          // The service reads OpenStack-API-Version ("compute <version>") first
          // and the legacy header only without it. Without either it serves 2.1 (the
          // fake answers such a request as it answers its own version); the fake
          // refuses every other version.
          const std::string current = req.headers.Get("OpenStack-API-Version");
          // "compute 2.70" gives "2.70"; a header naming another service, or none, leaves the
          // legacy header to decide.
          const std::string asked = current.rfind("compute ", 0) == 0
                                        ? current.substr(8)
                                        : req.headers.Get("X-OpenStack-Nova-API-Version");
          // A request with no version header is handled like one asking for the fake's version,
          // but its answer names 2.1.
          const std::string served = asked.empty() ? "2.1" : want;
          // The service names the version it served on every answer, and each of the two
          // headers in a Vary line of its own.
          auto versioned = [&](server::Response r) {
            r.headers.Set("OpenStack-API-Version", "compute " + served);
            r.headers.Set("X-OpenStack-Nova-API-Version", served);
            r.headers.Add("Vary", "OpenStack-API-Version");
            r.headers.Add("Vary", "X-OpenStack-Nova-API-Version");
            return r;
          };
          // An injected failure comes before the version check, so it answers even a request for a
          // wrong version, and with the version headers.
          if (fail) return versioned(Fail(*fail, FaultKind(*fail), "injected failure"));
          // The 406 does not go through `versioned`, so it carries no version headers.
          if (!asked.empty() && asked != want) {
            return Fail(406, "computeFault",
                        "Version " + asked +
                            " is not supported by the API; the "
                            "fake serves " +
                            want + " only.");
          }
          return versioned(handle(*st, req));
        });
  };
  route("POST", "/servers", [](State& s, server::Request& r) { return s.CreateServer(r); });
  route("GET", "/servers/detail", [](State& s, server::Request& r) { return s.ListServers(r); });
  // The "{id}" and "{project}" parts of a pattern are read back with Param.
  route("GET", "/servers/{id}",
        [](State& s, server::Request& r) { return s.GetServer(r.Param("id")); });
  route("DELETE", "/servers/{id}",
        [](State& s, server::Request& r) { return s.DeleteServer(r.Param("id")); });
  route("POST", "/servers/{id}/action",
        [](State& s, server::Request& r) { return s.Action(r.Param("id"), r); });
  route("GET", "/flavors/detail", [](State& s, server::Request& r) {
    // As the service answers an administrator: the public flavors unless "is_public" is
    // "none" (all) or false (the private ones).
    urlx::Values q = urlx::ParseQueryKeepValid(r.query);
    // Without is_public the filter reads "true", so by default only public flavors are listed.
    const std::string asked = strx::ToLower(q.Has("is_public") ? q.Get("is_public") : "true");
    std::optional<bool> want_public;
    if (kTrueTexts.count(asked)) {
      want_public = true;
    } else if (kFalseTexts.count(asked)) {
      want_public = false;
    } else if (asked != "none") {
      return NovaBadRequest("Invalid is_public filter [" + q.Get("is_public") + "]");
    }
    std::lock_guard l(s.mu);
    std::vector<json> visible;
    for (const json& f : s.flavors) {
      // A flavor without the is_public member counts as public.
      if (!want_public || f.value("os-flavor-access:is_public", true) == *want_public) {
        visible.push_back(f);
      }
    }
    return s.PageLocked(r, "flavors", visible);
  });
  route("GET", "/os-hypervisors/detail", [](State& s, server::Request& r) {
    // The servers of a hypervisor are shown only when asked for with "with_servers".
    urlx::Values q = urlx::ParseQueryKeepValid(r.query);
    const std::string with = strx::ToLower(q.Get("with_servers"));
    if (q.Has("with_servers") && !kTrueTexts.count(with) && !kFalseTexts.count(with)) {
      return NovaBadRequest("Invalid input for query parameters with_servers.");
    }
    // Absent or false, the servers are removed from copies; the stored hypervisors keep them.
    const bool servers = q.Has("with_servers") && kTrueTexts.count(with);
    std::lock_guard l(s.mu);
    std::vector<json> shown = s.hypervisors;
    if (!servers) {
      for (json& h : shown) h.erase("servers");
    }
    return s.PageLocked(r, "hypervisors", shown);
  });
  route("GET", "/os-quota-sets/{project}/detail",
        [](State& s, server::Request& r) { return s.QuotaDetail(r.Param("project")); });
  route("PUT", "/os-quota-sets/{project}",
        [](State& s, server::Request& r) { return s.QuotaUpdate(r.Param("project"), r); });
  route("DELETE", "/os-quota-sets/{project}",
        [](State& s, server::Request& r) { return s.QuotaDelete(r.Param("project")); });
}

Nova::~Nova() = default;

// The wrapper reads the version under the lock, so the change holds from the next request on.
void Nova::SetMicroversion(std::string version) {
  std::lock_guard l(state_->mu);
  state_->microversion = std::move(version);
}

// A failure matches once; failures that never match stay queued.
void Nova::FailOnce(const std::string& method, const std::string& path,
                    const std::string& query_part, int status) {
  std::lock_guard l(state_->mu);
  state_->failures.push_back({method, path, query_part, status});
}

// Only actions started afterwards use it; steps already timed keep their due times.
void Nova::SetTransitionTime(clocking::Duration d) {
  std::lock_guard l(state_->mu);
  state_->transition_time = d;
}

void Nova::SetPageSize(size_t n) {
  std::lock_guard l(state_->mu);
  state_->page_size = n;
}

// Only servers created afterwards get the new script.
void Nova::SetCreateScript(std::vector<Step> steps) {
  std::lock_guard l(state_->mu);
  state_->create_script = std::move(steps);
}

void Nova::SetDeleteScript(std::vector<Step> steps) {
  std::lock_guard l(state_->mu);
  state_->delete_script = std::move(steps);
}

// Puts a server straight into the given status and task, bypassing the create checks and the
// create script; image and flavor are fixed and the tenant stays "p-tenant".
std::string Nova::AddServer(const std::string& name, const std::string& status,
                            const std::string& task_state) {
  std::lock_guard l(state_->mu);
  const std::string id = state_->NewIdLocked();
  State::ServerRec rec;
  rec.obj = state_->NewServerLocked(id, name);
  rec.obj["image"] = state_->ImageRef("img-1");
  // Every server has a flavor, embedded as the service shows it.
  rec.obj["flavor"] = {{"vcpus", 1},
                       {"ram", 2048},
                       {"disk", 20},
                       {"ephemeral", 0},
                       {"swap", 0},
                       {"original_name", "m1.small"},
                       {"extra_specs", nlohmann::json::object()}};
  // An empty task_state leaves the task null; an ACTIVE status stamps the launch time now.
  State::Apply(rec, {status, task_state}, state_->clock->Now());
  state_->servers[id] = std::move(rec);
  state_->order.push_back(id);
  return id;
}

// Replaces the scripted steps, leaving timed ones; an unknown id makes at() throw
// std::out_of_range, and a gone record is accepted as well.
void Nova::ScriptServer(const std::string& id, std::vector<Step> steps) {
  std::lock_guard l(state_->mu);
  state_->servers.at(id).script.assign(steps.begin(), steps.end());
}

// Offsets count from now; earlier timed steps are replaced, scripted ones kept.
void Nova::ScheduleServer(const std::string& id,
                          std::vector<std::pair<clocking::Duration, Step>> steps) {
  std::lock_guard l(state_->mu);
  State::ServerRec& rec = state_->servers.at(id);
  const clocking::Time now = state_->clock->Now();
  rec.timed.clear();
  for (auto& [after, step] : steps) rec.timed.emplace_back(now + after, std::move(step));
}

// Written without taking due steps; later steps may overwrite the status members.
void Nova::SetServerField(const std::string& id, const std::string& key,
                          const nlohmann::json& value) {
  std::lock_guard l(state_->mu);
  state_->servers.at(id).obj[key] = value;
}

// Takes due timed steps first; a null JSON value for an unknown or gone server.
nlohmann::json Nova::ServerObject(const std::string& id) const {
  std::lock_guard l(state_->mu);
  State::ServerRec* rec = state_->FindLocked(id);
  return rec ? rec->obj : nlohmann::json();
}

// Flavors are not checked for duplicate ids; CreateServer then uses the one added last.
void Nova::AddFlavor(const nlohmann::json& flavor) {
  std::lock_guard l(state_->mu);
  state_->flavors.push_back(flavor);
}

void Nova::AddHypervisor(const nlohmann::json& hypervisor) {
  std::lock_guard l(state_->mu);
  state_->hypervisors.push_back(hypervisor);
}

// Sets both limit and in-use count and stores the defaults for the project's other counters; a key
// outside the quota keys is stored but never answered.
void Nova::SetQuota(const std::string& project, const std::string& key, int64_t limit,
                    int64_t in_use) {
  std::lock_guard l(state_->mu);
  state_->QuotasLocked(project)[key] = {limit, in_use};
}

// -2 when the project has no record or the counter was never stored, so defaults are not reported
// for a project no write has touched.
int64_t Nova::QuotaLimit(const std::string& project, const std::string& key) const {
  std::lock_guard l(state_->mu);
  auto p = state_->quotas.find(project);
  if (p == state_->quotas.end()) return -2;
  auto k = p->second.find(key);
  return k == p->second.end() ? -2 : k->second.first;
}

// Only requests the fake served are read, in the log's order; bodies that do not parse or lack a
// "server" object are skipped.
std::vector<nlohmann::json> Nova::CreateRequests() const {
  std::vector<nlohmann::json> out;
  for (const StatefulFake::Logged& e :
       state_->keystone->Log("POST", std::string(kPath) + "/servers")) {
    if (e.outcome != StatefulFake::Outcome::kServed) continue;
    json body = json::parse(e.body, nullptr, false);
    if (body.is_object() && body.contains("server") && body["server"].is_object()) {
      out.push_back(body["server"]);
    }
  }
  return out;
}

// Only creates made afterwards make volumes; a null pointer turns it off again.
void Nova::AttachBlockStorage(Cinder* cinder) {
  std::lock_guard l(state_->mu);
  state_->cinder = cinder;
}

// Due timed steps are taken first, so the inventory matches what a lookup would show, and gone
// servers are left out; quotas appear only for projects with a record, each counter as a [limit,
// in_use] pair.
void Nova::Snapshot(Inventory& inv) const {
  std::lock_guard lock(state_->mu);
  for (auto& [id, rec] : state_->servers) {
    state_->ProgressLocked(rec);
    if (!rec.gone) inv.Put("nova/servers", id, rec.obj);
  }
  for (const auto& [project, counters] : state_->quotas) {
    json q = json::object();
    for (const auto& [k, v] : counters) q[k] = {v.first, v.second};
    inv.Put("nova/quotas", project, q);
  }
}

}  // namespace clusterfake
