/*
 * Fakes a registration service under base_path plus "/api/zarn_velt/v1": registration, update,
 * removal, identity-provider details, usage reports and redeploys. Every route captures the same
 * State through a shared_ptr, so it lives as long as the server keeps the handlers. One mutex
 * guards that state, and the test accessors copy data out under it. Registration and redeploy
 * answers are replayed for a repeated Idempotency-Key. Routes that look up an {id} answer 404
 * unless the id was registered or added and not since removed; redeploy takes any id.
 */
#include "testing/cloudfake/zvms.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "pkg/uuidx/uuid.h"
#include "testing/cloudfake/json_reply.h"

namespace cloudfake {

namespace {

server::Response NotFound() {
  return DomainErrorResponse(404, "ZarnVelt", "RegistrationNotFound", "registration not found");
}

server::Response BadRequest(const std::string& what) {
  return DomainErrorResponse(400, "ZarnVelt", "BadRequest", what);
}

// The body of a gzip-compressed request, at most kMaxReport bytes once inflated; none when it
// is no gzip stream or inflates beyond that.
constexpr size_t kMaxReport = 64 << 20;
// Window bits 15 + 16 make zlib accept only a gzip wrapper. The output is inflated in 16 KiB
// chunks until inflate returns anything but Z_OK.
std::optional<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // The cap is checked after appending, so output can pass kMaxReport by up to one chunk before
    // the stream is refused.
    if (out.size() > kMaxReport) rc = Z_MEM_ERROR;
    // All input used while output space remains means a truncated stream; this ends the loop
    // instead of calling inflate again with nothing to read.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;
  }
  inflateEnd(&zs);
  // Only a stream that reached its end counts; a truncated or oversized one gives no body.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

struct Zvms::State {
  explicit State(const httpfake::Server& s) : server(s) {}

  const httpfake::Server& server;
  mutable std::mutex mu;
  // Ids in the order they became known. The count of ids held now numbers the client credentials:
  // two registrations give "zvc-1" and "zvc-2", and after one is removed the next registration
  // again gets "zvc-2".
  std::vector<std::string> ids;
  // The answers given under an idempotency key, by route and key.
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> keyed;
  // A scripted reply used by the next registration only.
  std::optional<httpfake::Reply> after_registering;
  std::vector<std::string> redeploys;
  std::vector<RegistrationRequest> registrations;
  // Tenants whose usage items are answered with this error code and message.
  std::map<std::string, std::pair<std::string, std::string>> refused;  // tenant -> code, msg
  std::vector<std::string> reports;                                    // usage bodies as decoded

  bool Known(const std::string& id) const {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  server::Response Register(const server::Request& req) {
    const std::string auth = req.headers.Get("Authorization");
    // The header must start with "Bearer " and carry something after it, so "Bearer " alone is
    // refused. This check runs before the body is parsed, so a missing token gives 401 even with a
    // bad body.
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
      return DomainErrorResponse(401, "ZarnVelt", "Unauthorized", "bearer token required");
    }
    // Parsing without exceptions: invalid JSON yields a discarded value, which is not an object,
    // so the answer is 400.
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    if (!parsed.is_object()) return BadRequest("body is not a registration");
    RegistrationRequest asked;
    asked.bearer = auth.substr(7);
    // Each text field is optional: an absent field keeps its default, while a present non-text
    // field rejects the whole request.
    for (auto [key, field] : {std::pair{"cluster_name", &asked.cluster_name},
                              {"registration_type", &asked.registration_type},
                              {"admin_management_panel_url", &asked.admin_management_panel_url}}) {
      if (!parsed.contains(key)) continue;
      if (!parsed[key].is_string()) return BadRequest(std::string(key) + " is not a text");
      *field = parsed[key].get<std::string>();
    }
    // An absent or null capabilities field both leave the list empty.
    if (parsed.contains("capabilities") && !parsed["capabilities"].is_null()) {
      if (!parsed["capabilities"].is_array()) return BadRequest("capabilities is not a list");
      for (const auto& c : parsed["capabilities"]) {
        if (!c.is_string()) return BadRequest("capabilities holds a value that is not a text");
        asked.capabilities.push_back(c.get<std::string>());
      }
    }
    // The lock is taken only after validation, so a rejected request is never remembered under its
    // key. A repeated key returns the first answer without adding a registration or an id.
    std::unique_lock lock(mu);
    const std::string key = req.headers.Get("Idempotency-Key");
    if (auto seen = Seen("registrations", key)) return *seen;
    registrations.push_back(std::move(asked));
    const std::string id = uuidx::UUID::NewV4().String();
    ids.push_back(id);
    const std::string n = std::to_string(ids.size());
    nlohmann::ordered_json body = {{"id", id},
                                   {"partner_id", kPartnerID},
                                   {"partner_name", kPartnerName},
                                   {"client_id", "zvc-" + n},
                                   {"client_secret", "zvc-secret-" + n}};
    // The plain answer is stored before the scripted reply is applied, so a retry under the same
    // key gets the real answer even if the first one was dropped.
    Keep("registrations", key, 201, body.dump());
    // Exchanging with nullopt makes the scripted reply one-shot.
    std::optional<httpfake::Reply> late = std::exchange(after_registering, std::nullopt);
    // Play runs outside the lock, so other routes are not held behind a scripted reply.
    lock.unlock();
    if (late) {
      // The scripted reply carries the registration's real status and body; its other settings are
      // kept.
      late->status = 201;
      late->body = body.dump();
      return server.Play(late->Header("Content-Type", "application/json"), req);
    }
    return JsonResponse(201, body.dump());
  }

  // mu held: the answer given earlier under `key` on `route`.
  std::optional<server::Response> Seen(const std::string& route, const std::string& key) const {
    // With an empty key nothing is replayed, and Keep stores nothing.
    if (key.empty()) return std::nullopt;
    auto it = keyed.find({route, key});
    if (it == keyed.end()) return std::nullopt;
    // A replay rebuilds a JSON response from the stored status and body only.
    return JsonResponse(it->second.first, it->second.second);
  }
  void Keep(const std::string& route, const std::string& key, int status, std::string body) {
    if (!key.empty()) keyed[{route, key}] = {status, std::move(body)};
  }

  // The body is ignored; only the id's existence decides between 204 and 404.
  server::Response Update(const server::Request& req) {
    std::lock_guard lock(mu);
    if (!Known(req.Param("id"))) return NotFound();
    server::Response resp;
    resp.status = 204;
    return resp;
  }

  server::Response Unregister(const server::Request& req) {
    std::lock_guard lock(mu);
    if (!Known(req.Param("id"))) return NotFound();
    // std::erase removes every copy of the id, including duplicates added by AddRegistration.
    std::erase(ids, req.Param("id"));
    server::Response resp;
    resp.status = 204;
    return resp;
  }

  server::Response Idp(const server::Request& req) {
    std::lock_guard lock(mu);
    if (!Known(req.Param("id"))) return NotFound();
    // The details are derived from the id: id "abc" gets client id "idp-abc" and a URL ending in
    // "/abc".
    nlohmann::ordered_json body = {{"idp_url", "https://idp.cloud.example/" + req.Param("id")},
                                   {"idp_client_id", "idp-" + req.Param("id")},
                                   {"idp_client_secret", "idp-secret"}};
    return JsonResponse(200, body.dump());
  }

  server::Response Redeploy(const server::Request& req) {
    std::lock_guard lock(mu);
    const std::string key = req.headers.Get("Idempotency-Key");
    // The key is checked first, so a replay records no second redeploy.
    if (auto seen = Seen("redeploy", key)) return *seen;
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    // The tenant is recorded as empty when the body is not an object or lacks tenant_uuid.
    redeploys.push_back(parsed.is_object() ? parsed.value("tenant_uuid", "") : "");
    nlohmann::ordered_json body = {{"infra_id", req.Param("id")}, {"status", "redeploying"}};
    Keep("redeploy", key, 202, body.dump());
    return JsonResponse(202, body.dump());
  }

  // The body is decoded before the lock: gzip is inflated, identity or no encoding is taken raw,
  // and any other encoding gets 415.
  server::Response Usages(const server::Request& req) {
    std::string body = req.body;
    const std::string encoding = req.headers.Get("Content-Encoding");
    if (encoding == "gzip") {
      auto plain = Gunzip(req.body);
      if (!plain) return BadRequest("body is not gzip");
      body = std::move(*plain);
    } else if (!encoding.empty() && encoding != "identity") {
      return DomainErrorResponse(415, "ZarnVelt", "UnsupportedMediaType",
                                 "unsupported content encoding");
    }
    auto in = nlohmann::json::parse(body, nullptr, false);
    if (!in.is_object() || !in["items"].is_array()) return BadRequest("body is not a usage report");
    std::lock_guard lock(mu);
    // Body errors are checked before the id, so an unknown id with a bad body gets 400 rather than
    // 404.
    if (!Known(req.Param("id"))) return NotFound();
    reports.push_back(body);
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    // Each item echoes its tenant_id, and its usage_type as offering_item. For example, an item
    // for a refused tenant "t1" also gets an "error" object with the refusal's code and message.
    for (const auto& item : in["items"]) {
      const std::string tenant = item.value("tenant_id", "");
      nlohmann::ordered_json out = {{"tenant_id", tenant},
                                    {"offering_item", item.value("usage_type", "")}};
      if (auto it = refused.find(tenant); it != refused.end()) {
        out["error"] = {
            {"domain", "ZarnVelt"}, {"code", it->second.first}, {"message", it->second.second}};
      }
      items.push_back(std::move(out));
    }
    return JsonResponse(200, nlohmann::ordered_json{{"items", std::move(items)}}.dump());
  }
};

// Each route's lambda holds its own copy of state_.
Zvms::Zvms(httpfake::Server& server, std::string base_path)
    : state_(std::make_shared<State>(server)) {
  const std::string b = base_path + "/api/zarn_velt/v1";
  auto st = state_;
  server.Handle("POST", b + "/registrations", [st](server::Request& r) { return st->Register(r); });
  server.Handle("PATCH", b + "/registrations/{id}",
                [st](server::Request& r) { return st->Update(r); });
  server.Handle("DELETE", b + "/registrations/{id}",
                [st](server::Request& r) { return st->Unregister(r); });
  server.Handle("POST", b + "/registrations/{id}/idp",
                [st](server::Request& r) { return st->Idp(r); });
  server.Handle("PUT", b + "/registrations/{id}/usages",
                [st](server::Request& r) { return st->Usages(r); });
  server.Handle("POST", b + "/infras/{id}/va/redeploy",
                [st](server::Request& r) { return st->Redeploy(r); });
}

// Replaces any earlier refusal for the tenant and applies to every report handled after it.
void Zvms::RefuseUsage(std::string tenant_id, std::string code, std::string message) {
  std::lock_guard lock(state_->mu);
  state_->refused[std::move(tenant_id)] = {std::move(code), std::move(message)};
}

// Makes the id known without a registration record or credentials; duplicates are allowed.
void Zvms::AddRegistration(std::string id) {
  std::lock_guard lock(state_->mu);
  state_->ids.push_back(std::move(id));
}

// Replaces any reply not yet used by a registration.
void Zvms::AfterRegistering(httpfake::Reply how) {
  std::lock_guard lock(state_->mu);
  state_->after_registering = std::move(how);
}

// Each accessor returns a copy taken under the mutex.
std::vector<std::string> Zvms::Redeploys() const {
  std::lock_guard lock(state_->mu);
  return state_->redeploys;
}

std::vector<std::string> Zvms::UsageReports() const {
  std::lock_guard lock(state_->mu);
  return state_->reports;
}

std::vector<Zvms::RegistrationRequest> Zvms::Registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}

std::vector<std::string> Zvms::RegistrationIDs() const {
  std::lock_guard lock(state_->mu);
  return state_->ids;
}

}  // namespace cloudfake
