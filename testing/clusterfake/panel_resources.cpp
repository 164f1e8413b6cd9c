/*
 * An in-memory fake of a cloud panel's JSON API under /api/v2/, covering clusters, compute status,
 * domain and project quotas, domains and their identity providers, per-project object storage
 * records and storage policies. All data lives in one State behind a single mutex. The constructor
 * builds a router whose handlers call State methods, and Serve passes each request to it.
 * Test-side setters seed the state and getters read it back, and Snapshot copies everything into
 * an Inventory. Methods ending in Locked expect the caller to already hold mu.
 */
#include "testing/clusterfake/panel_resources.h"

#include <algorithm>
#include <mutex>

#include "pkg/http/server/router.h"
#include "testing/cloudfake/json_reply.h"
#include "testing/clusterfake/inventory.h"

namespace clusterfake {

namespace {

using nlohmann::json;

// Serializes `body` to text and hands it to JsonResponse with the given status.
server::Response Answer(int status, const json& body) {
  return cloudfake::JsonResponse(status, body.dump());
}

// The panel's error form: {"error": {"message": ...}}.
server::Response PanelError(int status, const std::string& message) {
  // For example, PanelError(404, "not found") sends {"error": {"message": "not found"}} with
  // status 404.
  return Answer(status, {{"error", {{"message", message}}}});
}
server::Response PanelNotFound() { return PanelError(404, "not found"); }
server::Response PanelBadRequest(const std::string& why) { return PanelError(400, why); }

// Sets only the status; every other field keeps the Response default.
server::Response NoContent() {
  server::Response r;
  r.status = 204;
  return r;
}

// The request's body as a JSON object; none when it is not one.
std::optional<json> Object(const server::Request& req) {
  // Parsing with exceptions off gives a discarded value on bad text, and that value is not an
  // object. Malformed JSON and valid non-objects such as arrays or numbers therefore both give
  // nullopt.
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Reads {"<key>": {"limit": n}} members of `from` into `to` under the stored names; false when
// a limit is not an integer of at least -1.
bool ReadLimits(const json& from, const std::vector<std::pair<std::string, std::string>>& keys,
                std::map<std::string, int64_t>& to) {
  // Each pair maps a request key to the name it is stored under, e.g. "floatingIp" is stored as
  // "floating_ips". Absent keys are skipped, so their earlier value in `to` stays. The loop stops
  // at the first bad entry, but entries written before it stay in `to`. Callers therefore pass a
  // copy and keep it only on success.
  for (const auto& [key, name] : keys) {
    if (!from.contains(key)) continue;
    const json& v = from[key];
    if (!v.is_object() || !v.contains("limit")) return false;
    const json& limit = v["limit"];
    // {"limit": -1} and {"limit": 0} pass. {"limit": -2}, {"limit": 1.5} and {"limit": "5"} fail.
    if (!limit.is_number_integer() || limit.get<int64_t>() < -1) return false;
    to[name] = limit.get<int64_t>();
  }
  return true;
}

// A map of key -> {"limit": n}; false as above.
bool ReadLimitMap(const json& from, std::map<std::string, int64_t>& to) {
  // Null is how callers pass an absent member (value(key, json())), so it is accepted and changes
  // nothing.
  if (from.is_null()) return true;
  if (!from.is_object()) return false;
  std::vector<std::pair<std::string, std::string>> keys;
  // Each member maps to its own name, so any key, such as a policy name, is stored as given.
  for (auto it = from.begin(); it != from.end(); ++it) keys.emplace_back(it.key(), it.key());
  return ReadLimits(from, keys, to);
}

// The storage section is optional. Its volumes_backups goes into limits, and its storage_policies
// map goes into the separate storage_policies map.
bool ReadStorage(const json& body, PanelResources::Quota& q) {
  if (!body.contains("storage")) return true;
  const json& s = body["storage"];
  if (!s.is_object()) return false;
  return ReadLimits(s, {{"volumes_backups", "volumes_backups"}}, q.limits) &&
         ReadLimitMap(s.value("storage_policies", json()), q.storage_policies);
}

// A limit never set reads as -1. "used" is always 0 in this fake.
json Value(const std::map<std::string, int64_t>& limits, const std::string& key) {
  auto it = limits.find(key);
  return {{"limit", it == limits.end() ? -1 : it->second}, {"used", 0}};
}

// The read shape carries only cores, ram, volumes_backups, floating_ips and ipsec_site_connection
// from limits, plus every stored policy. Other stored limits and placement do not appear here;
// Snapshot and DomainQuota show them.
json QuotaRead(const PanelResources::Quota& q) {
  json policies = json::object();
  for (const auto& [k, v] : q.storage_policies) policies[k] = {{"limit", v}, {"used", 0}};
  return {
      {"compute", {{"cores", Value(q.limits, "cores")}, {"ram", Value(q.limits, "ram")}}},
      {"storage",
       {{"volumes_backups", Value(q.limits, "volumes_backups")}, {"storage_policies", policies}}},
      {"network",
       {{"floating_ips", Value(q.limits, "floating_ips")},
        {"ipsec_site_connection", Value(q.limits, "ipsec_site_connection")}}}};
}

// Takes a copy, so only the response loses client_secret. The stored record, and the IDP/IDPs
// getters, keep it.
json WithoutSecret(json idp) {
  idp.erase("client_secret");
  return idp;
}

// Sets the keys that `body` carries; the panel's own keys (id, domain) stay.
void MergeIDP(json& idp, const json& body) {
  // Every other key is copied, including client_secret and null values; nothing is removed.
  for (const auto& [key, value] : body.items()) {
    if (key != "id" && key != "domain_id") idp[key] = value;
  }
}

// Every stored policy's qos object gets each of these keys, set to 0 when absent.
const char* const kQoSKeys[] = {"total_iops_sec",
                                "read_iops_sec",
                                "write_iops_sec",
                                "total_bytes_sec",
                                "read_bytes_sec",
                                "write_bytes_sec",
                                "total_iops_sec_per_gb",
                                "read_iops_sec_per_gb",
                                "write_iops_sec_per_gb",
                                "total_iops_sec_per_gb_min",
                                "read_iops_sec_per_gb_min",
                                "write_iops_sec_per_gb_min",
                                "total_bytes_sec_per_gb",
                                "read_bytes_sec_per_gb",
                                "write_bytes_sec_per_gb",
                                "total_bytes_sec_per_gb_min",
                                "read_bytes_sec_per_gb_min",
                                "write_bytes_sec_per_gb_min"};

}  // namespace

struct PanelResources::State {
  mutable std::mutex mu;
  // Starts with one cluster until SetClusters replaces the list.
  std::vector<ClusterInfo> clusters = {{1, "cluster1", true}};
  std::string compute_status = "active";
  std::vector<json> policies;
  // Counter behind generated policy ids "sp-1", "sp-2", …; it advances only when a policy arrives
  // without an id.
  size_t policy_ids = 0;
  struct Domain {
    std::string id;
    std::string name;
    std::vector<json> idps;  // in creation order
  };
  std::vector<Domain> domains;
  // One counter for all domains, so generated provider ids differ across domains.
  size_t idp_ids = 0;
  // Keyed by the id in the URL; nothing checks that such a domain exists.
  std::map<std::string, Quota> domain_quotas;
  std::map<std::string, Quota> project_quotas;
  // A project has a record here only while its object storage is enabled; absence means disabled.
  std::map<std::string, json> s3;  // by project
  std::map<std::string, json> s3_usage;
  std::map<std::string, bool> s3_service;
  // Set once by the constructor; Serve calls it.
  server::Handler dispatch;

  // Under mu.
  std::string StorePolicyLocked(json p) {
    // A caller-supplied id is kept as is and must be a string, since the return reads it with
    // get<std::string>. Nothing here rejects a duplicate id.
    if (!p.contains("id")) p["id"] = "sp-" + std::to_string(++policy_ids);
    json qos = p.value("qos", json::object());
    for (const char* k : kQoSKeys) {
      if (!qos.contains(k)) qos[k] = 0;
    }
    p["qos"] = qos;
    const json defaults = {{"name", ""},
                           {"available", true},
                           {"redundancy", {{"type", "replicas"}, {"m", 0}, {"n", 0}}},
                           {"tier", 0},
                           {"failure_domain", "host"},
                           {"storage", ""},
                           {"params", json::object()}};
    // Defaults fill only absent keys; a key present with null keeps null.
    for (const auto& [k, v] : defaults.items()) {
      if (!p.contains(k)) p[k] = v;
    }
    policies.push_back(p);
    return p["id"].get<std::string>();
  }

  server::Response Clusters() {
    std::lock_guard l(mu);
    json data = json::array();
    // Only id and name are listed; the s3 flag is served by ClusterS3.
    for (const ClusterInfo& c : clusters) data.push_back({{"id", c.id}, {"name", c.name}});
    return Answer(200, {{"data", data}});
  }

  server::Response ClusterS3(const server::Request& req) {
    std::lock_guard l(mu);
    for (const ClusterInfo& c : clusters) {
      // Matches the decimal text of the id against the path segment, so cluster 1 answers
      // "/api/v2/1/s3/" but not "/api/v2/01/s3/".
      if (std::to_string(c.id) == req.Param("cluster")) {
        return Answer(200, {{"enabled", c.s3_enabled}});
      }
    }
    return PanelNotFound();
  }

  server::Response ComputeCluster() {
    std::lock_guard l(mu);
    return Answer(200, {{"status", compute_status}});
  }

  server::Response GetDomainQuota(const server::Request& req) {
    std::lock_guard l(mu);
    auto it = domain_quotas.find(req.Param("domain"));
    // An unknown domain gets the read of an empty Quota, so every limit shows -1 and there are no
    // policies.
    return Answer(200, QuotaRead(it == domain_quotas.end() ? Quota{} : it->second));
  }

  server::Response PostDomainQuota(const server::Request& req) {
    auto body = Object(req);
    if (!body) return PanelBadRequest("body is not a JSON object");
    std::lock_guard l(mu);
    // Edits a copy, so a rejected body leaves the stored limits unchanged.
    Quota q = domain_quotas[req.Param("domain")];
    bool ok = true;
    // Request section, then request key to stored name. Each section is optional, but a section
    // that is present must be an object.
    for (const auto& [section, keys] :
         std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
             {"compute", {{"cores", "cores"}, {"ram", "ram"}}},
             {"network",
              {{"floatingIp", "floating_ips"}, {"ipsec_site_connection", "ipsec_site_connection"}}},
             {"lbaas", {{"load_balancer", "load_balancer"}}},
             {"k8saas", {{"cluster", "cluster"}}}}) {
      if (!body->contains(section)) continue;
      const json& s = (*body)[section];
      // Once ok is false, the && stops any later ReadLimits from running.
      ok = ok && s.is_object() && ReadLimits(s, keys, q.limits);
    }
    // Placement is a free-form key -> {"limit": n} map kept apart from limits.
    ok = ok && ReadStorage(*body, q) && ReadLimitMap(body->value("placement", json()), q.placement);
    if (!ok) return PanelBadRequest("invalid quota");
    // Written back only after every section has passed.
    domain_quotas[req.Param("domain")] = q;
    // The reply body is the JSON string "quotas updated", not an object.
    return Answer(200, "quotas updated");
  }

  server::Response PostProjectQuota(const server::Request& req) {
    auto body = Object(req);
    if (!body) return PanelBadRequest("body is not a JSON object");
    std::lock_guard l(mu);
    Quota q = project_quotas[req.Param("project")];
    // Only the storage section counts for a project; compute, network and other sections are
    // ignored without error.
    if (!ReadStorage(*body, q)) return PanelBadRequest("invalid quota");
    project_quotas[req.Param("project")] = q;
    return Answer(200, "quotas updated");
  }

  // Under mu.
  Domain* FindDomainLocked(const std::string& id) {
    for (Domain& d : domains) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  // Under mu: the domain, made on first use (a test may store providers of a domain it never
  // added; it is then named by its id).
  Domain& DomainLocked(const std::string& id) {
    if (Domain* d = FindDomainLocked(id)) return *d;
    // Named by its id until NameDomain gives it a name.
    domains.push_back({id, id, {}});
    return domains.back();
  }

  // Under mu.
  json* FindIDPLocked(const std::string& domain, const std::string& id) {
    Domain* d = FindDomainLocked(domain);
    if (!d) return nullptr;
    for (json& idp : d->idps) {
      if (idp.value("id", "") == id) return &idp;
    }
    return nullptr;
  }

  // Under mu: stores a provider of `d` with a new id unless it brings one; one that brings the
  // id of a stored provider takes its place.
  json& CreateIDPLocked(Domain& d, const json& fields) {
    // The counter advances even when `fields` brings its own id. For example, AddIDP with {"id":
    // "x"} followed by PostIDP yields "idp-2" for the second one.
    json idp = {{"id", "idp-" + std::to_string(++idp_ids)}, {"domain_id", d.id}, {"enabled", true}};
    // MergeIDP skips "id", so this is the only place a supplied id takes effect.
    if (fields.contains("id")) idp["id"] = fields["id"];
    MergeIDP(idp, fields);
    for (json& stored : d.idps) {
      // A replacement keeps the old record's place in creation order and drops all of its old
      // keys.
      if (stored["id"] == idp["id"]) return stored = std::move(idp);
    }
    d.idps.push_back(std::move(idp));
    return d.idps.back();
  }

  server::Response ListDomains() {
    std::lock_guard l(mu);
    json data = json::array();
    for (const Domain& d : domains) {
      // description, enabled and projects_count are fixed values, not stored ones.
      data.push_back({{"id", d.id},
                      {"name", d.name},
                      {"description", ""},
                      {"enabled", true},
                      {"projects_count", 0}});
    }
    return Answer(200, {{"data", data}});
  }

  server::Response ListIDPs(const server::Request& req) {
    std::lock_guard l(mu);
    Domain* d = FindDomainLocked(req.Param("domain"));
    // HTTP routes never create a domain; only AddDomain, NameDomain and AddIDP do.
    if (!d) return PanelError(404, "Domain not found");
    json data = json::array();
    for (const json& idp : d->idps) data.push_back(WithoutSecret(idp));
    return Answer(200, {{"data", data}});
  }

  server::Response PostIDP(const server::Request& req) {
    auto body = Object(req);
    if (!body) return PanelBadRequest("Malformed request body");
    std::lock_guard l(mu);
    Domain* d = FindDomainLocked(req.Param("domain"));
    if (!d) return PanelError(404, "Domain not found");
    // Removing id means an API-created provider always gets a generated id and never replaces a
    // stored one.
    body->erase("id");
    // A provider made through the API has every field of the panel's record; what the body
    // leaves out takes the panel's default.
    json fields = {{"name", ""},           {"issuer", ""},        {"metadata_url", ""},
                   {"client_id", ""},      {"response_type", ""}, {"scope", ""},
                   {"request_timeout", 0}, {"verify_ssl", false}, {"mapping", json::array()}};
    // Body keys override the defaults, and extra keys are kept; a body domain_id is ignored in
    // favor of the path's domain.
    MergeIDP(fields, *body);
    // 201 with the stored record, which includes the generated id, domain_id and enabled=true, but
    // without client_secret.
    return Answer(201, WithoutSecret(CreateIDPLocked(*d, fields)));
  }

  server::Response GetIDP(const server::Request& req) {
    std::lock_guard l(mu);
    json* idp = FindIDPLocked(req.Param("domain"), req.Param("idp"));
    if (!idp) return PanelError(404, "Identity provider not found");
    return Answer(200, WithoutSecret(*idp));
  }

  // Only the keys that the body carries change.
  server::Response PatchIDP(const server::Request& req) {
    auto body = Object(req);
    if (!body) return PanelBadRequest("Malformed request body");
    std::lock_guard l(mu);
    json* idp = FindIDPLocked(req.Param("domain"), req.Param("idp"));
    if (!idp) return PanelError(404, "Identity provider not found");
    // Any key except id and domain_id can change, including client_secret, which later responses
    // still hide.
    MergeIDP(*idp, *body);
    return Answer(200, WithoutSecret(*idp));
  }

  server::Response DeleteIDP(const server::Request& req) {
    std::lock_guard l(mu);
    Domain* d = FindDomainLocked(req.Param("domain"));
    if (!d) return PanelError(404, "Domain not found");
    // Providers are matched on their string "id"; a provider without one matches only an empty id.
    auto it = std::find_if(d->idps.begin(), d->idps.end(), [&](const json& idp) {
      return idp.value("id", "") == req.Param("idp");
    });
    if (it == d->idps.end()) return PanelError(404, "Identity provider not found");
    d->idps.erase(it);
    server::Response gone;
    gone.status = 204;
    return gone;
  }

  // Under mu: the project's object storage record, when enabled.
  json* S3Locked(const server::Request& req) {
    // Keyed by the {project} path segment alone; the {domain} segment plays no part in the lookup.
    auto it = s3.find(req.Param("project"));
    return it == s3.end() ? nullptr : &it->second;
  }

  server::Response GetS3(const server::Request& req) {
    std::lock_guard l(mu);
    const json* r = S3Locked(req);
    return r ? Answer(200, *r) : PanelNotFound();
  }

  server::Response PostS3(const server::Request& req) {
    std::lock_guard l(mu);
    bool any = false;
    // A record can be made only when at least one cluster has object storage enabled; otherwise
    // the route answers 404.
    for (const ClusterInfo& c : clusters) any = any || c.s3_enabled;
    if (!any) return PanelNotFound();
    json& r = s3[req.Param("project")];
    // operator[] inserts null for a new project, so null marks a first creation. Repeat POSTs
    // return the existing record unchanged, still with 201, and keep the domain from the first
    // call.
    if (r.is_null()) {
      r = {{"project_id", req.Param("project")},
           {"domain_id", req.Param("domain")},
           {"enabled", true},
           {"quota_capacity_gigabytes", 0}};
    }
    return Answer(201, r);
  }

  server::Response DeleteS3(const server::Request& req) {
    std::lock_guard l(mu);
    if (s3.erase(req.Param("project")) == 0) return PanelNotFound();
    // Also drops seeded usage, so a project that is enabled again starts with an empty usage list.
    s3_usage.erase(req.Param("project"));
    return NoContent();
  }

  server::Response PostS3Quota(const server::Request& req) {
    auto body = Object(req);
    if (!body) return PanelBadRequest("body is not a JSON object");
    // Checked before the lock, so a bad value gets 400 even for a project without a record.
    const json q = body->value("quota_gigabytes", json());
    int64_t gb = 0;
    try {
      size_t used = 0;
      // quota_gigabytes must be a JSON string. "10" gives 10. The number 10 becomes "" and stoll
      // throws. "10GB" stops at 2 of 4 characters and is rejected. "-1" is rejected as negative.
      // stoll skips leading whitespace, so " 5" reads 2 of 2 characters and is accepted.
      const std::string text = q.is_string() ? q.get<std::string>() : std::string();
      gb = std::stoll(text, &used);
      if (used != text.size() || gb < 0) throw std::invalid_argument(text);
    } catch (const std::exception&) {
      return PanelBadRequest("quota_gigabytes is not a number in a string");
    }
    std::lock_guard l(mu);
    json* r = S3Locked(req);
    if (!r) return PanelNotFound();
    (*r)["quota_capacity_gigabytes"] = gb;
    return Answer(200, {{"resource_type", "project"},
                        {"resource_name", req.Param("project")},
                        {"size", gb},
                        {"units", "GB"}});
  }

  server::Response DeleteS3Quota(const server::Request& req) {
    std::lock_guard l(mu);
    json* r = S3Locked(req);
    if (!r) return PanelNotFound();
    (*r)["quota_capacity_gigabytes"] = 0;
    return NoContent();
  }

  server::Response GetS3Usage(const server::Request& req) {
    std::lock_guard l(mu);
    // 404 without a record, even when usage was seeded. Otherwise seeded usage is returned as
    // stored, or an empty list.
    if (!S3Locked(req)) return PanelNotFound();
    auto it = s3_usage.find(req.Param("project"));
    return Answer(200,
                  it != s3_usage.end() ? it->second : json{{"count", 0}, {"data", json::array()}});
  }

  server::Response PutS3Service(const server::Request& req) {
    auto body = Object(req);
    if (!body || !body->contains("enabled") || !(*body)["enabled"].is_boolean()) {
      return PanelBadRequest("enabled must be a boolean");
    }
    std::lock_guard l(mu);
    // Stored per domain only; it does not affect clusters, records or the PostS3 check.
    s3_service[req.Param("domain")] = (*body)["enabled"].get<bool>();
    return Answer(200, {{"enabled", (*body)["enabled"]}});
  }

  server::Response ListPolicies() {
    std::lock_guard l(mu);
    // Full stored records, defaults and qos keys included.
    return Answer(200, {{"data", policies}});
  }

  server::Response PostPolicy(const server::Request& req) {
    auto body = Object(req);
    if (!body || !body->contains("name") || !(*body)["name"].is_string() ||
        (*body)["name"].get<std::string>().empty()) {
      return PanelBadRequest("a storage policy needs a name");
    }
    // Ids from the API are always generated.
    body->erase("id");
    std::lock_guard l(mu);
    for (const json& p : policies) {
      // Only API creation checks names; AddStoragePolicy stores duplicate names without complaint.
      if (p["name"] == (*body)["name"]) return PanelError(409, "name already taken");
    }
    StorePolicyLocked(*body);
    // back() is the stored record after id, qos and default filling.
    return Answer(201, policies.back());
  }
};

PanelResources::PanelResources() : state_(std::make_shared<State>()) {
  server::Router r;
  // The state outlives the router: both belong to this object.
  State* s = state_.get();
  const std::string v2 = "/api/v2/";
  // Shared prefix of the project's object storage routes; both {domain} and {project} are path
  // parameters.
  const std::string project = v2 + "domains/{domain}/projects/{project}/s3";
  r.Handle("GET", v2 + "clusters/", [s](server::Request&) { return s->Clusters(); });
  r.Handle("GET", v2 + "compute/cluster/", [s](server::Request&) { return s->ComputeCluster(); });
  r.Handle("GET", v2 + "compute/domain-quotas/{domain}/",
           [s](server::Request& q) { return s->GetDomainQuota(q); });
  r.Handle("POST", v2 + "compute/domain-quotas/{domain}/",
           [s](server::Request& q) { return s->PostDomainQuota(q); });
  r.Handle("POST", v2 + "compute/quotas/{project}/",
           [s](server::Request& q) { return s->PostProjectQuota(q); });
  r.Handle("GET", v2 + "domains", [s](server::Request&) { return s->ListDomains(); });
  r.Handle("GET", v2 + "domains/{domain}/idp/", [s](server::Request& q) { return s->ListIDPs(q); });
  r.Handle("POST", v2 + "domains/{domain}/idp/", [s](server::Request& q) { return s->PostIDP(q); });
  r.Handle("GET", v2 + "domains/{domain}/idp/{idp}",
           [s](server::Request& q) { return s->GetIDP(q); });
  r.Handle("PATCH", v2 + "domains/{domain}/idp/{idp}/",
           [s](server::Request& q) { return s->PatchIDP(q); });
  r.Handle("DELETE", v2 + "domains/{domain}/idp/{idp}/",
           [s](server::Request& q) { return s->DeleteIDP(q); });
  r.Handle("GET", project, [s](server::Request& q) { return s->GetS3(q); });
  r.Handle("POST", project, [s](server::Request& q) { return s->PostS3(q); });
  r.Handle("DELETE", project, [s](server::Request& q) { return s->DeleteS3(q); });
  r.Handle("POST", project + "/quotas", [s](server::Request& q) { return s->PostS3Quota(q); });
  r.Handle("DELETE", project + "/quotas", [s](server::Request& q) { return s->DeleteS3Quota(q); });
  r.Handle("GET", project + "/usage", [s](server::Request& q) { return s->GetS3Usage(q); });
  r.Handle("PUT", v2 + "s3service/domain/{domain}/",
           [s](server::Request& q) { return s->PutS3Service(q); });
  r.Handle("GET", v2 + "storage_policies/", [s](server::Request&) { return s->ListPolicies(); });
  r.Handle("POST", v2 + "storage_policies/", [s](server::Request& q) { return s->PostPolicy(q); });
  // Last: a cluster id is any first segment that no other route takes.
  r.Handle("GET", v2 + "{cluster}/s3/", [s](server::Request& q) { return s->ClusterS3(q); });
  // Kept in State, which shares ownership with the captured pointer's target.
  state_->dispatch = r.ToHandler();
}

// No lock here; each handler takes mu itself.
server::Response PanelResources::Serve(server::Request& req) { return state_->dispatch(req); }

void PanelResources::SetClusters(std::vector<ClusterInfo> clusters) {
  std::lock_guard l(state_->mu);
  // Changes what Clusters and ClusterS3 report and whether PostS3 can create records; existing
  // records stay.
  state_->clusters = std::move(clusters);
}

void PanelResources::SetComputeStatus(std::string status) {
  std::lock_guard l(state_->mu);
  state_->compute_status = std::move(status);
}

std::string PanelResources::AddStoragePolicy(nlohmann::json policy) {
  std::lock_guard l(state_->mu);
  // Runs the same defaulting and id rules as PostPolicy, but keeps a supplied id and does no name
  // check.
  return state_->StorePolicyLocked(std::move(policy));
}

std::string PanelResources::AddDomain(const std::string& name) {
  std::lock_guard l(state_->mu);
  // Ids come from the count of domains, e.g. with two domains stored the next is "domain-3".
  std::string id = "domain-" + std::to_string(state_->domains.size() + 1);
  state_->domains.push_back({id, name, {}});
  return id;
}

void PanelResources::NameDomain(const std::string& id, const std::string& name) {
  std::lock_guard l(state_->mu);
  // Creates the domain with this id if it is unknown.
  state_->DomainLocked(id).name = name;
}

std::string PanelResources::AddIDP(const std::string& domain, nlohmann::json idp) {
  std::lock_guard l(state_->mu);
  // Creates the domain if needed, unlike PostIDP. A supplied id replaces a stored provider with
  // that id.
  return state_->CreateIDPLocked(state_->DomainLocked(domain), idp)["id"].get<std::string>();
}

void PanelResources::SetS3Usage(const std::string& project, nlohmann::json usage) {
  std::lock_guard l(state_->mu);
  // Only visible through GetS3Usage while the project has a record, and DeleteS3 drops it.
  state_->s3_usage[project] = std::move(usage);
}

std::vector<nlohmann::json> PanelResources::StoragePolicies() const {
  std::lock_guard l(state_->mu);
  // Returns a copy taken under the lock, so callers may read it without holding mu.
  return state_->policies;
}

std::optional<nlohmann::json> PanelResources::IDP(const std::string& domain,
                                                  const std::string& id) const {
  std::lock_guard l(state_->mu);
  const json* idp = state_->FindIDPLocked(domain, id);
  if (!idp) return std::nullopt;
  // Unlike the HTTP routes, keeps client_secret.
  return *idp;
}

std::vector<nlohmann::json> PanelResources::IDPs(const std::string& domain) const {
  std::lock_guard l(state_->mu);
  const State::Domain* d = state_->FindDomainLocked(domain);
  // An unknown domain gives an empty list, the same as a domain without providers.
  return d ? d->idps : std::vector<nlohmann::json>{};
}

std::optional<PanelResources::Quota> PanelResources::DomainQuota(const std::string& domain) const {
  std::lock_guard l(state_->mu);
  auto it = state_->domain_quotas.find(domain);
  if (it == state_->domain_quotas.end()) return std::nullopt;
  return it->second;
}

std::optional<PanelResources::Quota> PanelResources::ProjectQuota(
    const std::string& project) const {
  std::lock_guard l(state_->mu);
  auto it = state_->project_quotas.find(project);
  if (it == state_->project_quotas.end()) return std::nullopt;
  return it->second;
}

std::optional<nlohmann::json> PanelResources::S3(const std::string& project) const {
  std::lock_guard l(state_->mu);
  auto it = state_->s3.find(project);
  if (it == state_->s3.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> PanelResources::S3Service(const std::string& domain) const {
  std::lock_guard l(state_->mu);
  auto it = state_->s3_service.find(domain);
  if (it == state_->s3_service.end()) return std::nullopt;
  return it->second;
}

void PanelResources::Snapshot(Inventory& inv) const {
  std::lock_guard lock(state_->mu);
  for (const json& p : state_->policies) {
    // Policies are keyed by their id; the get<std::string> here needs each stored id to be a
    // string.
    inv.Put("panel/storage-policies", p["id"].get<std::string>(), p);
  }
  for (const State::Domain& d : state_->domains) {
    // Providers are keyed "domain/id", so equal provider ids in two domains stay apart.
    for (const json& idp : d.idps) inv.Put("panel/idps", d.id + "/" + idp.value("id", ""), idp);
  }
  for (const auto& [project, s3] : state_->s3) inv.Put("panel/s3", project, s3);
  // Flattens a Quota into its three maps exactly as stored, including keys the quota read leaves
  // out.
  auto quota = [](const Quota& q) {
    return json{
        {"limits", q.limits}, {"storage_policies", q.storage_policies}, {"placement", q.placement}};
  };
  for (const auto& [d, q] : state_->domain_quotas) inv.Put("panel/domain-quotas", d, quota(q));
  for (const auto& [p, q] : state_->project_quotas) inv.Put("panel/project-quotas", p, quota(q));
  for (const auto& [d, on] : state_->s3_service) inv.Put("panel/s3-service", d, on);
}

}  // namespace clusterfake
