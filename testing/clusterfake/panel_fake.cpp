#include "testing/clusterfake/panel_fake.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "testing/cloudfake/json_reply.h"
#include "testing/httpfake/scripted_replies.h"

namespace clusterfake {

namespace {

server::Response PanelRefusal(int status, const std::string& message) {
  return Panel::Json(status, {{"error", {{"message", message}}}});
}

server::Response Unauthorized() { return PanelRefusal(401, "Authentication required"); }

}  // namespace

struct Panel::State {
  mutable std::mutex mu;
  User user;
  std::chrono::milliseconds delay{0};
  // Live sessions and the scoped token of the login that made each.
  std::map<std::string, std::string> valid;
  std::vector<std::string> sessions;
  std::vector<std::string> tokens;
  std::vector<std::string> login_bodies;
  std::vector<std::string> login_cookies;
  httpfake::ScriptedReplies injected;
  PanelResources resources;

  std::optional<server::Response> TakeInjected(const server::Request& req) {
    return injected.TakeAnswer(req);
  }

  server::Response LogIn(const server::Request& req) {
    {
      std::lock_guard l(mu);
      login_bodies.push_back(req.body);
      login_cookies.push_back(req.headers.Get("Cookie"));
    }
    if (auto r = TakeInjected(req)) return *r;
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return PanelRefusal(400, "Malformed request body");
    std::chrono::milliseconds wait;
    {
      std::lock_guard l(mu);
      wait = delay;
    }
    if (wait.count() > 0) req.ctx.Done().WaitFor(wait);
    std::lock_guard l(mu);
    if (!body["username"].is_string() || body["username"] != user.username ||
        !body["password"].is_string() || body["password"] != user.password) {
      return PanelRefusal(401, "The username or password is incorrect");
    }
    const std::string n = std::to_string(sessions.size() + 1);
    const std::string s = "sess-" + n;
    const std::string token = "scoped-" + n;
    sessions.push_back(s);
    tokens.push_back(token);
    valid[s] = token;
    nlohmann::json answer = {{"id", "user-1"},
                             {"name", user.username},
                             {"is_group", false},
                             {"is_superuser", true},
                             {"is_enabled", true},
                             {"description", ""},
                             {"external_id", nullptr},
                             {"external_provider", nullptr},
                             {"roles", {"admin"}},
                             {"email", nullptr},
                             {"domain_id", body["domain"].is_string() ? body["domain"] : "default"},
                             {"project_id", "admin-project"},
                             {"token", "token-" + n},
                             {"scoped_token", token}};
    server::Response resp = Panel::Json(200, answer);
    resp.headers.Add("Set-Cookie", "session0=" + s + "; Path=/; HttpOnly");
    resp.headers.Add("Set-Cookie", "panel-lang=en; Path=/");
    return resp;
  }

  bool SessionOk(const server::Request& req) const {
    if (req.headers.Get("X-Session-Id") != "0") return false;
    if (req.headers.Get("X-Requested-With") != "XMLHttpRequest") return false;
    std::vector<std::string> cookie = req.headers.Values("Cookie");
    if (cookie.size() != 1) return false;
    auto jar = httpfake::ParseCookies(cookie[0]);
    if (!jar || !jar->count("session0") || (*jar)["session0"] != (*jar)["sessionf"]) return false;
    std::lock_guard l(mu);
    auto live = valid.find((*jar)["session0"]);
    if (live == valid.end()) return false;
    return !req.headers.Has("X-Auth-Token") || req.headers.Get("X-Auth-Token") == live->second;
  }
};

namespace {

std::unique_ptr<httpfake::Server> NewHttpsServer() {
  httpfake::Server::Options o;
  o.tls = true;
  return std::make_unique<httpfake::Server>(std::move(o));
}

}  // namespace

Panel::Panel(Https) : own_server_(NewHttpsServer()), server_(*own_server_) { Serve(); }

Panel::Panel(httpfake::Server& server) : server_(server) { Serve(); }

void Panel::Serve() {
  state_ = std::make_shared<State>();
  server_.Handle("POST", "/api/v2/login",
                 [st = state_](server::Request& req) { return st->LogIn(req); });
  server_.Fallback([st = state_](const server::Request& req) {
    server::Request r = req;
    server::Response resp;
    if (auto injected = st->TakeInjected(r)) {
      resp = *injected;
    } else if (!st->SessionOk(r)) {
      resp = Unauthorized();
    } else {
      resp = st->resources.Serve(r);
    }
    httpfake::Reply reply;
    reply.status = resp.status;
    reply.headers = resp.headers;
    reply.body = resp.body;
    return reply;
  });
}

PanelResources& Panel::resources() const { return state_->resources; }

std::string Panel::Url() const { return server_.Url() + "/"; }

void Panel::SetUser(User user) {
  std::lock_guard l(state_->mu);
  state_->user = std::move(user);
}

void Panel::SetLoginDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(state_->mu);
  state_->delay = delay;
}

void Panel::RevokeSessions() {
  std::lock_guard l(state_->mu);
  state_->valid.clear();
}

void Panel::Inject(const std::string& method, const std::string& path,
                   std::vector<httpfake::Reply> replies) {
  state_->injected.Push(method, path, std::move(replies));
}

void Panel::Route(const std::string& method, const std::string& pattern, server::Handler handler) {
  server_.Handle(method, pattern,
                 [st = state_, handler = std::move(handler)](server::Request& req) {
                   if (auto r = st->TakeInjected(req)) return *r;
                   if (!st->SessionOk(req)) return Unauthorized();
                   return handler(req);
                 });
}

size_t Panel::Logins() const {
  std::lock_guard l(state_->mu);
  return state_->login_bodies.size();
}

std::vector<std::string> Panel::LoginBodies() const {
  std::lock_guard l(state_->mu);
  return state_->login_bodies;
}

std::vector<std::string> Panel::LoginCookies() const {
  std::lock_guard l(state_->mu);
  return state_->login_cookies;
}

std::vector<std::string> Panel::Sessions() const {
  std::lock_guard l(state_->mu);
  return state_->sessions;
}

std::vector<std::string> Panel::ScopedTokens() const {
  std::lock_guard l(state_->mu);
  return state_->tokens;
}

std::vector<httpfake::Recorded> Panel::Writes() const {
  std::vector<httpfake::Recorded> out;
  for (httpfake::Recorded& r : server_.Requests()) {
    if (r.method != "GET" && r.path != "/api/v2/login") out.push_back(std::move(r));
  }
  return out;
}

server::Response Panel::Json(int status, const nlohmann::json& body) {
  return cloudfake::JsonResponse(status, body.dump());
}

}  // namespace clusterfake
