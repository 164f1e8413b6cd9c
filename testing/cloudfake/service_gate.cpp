/*
 * Keeps queued replies, refused tokens and seen tokens under one mutex; Pass is the single step
 * each request goes through, using up a queued reply first and only then, when checks are on,
 * inspecting the bearer token.
 */
#include "testing/cloudfake/service_gate.h"

namespace cloudfake {

void ServiceGate::Queue(std::vector<httpfake::Reply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) queued_.push_back(std::move(r));
}

void ServiceGate::RefuseToken(std::string token) {
  std::lock_guard lock(mu_);
  refused_.insert(std::move(token));
}

std::optional<server::Response> ServiceGate::Pass(const server::Request& req) {
  std::lock_guard lock(mu_);
  if (!queued_.empty()) {
    // Each queued reply answers exactly one request, whatever its token, and that request's token
    // is not recorded.
    httpfake::Reply r = std::move(queued_.front());
    queued_.pop_front();
    server::Response resp;
    resp.status = r.status;
    resp.headers = r.headers;
    resp.body = r.body;
    return resp;
  }
  if (!check_tokens_) return std::nullopt;
  const std::string auth = req.headers.Get("Authorization");
  const std::string prefix = "Bearer ";
  // Only a header starting with "Bearer " (exact case, with the space) yields a token: "Bearer
  // abc" gives "abc", while "bearer abc" or "Basic x" give "" and so a 401.
  std::string token = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : std::string();
  // Recorded before the check, so empty and refused tokens appear in Tokens() too.
  tokens_.push_back(token);
  if (token.empty() || refused_.count(token) > 0) {
    return JSON(401, R"({"error":"invalid_token"})");
  }
  return std::nullopt;
}

std::vector<std::string> ServiceGate::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

server::Response ServiceGate::JSON(int status, std::string body) {
  server::Response resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = std::move(body);
  return resp;
}

}  // namespace cloudfake
