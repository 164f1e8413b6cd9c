#include "testing/cloudfake/zvms.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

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

}  // namespace

struct Zvms::State {
  mutable std::mutex mu;
  std::vector<std::string> ids;
  std::map<std::string, std::pair<std::string, std::string>> refused;  // tenant -> code, msg

  bool Known(const std::string& id) const {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  server::Response Register(const server::Request& req) {
    auto parsed = nlohmann::json::parse(req.body, nullptr, false);
    if (!parsed.is_object()) return BadRequest("body is not a registration");
    std::lock_guard lock(mu);
    const std::string id = uuidx::UUID::NewV4().String();
    ids.push_back(id);
    const std::string n = std::to_string(ids.size());
    nlohmann::ordered_json body = {{"id", id},
                                   {"partner_id", kPartnerID},
                                   {"partner_name", kPartnerName},
                                   {"client_id", "zvc-" + n},
                                   {"client_secret", "zvc-secret-" + n}};
    return JsonResponse(201, body.dump());
  }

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
    std::erase(ids, req.Param("id"));
    server::Response resp;
    resp.status = 204;
    return resp;
  }

  server::Response Idp(const server::Request& req) {
    std::lock_guard lock(mu);
    if (!Known(req.Param("id"))) return NotFound();
    nlohmann::ordered_json body = {{"idp_url", "https://idp.cloud.example/" + req.Param("id")},
                                   {"idp_client_id", "idp-" + req.Param("id")},
                                   {"idp_client_secret", "idp-secret"}};
    return JsonResponse(200, body.dump());
  }

  server::Response Redeploy(const server::Request& req) {
    nlohmann::ordered_json body = {{"infra_id", req.Param("id")}, {"status", "redeploying"}};
    return JsonResponse(202, body.dump());
  }

  server::Response Usages(const server::Request& req) {
    auto in = nlohmann::json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in["items"].is_array()) return BadRequest("body is not a usage report");
    std::lock_guard lock(mu);
    if (!Known(req.Param("id"))) return NotFound();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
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

Zvms::Zvms(httpfake::Server& server, std::string base_path) : state_(std::make_shared<State>()) {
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

void Zvms::RefuseUsage(std::string tenant_id, std::string code, std::string message) {
  std::lock_guard lock(state_->mu);
  state_->refused[std::move(tenant_id)] = {std::move(code), std::move(message)};
}

std::vector<std::string> Zvms::RegistrationIDs() const {
  std::lock_guard lock(state_->mu);
  return state_->ids;
}

}  // namespace cloudfake
