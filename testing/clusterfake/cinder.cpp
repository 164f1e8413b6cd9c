/*
 * Fakes the block storage service's volume, snapshot, volume type and quota routes over one shared
 * State that a mutex guards. The constructor registers each route on the Keystone fake, and most
 * of them are wrapped in Versioned, which checks the microversion header before the handler runs.
 * Each handler locks the state, refuses a request whose {project} is not the fake's own, and then
 * reads or changes the Collections store or the quota map. The public Add/Set/Remove methods seed
 * the same store under the same lock, so tests can change it between requests, and Snapshot copies
 * it into an Inventory.
 */
#include "testing/clusterfake/cinder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "testing/clusterfake/collections.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/paging.h"

namespace clusterfake {

namespace {

using nlohmann::json;

// Counters that are repeated for each volume type under the name "<counter>_<type name>", for
// example "gigabytes_fast" for a type named "fast".
constexpr const char* kPerTypeCounters[] = {"volumes", "gigabytes", "snapshots"};

// Error bodies shaped like the service's own: the outer key names the kind of fault, and the code
// is repeated inside it.
server::Response CinderBadRequest(const std::string& message) {
  return Keystone::Json(400, {{"badRequest", {{"code", 400}, {"message", message}}}});
}

server::Response CinderNotFound(const std::string& message) {
  return Keystone::Json(404, {{"itemNotFound", {{"code", 404}, {"message", message}}}});
}

// The newest microversion of the service's release.
constexpr int kMaxMinor = 70;

// Serves `handle` at the microversion the request asks for ("OpenStack-API-Version: volume
// 3.x"; 3.0 without one) and names it on the answer, as the service does; a version the
// service does not have is refused with 406, a malformed one with 400.
server::Handler Versioned(std::function<server::Response(server::Request&)> handle) {
  // The handler is moved into the returned closure, so each route owns its own copy.
  return [handle = std::move(handle)](server::Request& req) {
    std::string version = "3.0";
    const std::string asked = req.headers.Get("OpenStack-API-Version");
    // This is a prefix test: only a value that starts with "volume " picks a version, and any
    // other header text leaves 3.0.
    if (asked.rfind("volume ", 0) == 0) version = asked.substr(7);
    // Applied only to what the handler answers; Vary tells caches that the answer depends on the
    // version header.
    auto stamp = [&](server::Response r) {
      r.headers.Set("OpenStack-API-Version", "volume " + version);
      r.headers.Set("Vary", "OpenStack-API-Version");
      return r;
    };
    const size_t dot = version.find('.');
    const std::string major = version.substr(0, dot);
    const std::string minor = dot == std::string::npos ? "" : version.substr(dot + 1);
    // The 4-digit cap keeps std::stoi below from overflowing. For example, "volume 3" leaves the
    // minor empty and gives 400, and "volume 3.x" gives 400 as well.
    auto digits = [](const std::string& t) {
      return !t.empty() && t.size() <= 4 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (version != "latest" && (!digits(major) || !digits(minor))) {
      return CinderBadRequest("Invalid API version request: " + version);
    }
    if (version == "latest") version = "3." + std::to_string(kMaxMinor);
    // "volume 3.45" passes (major 3, minor 45 ≤ 70), while "volume 3.71" and "volume 4.0" get 406.
    if (major != "3" || std::stoi(minor) > kMaxMinor) {
      return Keystone::Json(
          406, {{"computeFault",
                 {{"code", 406},
                  {"message", "Version " + version +
                                  " is not supported by the API. Minimum is 3.0 and maximum is "
                                  "3." +
                                  std::to_string(kMaxMinor) + "."}}}});
    }
    return stamp(handle(req));
  };
}

}  // namespace

struct Cinder::State {
  // Guards every member below; each route and public method locks it before touching the state.
  std::mutex mu;
  std::string project_id;
  std::string base;  // of the server: "http://127.0.0.1:<port>"
  // 0 means no service page size, so only the query's limit cuts a list.
  size_t page_size = 0;
  // Advanced by NewId on each call, so ids stay unique within one fake.
  uint64_t next_id = 0;
  Collections store;                   // "volumes", "snapshots" and "types"
  // Holds only the counters a PUT has set for each project; QuotaLocked lays them over the
  // defaults.
  std::map<std::string, json> quotas;  // project -> the counters set

  std::string NewId() {
    // The counter is formatted as hex into a UUID-shaped id, for example 1 →
    // "00000001-0000-4000-8000-000000000001".
    const uint64_t n = ++next_id;
    return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
  }

  // The caller must already hold mu. It starts from the defaults, adds -1 for each per-type
  // counter of every stored type, then lays the project's own counters over them, so a PUT value
  // wins.
  json QuotaLocked(const std::string& project) {
    json q = {{"volumes", 10},     {"snapshots", 10},
              {"gigabytes", 1000}, {"per_volume_gigabytes", -1},
              {"backups", 10},     {"backup_gigabytes", 1000},
              {"groups", 10}};
    for (const json& t : store.Of("types")) {
      for (const char* c : kPerTypeCounters)
        q[std::string(c) + "_" + t["name"].get<std::string>()] = -1;
    }
    auto it = quotas.find(project);
    if (it != quotas.end()) {
      for (const auto& [k, v] : it->second.items()) q[k] = v;
    }
    return q;
  }

  // Whether a list with the query `q` shows an object of `owner`: the endpoint project's
  // objects, or with "all_tenants" every project's, narrowed by "project_id".
  bool Visible(const urlx::Values& q, const json& owner) const {
    const std::string all = q.Get("all_tenants");
    // Only these three spellings switch the filter on; "false", "TRUE" or an empty value keep the
    // list to the endpoint project. The owner is a json value compared with the string.
    if (all != "true" && all != "1" && all != "True") return owner == project_id;
    return !q.Has("project_id") || owner == q.Get("project_id");
  }

  // One page of `items` as the service answers a list: `limit` from the query or the page
  // size, after the query's marker; the next link when the page is full.
  server::Response Page(const server::Request& req, const std::vector<json>& items,
                        const std::string& items_key, const std::string& links_key) {
    urlx::Values q = urlx::ParseQueryKeepValid(req.query);
    // Called with size 0 only to test the marker: a marker that names no listed item is refused
    // with 400 before any offset or limit is read.
    if (!PageAfter(items, MarkerOf(q), 0)) {
      return CinderBadRequest("marker [" + q.Get("marker") + "] not found");
    }
    // "offset" skips that many more; the next link keeps it, as the service's does.
    size_t skip = 0;
    if (q.Has("offset")) {
      const std::string text = q.Get("offset");
      // Only plain digits are accepted, so a sign or an empty value gets 400 instead of reaching
      // std::stoul.
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return CinderBadRequest("offset must be an integer.");
      }
      skip = std::stoul(text);
    }
    size_t size = page_size;
    if (q.Has("limit")) {
      size_t limit = std::stoul(q.Get("limit"));
      // The smaller of page size and limit wins. For example, page size 2 with limit 5 gives 2,
      // and limit 1 gives 1; with no page size set (0), the limit 5 is used as is.
      if (size == 0 || limit < size) size = limit;
    }
    const MarkerPage window = *PageAfter(items, MarkerOf(q), size, skip);
    json page = json::array();
    for (size_t i = window.from; i < window.to; ++i) page.push_back(items[i]);
    json body = {{items_key, page}};
    // The next link copies the whole query, offset included, and only replaces the marker with the
    // last id on this page.
    if (window.full) {
      urlx::Values next = q;
      next.Set("marker", page.back()["id"].get<std::string>());
      body[links_key] = json::array({{{"rel", "next"}, {"href", ListLink(req, next)}}});
    }
    return Keystone::Json(200, body);
  }
};

Cinder::Cinder(Keystone& keystone, std::string project_id) : state_(std::make_shared<State>()) {
  state_->project_id = std::move(project_id);
  state_->base = keystone.InternalBase();
  // The service is registered at Path(), which is built from the project id set just above, so
  // that id must be stored first.
  keystone.AddService("volumev3", "cinderv3", Path());
  // The service's endpoints are the project's: a token without a project lists none.
  keystone.SetServiceProjectOnly("volumev3");
  const std::string base = "/volume/v3/{project}";
  // Each route captures this shared_ptr, so the state lives as long as the routes do, even after
  // the Cinder object itself is gone.
  auto st = state_;

  // The version list of the service's root: 300, the one API version with its range.
  keystone.Route("GET", "/volume/", [](server::Request& req) {
    // Answered with 300, like the service's version document; the self link is built from the
    // request's Host header.
    server::Response r = Keystone::Json(
        300,
        {{"versions",
          {{{"id", "v3.0"},
            {"status", "CURRENT"},
            {"version", "3." + std::to_string(kMaxMinor)},
            {"min_version", "3.0"},
            {"updated", "2023-08-31T00:00:00Z"},
            {"links",
             {{{"href", "http://" + req.headers.Get("Host") + "/volume/v3/"}, {"rel", "self"}}}},
            {"media-types",
             {{{"base", "application/json"},
               {"type", "application/vnd.openstack.volume+json;version=3"}}}}}}}});
    return r;
  });
  keystone.Route("GET", base + "/volumes/detail", Versioned([st](server::Request& req) {
                   std::lock_guard l(st->mu);
                   // The {project} segment must be the fake's own project, otherwise every route
                   // answers 404.
                   if (req.Param("project") != st->project_id)
                     return CinderNotFound("project not found");
                   urlx::Values q = urlx::ParseQueryKeepValid(req.query);
                   std::vector<json> visible;
                   for (const json& v : st->store.Of("volumes")) {
                     if (!st->Visible(q, v["os-vol-tenant-attr:tenant_id"])) continue;
                     // Name and status must match exactly; each filter is checked only when its
                     // query key is present.
                     if (q.Has("name") && v["name"] != q.Get("name")) continue;
                     if (q.Has("status") && v["status"] != q.Get("status")) continue;
                     visible.push_back(v);
                   }
                   return st->Page(req, visible, "volumes", "volumes_links");
                 }));

  // A volume goes at once, unless the service refuses it: attached, with snapshots, or in a
  // status that does not allow it.
  keystone.Route(
      "DELETE", base + "/volumes/{id}", Versioned([st](server::Request& req) {
        std::lock_guard l(st->mu);
        if (req.Param("project") != st->project_id) return CinderNotFound("project not found");
        const std::string id = req.Param("id");
        json* at = st->store.Find("volumes", id);
        if (!at) return CinderNotFound("Volume " + id + " could not be found.");
        // Statuses from which the service lets a volume be deleted.
        static const std::set<std::string> kDeletable = {"available", "error", "error_restoring",
                                                         "error_extending", "error_managing"};
        const std::string status = (*at)["status"].get<std::string>();
        // Status and attachments are checked first, so an attached volume that also has snapshots
        // gets this long message rather than the snapshot count.
        if (!kDeletable.count(status) || !(*at)["attachments"].empty()) {
          return CinderBadRequest(
              "Invalid volume: Volume status must be available or error or error_restoring or "
              "error_extending or error_managing and must not be migrating, attached, belong to a "
              "group, have snapshots, awaiting a transfer, or be disassociated from snapshots "
              "after volume transfer.");
        }
        const auto& snapshots = st->store.Of("snapshots");
        // Counts snapshots of this volume across all projects; for example, two of them give
        // "Volume still has 2 dependent snapshots."
        const auto dependent = std::count_if(snapshots.begin(), snapshots.end(),
                                             [&](const json& sn) { return sn["volume_id"] == id; });
        if (dependent > 0) {
          return CinderBadRequest(
              fmt::format("Invalid volume: Volume still has {} dependent snapshots.", dependent));
        }
        // Erased at once and answered 202 with an empty body.
        st->store.Erase("volumes", id);
        server::Response r;
        r.status = 202;
        return r;
      }));

  // Snapshots: visible as the volumes are (the endpoint project's, or with "all_tenants" every
  // project's, narrowed by "project_id"); filters "volume_id", "status" and "name".
  keystone.Route("GET", base + "/snapshots/detail", Versioned([st](server::Request& req) {
                   std::lock_guard l(st->mu);
                   if (req.Param("project") != st->project_id)
                     return CinderNotFound("project not found");
                   urlx::Values q = urlx::ParseQueryKeepValid(req.query);
                   std::vector<json> visible;
                   for (const json& sn : st->store.Of("snapshots")) {
                     if (!st->Visible(q, sn["os-extended-snapshot-attributes:project_id"]))
                       continue;
                     bool match = true;
                     // Each filter that is present must match exactly; a snapshot is kept only if
                     // all of them do.
                     for (const char* k : {"volume_id", "status", "name"}) {
                       if (q.Has(k) && sn[k] != q.Get(k)) match = false;
                     }
                     if (match) visible.push_back(sn);
                   }
                   return st->Page(req, visible, "snapshots", "snapshots_links");
                 }));
  keystone.Route("GET", base + "/snapshots/{id}", Versioned([st](server::Request& req) {
                   std::lock_guard l(st->mu);
                   if (req.Param("project") != st->project_id)
                     return CinderNotFound("project not found");
                   // A linear search by id; no status or visibility filter applies to a single
                   // read.
                   for (const json& sn : st->store.Of("snapshots")) {
                     if (sn["id"] == req.Param("id"))
                       return Keystone::Json(200, {{"snapshot", sn}});
                   }
                   return CinderNotFound("Snapshot " + req.Param("id") + " could not be found.");
                 }));
  // A snapshot goes at once, unless it is busy (creating, deleting, ...).
  keystone.Route("DELETE", base + "/snapshots/{id}", Versioned([st](server::Request& req) {
                   std::lock_guard l(st->mu);
                   if (req.Param("project") != st->project_id)
                     return CinderNotFound("project not found");
                   json* at = st->store.Find("snapshots", req.Param("id"));
                   if (!at) {
                     return CinderNotFound("Snapshot " + req.Param("id") + " could not be found.");
                   }
                   const std::string status = (*at)["status"].get<std::string>();
                   // Any other status, such as creating or deleting, is refused with 400.
                   if (status != "available" && status != "error" && status != "error_deleting") {
                     return CinderBadRequest(
                         "Invalid snapshot: Volume Snapshot status must be available or error "
                         "or error_deleting.");
                   }
                   st->store.Erase("snapshots", req.Param("id"));
                   server::Response r;
                   r.status = 202;
                   return r;
                 }));

  keystone.Route(
      "GET", base + "/types", Versioned([st](server::Request& req) {
        std::lock_guard l(st->mu);
        if (req.Param("project") != st->project_id) return CinderNotFound("project not found");
        urlx::Values q = urlx::ParseQueryKeepValid(req.query);
        // "none" in any case: every type; otherwise a strict boolean text.
        const std::string is_public =
            strx::ToLower(q.Has("is_public") ? q.Get("is_public") : "true");
        static const std::set<std::string> kTrue = {"1", "t", "true", "on", "y", "yes"};
        static const std::set<std::string> kFalse = {"0", "f", "false", "off", "n", "no"};
        // The check runs on the lowercased text, but the error names the raw query value.
        if (is_public != "none" && !kTrue.count(is_public) && !kFalse.count(is_public)) {
          return CinderBadRequest("Invalid is_public filter [" + q.Get("is_public") + "]");
        }
        std::vector<json> visible;
        for (const json& t : st->store.Of("types")) {
          // A stored type's is_public must be a boolean, because get<bool> reads it here.
          const bool pub = t["is_public"].get<bool>();
          // A true text keeps the public types and a false text keeps the private ones: for "no"
          // the test is true != pub, so only types with pub false pass.
          if (is_public == "none" || (kFalse.count(is_public) > 0) != pub) visible.push_back(t);
        }
        return st->Page(req, visible, "volume_types", "volume_type_links");
      }));

  keystone.Route(
      "PUT", base + "/os-quota-sets/{target}", Versioned([st](server::Request& req) {
        std::lock_guard l(st->mu);
        if (req.Param("project") != st->project_id) return CinderNotFound("project not found");
        // Parsed without exceptions, so malformed JSON yields a discarded value, which is not an
        // object and gets 400.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("quota_set") || !body["quota_set"].is_object()) {
          return CinderBadRequest("Missing required element 'quota_set' in request body.");
        }
        const std::string target = req.Param("target");
        // The counters that exist right now; any key outside them is reported as bad.
        json current = st->QuotaLocked(target);
        json set = st->quotas[target];
        if (set.is_null()) set = json::object();
        std::vector<std::string> bad;
        // Unknown keys are gathered and reported together, but the first bad value returns at
        // once. For example, {"gigabytes":500,"force":true} gives "Bad key(s) in quota set:
        // force".
        for (const auto& [k, v] : body["quota_set"].items()) {
          if (!current.contains(k)) {
            bad.push_back(k);
            continue;
          }
          if (!v.is_number_integer() || v.get<int64_t>() < -1) {
            return CinderBadRequest(
                fmt::format("Quota value for key '{}' must be an integer of at least -1", k));
          }
          set[k] = v;
        }
        if (!bad.empty())
          return CinderBadRequest(fmt::format("Bad key(s) in quota set: {}", fmt::join(bad, ",")));
        // Stored only after every key has passed, so a refused update leaves the earlier counters
        // as they were.
        st->quotas[target] = set;
        // The answer holds every counter, defaults included, not just the ones that were sent.
        return Keystone::Json(200, {{"quota_set", st->QuotaLocked(target)}});
      }));
  // The project's own limits go, the per-volume-type ones with them; also when it had none.
  keystone.Route("DELETE", base + "/os-quota-sets/{target}", Versioned([st](server::Request& req) {
                   std::lock_guard l(st->mu);
                   if (req.Param("project") != st->project_id)
                     return CinderNotFound("project not found");
                   // Erasing an absent project is harmless, so the answer is 200 with an empty
                   // body either way.
                   st->quotas.erase(req.Param("target"));
                   server::Response r;
                   r.status = 200;
                   return r;
                 }));
}

std::string Cinder::Path() const { return "/volume/v3/" + state_->project_id; }

void Cinder::SetPageSize(size_t n) {
  std::lock_guard l(state_->mu);
  state_->page_size = n;
}

std::string Cinder::AddVolume(json v) {
  std::lock_guard l(state_->mu);
  // Fills only the members the caller left out, so given values always win.
  auto set = [&](const char* key, json value) {
    if (!v.contains(key)) v[key] = std::move(value);
  };
  set("id", state_->NewId());
  set("name", "");
  set("description", nullptr);
  set("status", "available");
  set("size", 1);
  set("availability_zone", "nova");
  set("created_at", "2026-01-02T03:04:05.000000");
  set("updated_at", nullptr);
  set("attachments", json::array());
  set("volume_type", "__DEFAULT__");
  set("snapshot_id", nullptr);
  set("source_volid", nullptr);
  set("metadata", json::object());
  set("user_id", "u-admin");
  set("bootable", "false");
  set("encrypted", false);
  set("replication_status", nullptr);
  set("consistencygroup_id", nullptr);
  set("multiattach", false);
  set("os-vol-tenant-attr:tenant_id", state_->project_id);
  // What an administrator sees at the microversions the connector asks for.
  set("migration_status", nullptr);
  set("os-vol-host-attr:host", "node-1@lvm#lvm");
  set("os-vol-mig-status-attr:migstat", nullptr);
  set("os-vol-mig-status-attr:name_id", nullptr);
  set("group_id", nullptr);
  set("provider_id", nullptr);
  // Read after the id default is set, because both links embed it. NewId runs as an argument even
  // when the volume brings its own id, so the counter advances anyway.
  const std::string id = v["id"].get<std::string>();
  set("links",
      json::array({{{"href", state_->base + "/volume/v3/" + state_->project_id + "/volumes/" + id},
                    {"rel", "self"}},
                   {{"href", state_->base + "/volume/" + state_->project_id + "/volumes/" + id},
                    {"rel", "bookmark"}}}));
  return state_->store.Add("volumes", std::move(v));
}

void Cinder::RemoveVolume(const std::string& id) {
  std::lock_guard l(state_->mu);
  state_->store.Erase("volumes", id);
}

void Cinder::SetVolumeFields(const std::string& id, const json& fields) {
  std::lock_guard l(state_->mu);
  for (json& v : state_->store.Of("volumes")) {
    // A shallow merge: each top-level member in fields replaces the stored one. An id that matches
    // no volume changes nothing.
    if (v["id"] == id) v.update(fields);
  }
}

std::string Cinder::AddSnapshot(json sn) {
  std::lock_guard l(state_->mu);
  const std::string volume = sn.value("volume_id", "");
  // A snapshot without "volume_id" looks up "" and fails the same way as an unknown volume.
  json* v = state_->store.Find("volumes", volume);
  if (!v) throw std::logic_error("cinder fake has no volume " + volume);
  auto set = [&](const char* key, json value) {
    if (!sn.contains(key)) sn[key] = std::move(value);
  };
  set("id", state_->NewId());
  set("name", "");
  set("description", nullptr);
  set("status", "available");
  set("size", (*v)["size"]);
  set("metadata", json::object());
  set("created_at", "2026-01-02T03:04:05.000000");
  set("updated_at", nullptr);
  set("os-extended-snapshot-attributes:project_id", (*v)["os-vol-tenant-attr:tenant_id"]);
  set("os-extended-snapshot-attributes:progress", "100%");
  set("group_snapshot_id", nullptr);
  set("user_id", "u-admin");
  return state_->store.Add("snapshots", std::move(sn));
}

std::string Cinder::AddVolumeType(json t) {
  std::lock_guard l(state_->mu);
  auto set = [&](const char* key, json value) {
    if (!t.contains(key)) t[key] = std::move(value);
  };
  set("id", state_->NewId());
  set("description", nullptr);
  set("extra_specs", json::object());
  set("is_public", true);
  set("qos_specs_id", nullptr);
  // Always overwritten from is_public, so both members agree even if the caller set this one
  // differently.
  t["os-volume-type-access:is_public"] = t["is_public"];
  return state_->store.Add("types", std::move(t));
}

json Cinder::Quota(const std::string& project_id) const {
  std::lock_guard l(state_->mu);
  // Takes the lock that QuotaLocked itself expects to be held.
  return state_->QuotaLocked(project_id);
}

void Cinder::Snapshot(Inventory& inv) const {
  std::lock_guard lock(state_->mu);
  state_->store.PutInto(inv, "cinder/");
  // Only projects that have had counters set appear here; defaults are not written out.
  for (const auto& [project, q] : state_->quotas) inv.Put("cinder/quotas", project, q);
}

}  // namespace clusterfake
