#include "testing/clusterfake/panel_fake.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "testing/cloudfake/json_reply.h"
#include "testing/httpfake/scripted_replies.h"

namespace clusterfake {

namespace {

server::Response Unauthorized() { return Panel::Json(401, {{"error", "unauthorized"}}); }

}  // namespace

struct Panel::State {
  mutable std::mutex mu;
  User user;
  std::chrono::milliseconds delay{0};
  std::set<std::string> valid;
  std::vector<std::string> sessions;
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
    std::chrono::milliseconds wait;
    {
      std::lock_guard l(mu);
      wait = delay;
    }
    if (wait.count() > 0) req.ctx.Done().WaitFor(wait);
    std::lock_guard l(mu);
    if (!body.is_object() || body.value("username", "") != user.username ||
        body.value("password", "") != user.password) {
      return Panel::Json(401, {{"error", "invalid credentials"}});
    }
    const std::string s = "sess-" + std::to_string(sessions.size() + 1);
    sessions.push_back(s);
    valid.insert(s);
    server::Response resp = Panel::Json(200, {{"result", "ok"}});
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
    return valid.count((*jar)["session0"]) > 0;
  }
};

Panel::Panel(httpfake::Server& server) : state_(std::make_shared<State>()), server_(server) {
  server.Handle("POST", "/api/v2/login",
                [st = state_](server::Request& req) { return st->LogIn(req); });
  server.Fallback([st = state_](const server::Request& req) {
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

PanelResources& Panel::resources() { return state_->resources; }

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

server::Response Panel::Json(int status, const nlohmann::json& body) {
  return cloudfake::JsonResponse(status, body.dump());
}

}  // namespace clusterfake
