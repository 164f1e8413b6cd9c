/*
 * A State shared through shared_ptr holds the user, the login delay, the live sessions and every
 * issued token behind one mutex. Serve wires that State into the stateful-fake base in three
 * places: a session check, a logged open login route and a fallback to the resources. Each handler
 * lambda keeps its own copy of the pointer. Every constructor runs Serve before any request can
 * arrive, and the accessors rely on the state_ it creates.
 */
#include "testing/clusterfake/panel_fake.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "testing/httpfake/scripted_replies.h"

namespace clusterfake {

namespace {

server::Response PanelRefusal(int status, const std::string& message) {
  return Panel::Json(status, {{"error", {{"message", message}}}});
}

server::Response PanelUnauthorized() { return PanelRefusal(401, "Authentication required"); }

}  // namespace

struct Panel::State {
  mutable std::mutex mu;
  User user;
  std::chrono::milliseconds delay{0};
  // Live sessions and the scoped token of the login that made each.
  std::map<std::string, std::string> valid;
  // sessions and tokens only grow, one entry per accepted login, so their size numbers the next
  // login. RevokeSessions empties only valid, which keeps this history intact.
  std::vector<std::string> sessions;
  std::vector<std::string> tokens;
  PanelResources resources;

  server::Response LogIn(const server::Request& req) {
    // The non-throwing parse yields a discarded value for bad text. That value is not an object,
    // so such a body is refused 400 before the delay or the credential check.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return PanelRefusal(400, "Malformed request body");
    std::chrono::milliseconds wait;
    {
      std::lock_guard l(mu);
      wait = delay;
    }
    if (wait.count() > 0) req.ctx.Done().WaitFor(wait);
    std::lock_guard l(mu);
    // The type checks come before the comparisons, so a non-string password such as 7 is refused,
    // and so is a missing username, which reads as null.
    if (!body["username"].is_string() || body["username"] != user.username ||
        !body["password"].is_string() || body["password"] != user.password) {
      return PanelRefusal(401, "The username or password is incorrect");
    }
    // The first accepted login gets "sess-1" and "scoped-1". Refused logins push nothing, so they
    // use up no number.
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
    // session0 must be present and sessionf must carry the same value. Cookies other than these
    // two are ignored.
    if (!jar || !jar->count("session0") || (*jar)["session0"] != (*jar)["sessionf"]) return false;
    std::lock_guard l(mu);
    auto live = valid.find((*jar)["session0"]);
    if (live == valid.end()) return false;
    // The token is optional, but when sent it must be the scoped token of the very login that made
    // this session.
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

Panel::Panel(Https) : Panel(NewHttpsServer()) {}

// The server is on the heap: the base takes its address before the member takes it over.
Panel::Panel(std::unique_ptr<httpfake::Server> own)
    : StatefulFake(*own), own_server_(std::move(own)) {
  Serve();
}

Panel::Panel(httpfake::Server& server) : StatefulFake(server) { Serve(); }

void Panel::Serve() {
  state_ = std::make_shared<State>();
  // Returning nullopt lets the request through to its route; anything else answers it with the
  // panel's 401.
  SetCheck([st = state_](const server::Request& req) -> std::optional<server::Response> {
    if (st->SessionOk(req)) return std::nullopt;
    return PanelUnauthorized();
  });
  // Recording the login path is what makes Logins, LoginBodies and LoginCookies see login
  // requests, refused ones included.
  Record("POST", kLoginPath);
  // As an open route, the login is not subjected to the session check above.
  OpenRoute("POST", kLoginPath, [st = state_](server::Request& req) { return st->LogIn(req); });
  Fallback([st = state_](server::Request& req) { return st->resources.Serve(req); });
}

PanelResources& Panel::resources() const { return state_->resources; }

std::string Panel::Url() const { return server().Url() + "/"; }

void Panel::SetUser(User user) {
  std::lock_guard l(state_->mu);
  state_->user = std::move(user);
}

void Panel::SetLoginDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(state_->mu);
  state_->delay = delay;
}

// Only live sessions are dropped; Sessions and ScopedTokens still list every one issued.
void Panel::RevokeSessions() {
  std::lock_guard l(state_->mu);
  state_->valid.clear();
}

size_t Panel::Logins() const { return Log("POST", kLoginPath).size(); }

std::vector<std::string> Panel::LoginBodies() const {
  std::vector<std::string> out;
  for (Logged& e : Log("POST", kLoginPath)) out.push_back(std::move(e.body));
  return out;
}

std::vector<std::string> Panel::LoginCookies() const {
  std::vector<std::string> out;
  for (const Logged& e : Log("POST", kLoginPath)) out.push_back(e.headers.Get("Cookie"));
  return out;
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
  for (httpfake::Recorded& r : server().Requests()) {
    // This skips every GET and every request to the login path, whatever its method.
    if (r.method != "GET" && r.path != kLoginPath) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace clusterfake
