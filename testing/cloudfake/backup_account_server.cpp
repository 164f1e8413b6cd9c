/*
 * Fakes an OAuth-style identity service with three routes sharing one mutex-guarded State. A token
 * route handles client-credential and device-code grants, a device-authorization route starts
 * device grants, and a third route looks up users. Tests script the grants through Approve,
 * SlowDown and Refuse, then read back issued tokens, device codes and poll times. With a clock,
 * each device grant tracks poll spacing and expiry; with a null clock those checks are skipped and
 * each poll records a default Time.
 */
#include "testing/cloudfake/backup_account_server.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/jsonrec/record.h"
#include "pkg/urlx/query.h"
#include "testing/cloudfake/json_reply.h"

namespace cloudfake {

namespace {

// Error bodies carry the OAuth fields "error" and "error_description".
server::Response TokenError(int status, const std::string& code, const std::string& description) {
  nlohmann::ordered_json body = {{"error", code}, {"error_description", description}};
  return JsonResponse(status, body.dump());
}

}  // namespace

struct BackupAccountServer::State {
  explicit State(clocking::Clock* c) : clock(c) {}

  clocking::Clock* const clock;
  mutable std::mutex mu;
  std::map<std::string, std::string> clients;  // id -> secret
  struct Device {
    std::string client_id;
    bool approved = false;
    clocking::Time expires{};
    std::chrono::seconds interval{};
    int slow_downs = 0;   // scripted slow_down answers still to give
    std::string refusal;  // the error every poll gets, once the grant has ended
    std::vector<clocking::Time> polls;
  };
  // These values are in seconds and are copied into each new grant and its reply, so
  // SetDeviceTiming changes only grants started afterwards.
  int64_t interval = 5;
  int64_t expires_in = 600;
  std::map<std::string, Device> devices;  // device code -> grant
  std::vector<std::string> device_codes;
  std::vector<std::string> issued;
  std::map<std::string, std::string> users;  // id -> JSON

  server::Response Issue(const std::string& scope) {
    // Tokens are numbered in issue order across both grant types: at-1, at-2, and so on.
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
      // A code issued to another client gets the same expired_token answer as an unknown code.
      if (it == devices.end() || it->second.client_id != form.Get("client_id")) {
        return TokenError(400, "expired_token", "The device code is unknown or expired");
      }
      return DevicePoll(it->second);
    }
    return TokenError(400, "unsupported_grant_type", "Grant type is not supported");
  }

  // One poll of a known device code (mu held).
  server::Response DevicePoll(Device& d) {
    const clocking::Time now = clock ? clock->Now() : clocking::Time{};
    // The gap is measured against the previous poll before this one is recorded; every poll is
    // recorded, refused or not.
    const bool too_soon = clock && !d.polls.empty() && now - d.polls.back() < d.interval;
    d.polls.push_back(now);
    // A refusal, whether scripted or set by expiry, answers every later poll even when the grant
    // was approved.
    if (!d.refusal.empty()) {
      return TokenError(400, d.refusal,
                        d.refusal == "access_denied" ? "The user denied the authorization request"
                                                     : "The device code has expired");
    }
    if (clock && now >= d.expires) {
      d.refusal = "expired_token";
      return TokenError(400, "expired_token", "The device code has expired");
    }
    // A poll that comes too soon adds 5 s to the interval without using up a scripted slow_down.
    // With a 5 s interval, polls at 0 s and 3 s give slow_down and a 10 s interval, and a third
    // poll at 8 s is again too soon.
    if (too_soon || d.slow_downs > 0) {
      if (!too_soon) --d.slow_downs;
      d.interval += std::chrono::seconds(5);
      return TokenError(400, "slow_down", "Polling too fast");
    }
    // Only an approved grant that passed every check above gets a token.
    if (!d.approved) {
      return TokenError(400, "authorization_pending", "The user has not yet confirmed");
    }
    return Issue("");
  }

  server::Response DeviceAuthorization(const server::Request& req) {
    std::lock_guard lock(mu);
    const urlx::Values form = urlx::ParseQueryKeepValid(req.body);
    if (!clients.count(form.Get("client_id"))) {
      return TokenError(401, "invalid_client", "Unknown client");
    }
    const std::string n = std::to_string(device_codes.size() + 1);
    const std::string code = "device-code-" + n;
    // operator[] keeps any fields already set for this code, so Approve, SlowDown or Refuse called
    // before the code is issued ("device-code-1" for the first) still apply once it is.
    Device& d = devices[code];
    d.client_id = form.Get("client_id");
    d.interval = std::chrono::seconds(interval);
    // Without a clock, expires stays at its default and DevicePoll skips the expiry check.
    if (clock) d.expires = clock->Now() + std::chrono::seconds(expires_in);
    device_codes.push_back(code);
    nlohmann::ordered_json body = {
        {"device_code", code},
        {"user_code", "USER-" + n},
        {"verification_uri", "https://cloud.example/activate"},
        {"verification_uri_complete", "https://cloud.example/activate?user_code=USER-" + n},
        {"expires_in", expires_in},
        {"interval", interval}};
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

// Each route is base_path followed by a path starting with "/", and each handler holds the shared
// State.
BackupAccountServer::BackupAccountServer(httpfake::Server& server, std::string base_path,
                                         clocking::Clock* clock)
    : state_(std::make_shared<State>(clock)) {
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
  // Creates the grant entry if the code has not been issued yet; such an entry has no client_id
  // until DeviceAuthorization issues that code.
  state_->devices[device_code].approved = true;
}

void BackupAccountServer::SetDeviceTiming(int64_t interval, int64_t expires_in) {
  std::lock_guard lock(state_->mu);
  state_->interval = interval;
  state_->expires_in = expires_in;
}

void BackupAccountServer::SlowDown(const std::string& device_code, int n) {
  std::lock_guard lock(state_->mu);
  state_->devices[device_code].slow_downs = n;
}

void BackupAccountServer::Refuse(const std::string& device_code, std::string error) {
  std::lock_guard lock(state_->mu);
  state_->devices[device_code].refusal = std::move(error);
}

std::vector<clocking::Time> BackupAccountServer::Polls(const std::string& device_code) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->devices.find(device_code);
  // An unknown code gives an empty list rather than an error.
  return it == state_->devices.end() ? std::vector<clocking::Time>{} : it->second.polls;
}

void BackupAccountServer::AddUser(const account_servers_users::User& user) {
  // The user is encoded before the lock is taken; a later AddUser with the same id replaces the
  // stored JSON.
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
