#include "testing/cloudfake/backup_account_server.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/jsonrec/record.h"
#include "pkg/urlx/query.h"
#include "testing/cloudfake/json_reply.h"

namespace cloudfake {

namespace {

server::Response TokenError(int status, const std::string& code, const std::string& description) {
  nlohmann::ordered_json body = {{"error", code}, {"error_description", description}};
  return JsonResponse(status, body.dump());
}

}  // namespace

struct BackupAccountServer::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> clients;  // id -> secret
  struct Device {
    std::string client_id;
    bool approved = false;
  };
  std::map<std::string, Device> devices;  // device code -> grant
  std::vector<std::string> device_codes;
  std::vector<std::string> issued;
  std::map<std::string, std::string> users;  // id -> JSON

  server::Response Issue(const std::string& scope) {
    std::string tok = "at-" + std::to_string(issued.size() + 1);
    issued.push_back(tok);
    nlohmann::ordered_json body = {
        {"access_token", tok}, {"expires_in", 3600}, {"expires_on", 0}, {"scope", scope}};
    return JsonResponse(200, body.dump());
  }

  server::Response Token(const server::Request& req) {
    std::lock_guard lock(mu);
    const urlx::Values form = urlx::ParseQueryKeepValid(req.body);
    const std::string grant = form.Get("grant_type");
    if (grant == "client_credentials") {
      auto it = clients.find(form.Get("client_id"));
      if (it == clients.end() || it->second != form.Get("client_secret")) {
        return TokenError(401, "invalid_client", "Bad client credentials");
      }
      return Issue("");
    }
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      auto it = devices.find(form.Get("device_code"));
      if (it == devices.end() || it->second.client_id != form.Get("client_id")) {
        return TokenError(400, "expired_token", "The device code is unknown or expired");
      }
      if (!it->second.approved) {
        return TokenError(400, "authorization_pending", "The user has not yet confirmed");
      }
      return Issue("");
    }
    return TokenError(400, "unsupported_grant_type", "Grant type is not supported");
  }

  server::Response DeviceAuthorization(const server::Request& req) {
    std::lock_guard lock(mu);
    const urlx::Values form = urlx::ParseQueryKeepValid(req.body);
    if (!clients.count(form.Get("client_id"))) {
      return TokenError(401, "invalid_client", "Unknown client");
    }
    const std::string n = std::to_string(device_codes.size() + 1);
    const std::string code = "device-code-" + n;
    devices[code] = Device{form.Get("client_id"), false};
    device_codes.push_back(code);
    nlohmann::ordered_json body = {
        {"device_code", code},
        {"user_code", "USER-" + n},
        {"verification_uri", "https://cloud.example/activate"},
        {"verification_uri_complete", "https://cloud.example/activate?user_code=USER-" + n},
        {"expires_in", 600},
        {"interval", 5}};
    return JsonResponse(200, body.dump());
  }

  server::Response User(const server::Request& req) {
    std::lock_guard lock(mu);
    auto it = users.find(req.Param("id"));
    if (it == users.end())
      return DomainErrorResponse(404, "AccountServer", "NotFound", "user not found");
    return JsonResponse(200, it->second);
  }
};

BackupAccountServer::BackupAccountServer(httpfake::Server& server, std::string base_path)
    : state_(std::make_shared<State>()) {
  server.Handle("POST", base_path + "/qh/idp/token",
                [st = state_](server::Request& req) { return st->Token(req); });
  server.Handle("POST", base_path + "/qh/idp/device_authorization",
                [st = state_](server::Request& req) { return st->DeviceAuthorization(req); });
  server.Handle("GET", base_path + "/api/2/users/{id}",
                [st = state_](server::Request& req) { return st->User(req); });
}

void BackupAccountServer::AddClient(std::string id, std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->clients[std::move(id)] = std::move(secret);
}

void BackupAccountServer::Approve(const std::string& device_code) {
  std::lock_guard lock(state_->mu);
  state_->devices[device_code].approved = true;
}

void BackupAccountServer::AddUser(const account_servers_users::User& user) {
  nlohmann::ordered_json j = jsonrec::Encode(user);
  std::lock_guard lock(state_->mu);
  state_->users[user.id.String()] = j.dump();
}

std::vector<std::string> BackupAccountServer::Issued() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

std::vector<std::string> BackupAccountServer::DeviceCodes() const {
  std::lock_guard lock(state_->mu);
  return state_->device_codes;
}

}  // namespace cloudfake
