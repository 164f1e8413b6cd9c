/*
 * Answers client-credentials token requests. Each request body is recorded first; then a queued
 * reply, the grant-type check or the optional client check may answer it, and otherwise a token
 * numbered per scope is issued and recorded. Settings, bodies, counters and issued tokens sit in
 * one State behind one mutex, shared with the route's handler, and the accessors copy them out
 * under that lock.
 */
#include "testing/cloudfake/idp_token_endpoint.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/cloudfake/service_gate.h"

namespace cloudfake {

struct IdpTokenEndpoint::State {
  std::mutex mu;
  bool check_client = false;
  std::string id;
  std::string secret;
  std::chrono::milliseconds delay{0};
  // Token checks are off, so this gate only plays queued replies.
  ServiceGate gate{false};
  std::vector<std::string> bodies;
  std::vector<std::string> issued;
  std::map<std::string, int> per_scope;

  server::Response Answer(const server::Request& req) {
    std::unique_lock lock(mu);
    // Recorded before the gate, so Count() and Bodies() include requests answered by queued
    // replies and by the 400 and 401 errors.
    bodies.push_back(req.body);
    if (auto queued = gate.Pass(req)) return *queued;
    urlx::Values form = urlx::ParseQueryKeepValid(req.body);
    if (form.Get("grant_type") != "client_credentials") {
      return ServiceGate::JSON(400, R"({"error":"unsupported_grant_type"})");
    }
    // Before SetClient, check_client is false and any credentials pass.
    if (check_client && (form.Get("client_id") != id || form.Get("client_secret") != secret)) {
      return ServiceGate::JSON(401, R"({"error":"invalid_client"})");
    }
    std::string scope = form.Get("scope");
    // per_scope counts from 1 for each scope string: two requests with scope "a" and one with none
    // give "hdr.a#1.sig1", "hdr.a#2.sig2" and "hdr.root#1.sig1".
    std::string tok = TokenFor(scope, ++per_scope[scope]);
    issued.push_back(tok);
    if (delay.count() > 0) {
      auto d = delay;
      // The lock is released before sleeping so concurrent requests can reach this point during
      // the delay; the token was recorded in issued before the wait.
      lock.unlock();
      std::this_thread::sleep_for(d);
    }
    nlohmann::json body = {{"access_token", tok}, {"token_type", "bearer"}, {"expires_in", 3600}};
    return ServiceGate::JSON(200, body.dump());
  }
};

IdpTokenEndpoint::IdpTokenEndpoint(httpfake::Server& server, std::string base_path)
    : state_(std::make_shared<State>()) {
  server.Handle("POST", base_path + "qh/idp/token",
                [st = state_](server::Request& req) { return st->Answer(req); });
}

void IdpTokenEndpoint::SetClient(std::string id, std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->check_client = true;
  state_->id = std::move(id);
  state_->secret = std::move(secret);
}

void IdpTokenEndpoint::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

void IdpTokenEndpoint::Queue(std::vector<httpfake::Reply> replies) {
  state_->gate.Queue(std::move(replies));
}

std::string IdpTokenEndpoint::TokenFor(const std::string& scope, int n) {
  // The tag is the scope text itself, or "root" when there is none; n appears both in the middle
  // part and in the last.
  std::string tag = scope.empty() ? "root" : scope;
  return "hdr." + tag + "#" + std::to_string(n) + ".sig" + std::to_string(n);
}

size_t IdpTokenEndpoint::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies.size();
}

std::vector<std::string> IdpTokenEndpoint::Bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies;
}

std::vector<urlx::Values> IdpTokenEndpoint::Forms() const {
  std::vector<urlx::Values> out;
  // Bodies() returns a copy taken under the lock, so the parsing here runs without it.
  for (const std::string& b : Bodies()) out.push_back(urlx::ParseQueryKeepValid(b));
  return out;
}

std::vector<std::string> IdpTokenEndpoint::Issued() const {
  std::lock_guard lock(state_->mu);
  return state_->issued;
}

}  // namespace cloudfake
