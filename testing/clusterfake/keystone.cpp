/*
 * Fakes the identity service on a shared fake HTTP server. Password logins issue numbered tokens
 * whose expiry comes from the configured clock, and a check set on the fake refuses any request
 * whose X-Auth-Token was not issued, was revoked or has expired. All mutable state lives in one
 * State behind a mutex, shared by the route handlers and the setters, so tests can reconfigure the
 * fake while handlers run. Each scoped token's catalog is built from the registered services when
 * the token is issued. Page() serves list answers with the service's page links or its list_limit
 * truncation.
 */
#include "testing/clusterfake/keystone.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "pkg/urlx/query.h"

namespace clusterfake {

namespace {

// An error answer as the service writes it: {"error": {...}} and a newline.
server::Response ErrorAnswer(int status, const std::string& title, const std::string& message) {
  server::Response r = Keystone::Json(
      status, {{"error", {{"code", status}, {"message", message}, {"title", title}}}});
  r.body += "\n";
  return r;
}

server::Response KeystoneUnauthorized() {
  return ErrorAnswer(401, "Unauthorized", "The request you have made requires authentication.");
}

// A time as the service writes the times of its tokens: UTC with six fraction digits and "Z",
// such as "2015-11-07T02:58:43.578887Z".
std::string TokenTime(clocking::Time t) {
  // Floor keeps the fraction non-negative even for times before the epoch; for 02:58:43.578887
  // this gives seconds at :43 and micros 578887.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // strftime returns the length it wrote, so the buffer's unused tail is not copied.
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[32];  // room for any long long the compiler cannot rule out
  std::snprintf(frac, sizeof(frac), ".%06lldZ", static_cast<long long>(micros));
  return std::string(buf, n) + frac;
}

// `url` with its project placeholders replaced by `project_id`; none when it has one and there
// is no project.
std::optional<std::string> WithProject(std::string url, const std::string& project_id) {
  for (const char* placeholder :
       {"%(project_id)s", "$(project_id)s", "%(tenant_id)s", "$(tenant_id)s"}) {
    const std::string p = placeholder;
    // Resuming after the inserted id means an id that itself contains a placeholder is not
    // rescanned; "/v2/%(tenant_id)s" with "p1" becomes "/v2/p1".
    for (size_t at = url.find(p); at != std::string::npos; at = url.find(p, at)) {
      // Checked only once a placeholder is found, so a URL without one stays usable without a
      // project.
      if (project_id.empty()) return std::nullopt;
      url.replace(at, p.size(), project_id);
      at += project_id.size();
    }
  }
  return url;
}

}  // namespace

// Everything the handlers and setters share; in this file, every field after `mu` is read or
// written only while holding it.
struct Keystone::State {
  clocking::Clock* clock;
  std::string internal_base;
  std::string public_base;

  mutable std::mutex mu;
  std::condition_variable cv;
  User user;
  std::chrono::nanoseconds life = std::chrono::hours(1);
  std::chrono::milliseconds delay{0};
  struct Service {
    std::string type, name, path;
    std::vector<std::string> interfaces;
    std::string base;  // empty: this server
    bool project_only = false;
  };
  std::vector<Service> services;
  // RevokeTokens clears only this map, so `scopes`, `bodies` and `issued` still describe revoked
  // tokens.
  std::map<std::string, clocking::Time> tokens;  // issued, not revoked: expiry
  std::map<std::string, TokenScope> scopes;      // of every token issued
  std::map<std::string, nlohmann::json> bodies;  // the "token" record of every token issued
  std::vector<std::string> issued;
  // `hold` is how many refusals Refuse() gathers before answering; `held` counts those seen since
  // HoldRefusals.
  size_t hold = 0;
  size_t held = 0;
  size_t page_size = 0;
  size_t list_limit = 0;
  ProjectScopeCheck project_check;

  bool ValidLocked(const std::string& token) const {
    auto it = tokens.find(token);
    // A token is valid strictly before its expiry: at exactly Now() == expiry it is refused.
    return it != tokens.end() && clock->Now() < it->second;
  }

  // 401, after holding the refusal until the expected number of them has arrived.
  server::Response Refuse() {
    std::unique_lock l(mu);
    // With HoldRefusals(3), the first two refusals wait here; the third raises `held` to 3 and
    // wakes them, and all three answer 401 together. Since `held` is not reset, later refusals
    // pass straight through. A wait gives up after 5 seconds.
    if (hold > 0) {
      ++held;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(5), [&] { return held >= hold; });
    }
    return KeystoneUnauthorized();
  }

  // The catalog of a token scoped to `project_id` (empty: a domain or system scope). As the
  // service does, a project placeholder in an endpoint's path ("%(project_id)s",
  // "$(tenant_id)s") is replaced by the token's project; without a project the endpoint is
  // left out, while its service stays listed.
  nlohmann::json CatalogLocked(const std::string& project_id) const {
    nlohmann::json cat = nlohmann::json::array();
    auto entry = [&](const std::string& type, const std::string& name, const std::string& path,
                     const std::vector<std::string>& interfaces, const std::string& own_base,
                     bool project_only) {
      nlohmann::json eps = nlohmann::json::array();
      for (const std::string& i : interfaces) {
        // A project-only service in a domain or system token gets no endpoints at all.
        if (project_only && project_id.empty()) break;
        const std::string& base = !own_base.empty() ? own_base
                                  : i == "public"   ? public_base
                                                    : internal_base;
        auto url = WithProject(base + path, project_id);
        if (!url) continue;
        eps.push_back({{"id", "ep-" + type + "-" + i},
                       {"interface", i},
                       {"region", "RegionOne"},
                       {"region_id", "RegionOne"},
                       {"url", *url}});
      }
      cat.push_back({{"id", "svc-" + type}, {"type", type}, {"name", name}, {"endpoints", eps}});
    };
    // Identity is always listed first, on this server, followed by the registered services in the
    // order they were added.
    entry("identity", "keystone", "/v3", {"internal", "public"}, "", false);
    for (const Service& s : services) {
      entry(s.type, s.name, s.path, s.interfaces, s.base, s.project_only);
    }
    return cat;
  }

  server::Response IssueToken(const server::Request& req) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object and so gets the 400 below.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    std::unique_lock l(mu);
    const nlohmann::json* pw = nullptr;
    if (body.is_object()) {
      pw = &body;
      // Descends auth.identity.password.user; any missing or non-object level leaves `pw` null.
      for (const char* k : {"auth", "identity", "password", "user"}) {
        if (!pw->is_object() || !pw->contains(k)) {
          pw = nullptr;
          break;
        }
        pw = &(*pw)[k];
      }
    }
    if (!pw || !pw->is_object()) {
      return ErrorAnswer(400, "Bad Request",
                         "Invalid input for field 'identity': 'password' is a required property");
    }
    const nlohmann::json& u = *pw;
    bool who = false;
    // An id alone identifies the user; otherwise both the name and a domain matching by id or by
    // name are required, and anything else is refused.
    if (u.contains("id")) {
      who = u["id"] == user.id;
    } else if (u.contains("name") && u.contains("domain")) {
      const nlohmann::json& d = u["domain"];
      who = u["name"] == user.name && ((d.contains("id") && d["id"] == user.domain_id) ||
                                       (d.contains("name") && d["name"] == user.domain_name));
    }
    if (!who || u.value("password", "") != user.password) {
      return KeystoneUnauthorized();
    }
    // Roles and the catalog come with a scope only: an unscoped token names neither.
    const nlohmann::json scope = body["auth"].value("scope", nlohmann::json::object());
    std::optional<nlohmann::json> granted;
    if (scope.contains("project") && project_check) {
      // The check reads the identity resources, whose routes may ask this fake for a token's
      // scope: it runs without this fake's lock.
      const ProjectScopeCheck check = project_check;
      const std::string user_id = user.id;
      // State may change while unlocked; `check` and `user_id` were copied first so the call works
      // on consistent values.
      l.unlock();
      granted = check(user_id, scope["project"]);
      l.lock();
      if (!granted) return KeystoneUnauthorized();
    }
    // Names count every token ever issued, so they never repeat, even after RevokeTokens: the
    // third login gets "tok-3".
    const std::string tok = "tok-" + std::to_string(issued.size() + 1);
    const clocking::Time expires = clock->Now() + life;
    tokens[tok] = expires;
    issued.push_back(tok);
    nlohmann::json token = {{"methods", {"password"}},
                            {"audit_ids", {"audit-" + tok}},
                            {"expires_at", TokenTime(expires)},
                            {"issued_at", TokenTime(clock->Now())},
                            {"user",
                             {{"id", user.id},
                              {"name", user.name},
                              {"domain", {{"id", user.domain_id}, {"name", user.domain_name}}},
                              {"password_expires_at", nullptr}}}};
    const bool scoped =
        scope.contains("domain") || scope.contains("project") || scope.contains("system");
    if (scope.contains("domain")) {
      const nlohmann::json& d = scope["domain"];
      // A missing id or name in the domain scope falls back to the user's own domain.
      token["domain"] = {{"id", d.value("id", user.domain_id)},
                         {"name", d.value("name", user.domain_name)}};
    } else if (granted) {
      token["project"] = *granted;
      token["is_domain"] = false;
    } else if (scope.contains("project")) {
      const nlohmann::json& p = scope["project"];
      // Without a check the project is echoed from the request: {"name": "demo"} gives id
      // "p-demo", and an id given alone also serves as the name.
      token["project"] = {{"id", p.value("id", "p-" + p.value("name", std::string()))},
                          {"name", p.value("name", p.value("id", std::string()))},
                          {"domain", {{"id", user.domain_id}, {"name", user.domain_name}}}};
      token["is_domain"] = false;
    } else if (scope.contains("system")) {
      token["system"] = {{"all", true}};
    }
    TokenScope& ts = scopes[tok];
    // Recorded for ScopeOf; an unscoped or system token keeps both ids empty.
    if (token.contains("project")) ts.project_id = token["project"]["id"].get<std::string>();
    if (token.contains("domain")) ts.domain_id = token["domain"]["id"].get<std::string>();
    if (scoped) {
      // Every scoped token carries the single admin role, whatever the check granted.
      token["roles"] = {{{"id", "r-admin"}, {"name", "admin"}}};
      token["catalog"] =
          CatalogLocked(token.contains("project") ? token["project"]["id"].get<std::string>() : "");
    }
    bodies[tok] = token;
    // The delay is read under the lock but slept outside it, so other requests are served
    // meanwhile.
    auto d = delay;
    l.unlock();
    if (d.count() > 0) std::this_thread::sleep_for(d);
    server::Response resp = Keystone::Json(201, {{"token", token}});
    resp.headers.Set("X-Subject-Token", tok);
    return resp;
  }
};

Keystone::Keystone(httpfake::Server& server, clocking::Clock* clock)
    : StatefulFake(server), state_(std::make_shared<State>()) {
  // A null clock means the real one; every expiry and validity check reads this clock.
  state_->clock = clock ? clock : clocking::Real();
  state_->internal_base = "http://127.0.0.1:" + std::to_string(server.Port());
  // Two spellings of the same port let the catalog tell public endpoints from internal ones.
  state_->public_base = "http://localhost:" + std::to_string(server.Port());
  // A route answers only a request with a token that was issued, is not revoked and has not
  // expired.
  SetCheck([st = state_](const server::Request& req) -> std::optional<server::Response> {
    {
      std::lock_guard l(st->mu);
      // The lock is released before Refuse(), which takes it itself.
      if (st->ValidLocked(req.headers.Get("X-Auth-Token"))) return std::nullopt;
    }
    return st->Refuse();
  });
  // Logging the token route is what TokenRequests and TokenRequestBodies read.
  Record("POST", kTokenPath);
  OpenRoute("POST", kTokenPath,
            [st = state_](server::Request& req) { return st->IssueToken(req); });
  // Token validation: the caller's own token is checked by the route, the subject token here;
  // an unknown, revoked or expired subject is 404 as the service answers it.
  Route("GET", kTokenPath, [st = state_](server::Request& req) {
    const std::string subject = req.headers.Get("X-Subject-Token");
    std::lock_guard l(st->mu);
    // The subject must itself be live: a revoked token answers 404 here, although its body is
    // still kept in `bodies`.
    if (!st->ValidLocked(subject)) {
      return ErrorAnswer(404, "Not Found", "Could not find token: " + subject + ".");
    }
    server::Response resp = Keystone::Json(200, {{"token", st->bodies[subject]}});
    resp.headers.Set("X-Subject-Token", subject);
    return resp;
  });
}

std::string Keystone::AuthURL() const { return state_->internal_base + "/v3"; }
std::string Keystone::InternalBase() const { return state_->internal_base; }
std::string Keystone::PublicBase() const { return state_->public_base; }

void Keystone::SetUser(User user) {
  std::lock_guard l(state_->mu);
  state_->user = std::move(user);
}

void Keystone::SetTokenLife(std::chrono::nanoseconds life) {
  std::lock_guard l(state_->mu);
  state_->life = life;
}

void Keystone::SetTokenDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(state_->mu);
  state_->delay = delay;
}

void Keystone::AddService(const std::string& type, const std::string& name, const std::string& path,
                          std::vector<std::string> interfaces) {
  std::lock_guard l(state_->mu);
  state_->services.push_back({type, name, path, std::move(interfaces), ""});
}

void Keystone::SetServiceBase(const std::string& type, std::string base) {
  std::lock_guard l(state_->mu);
  for (auto& s : state_->services) {
    // Changes every registered service of that type; a service added later keeps the default base.
    if (s.type == type) s.base = base;
  }
}

void Keystone::SetServiceProjectOnly(const std::string& type) {
  std::lock_guard l(state_->mu);
  for (auto& s : state_->services) {
    if (s.type == type) s.project_only = true;
  }
}

void Keystone::SetProjectScopeCheck(ProjectScopeCheck check) {
  std::lock_guard l(state_->mu);
  state_->project_check = std::move(check);
}

bool Keystone::TokenValid(const std::string& token) const {
  std::lock_guard l(state_->mu);
  return state_->ValidLocked(token);
}

void Keystone::RevokeTokens() {
  std::lock_guard l(state_->mu);
  // Tokens issued after this are valid again; the ones cleared here stay refused.
  state_->tokens.clear();
}

void Keystone::HoldRefusals(size_t n) {
  std::lock_guard l(state_->mu);
  state_->hold = n;
  // Resetting `held` starts a new count, so refusals before this call do not release the wait.
  state_->held = 0;
}

Keystone::TokenScope Keystone::ScopeOf(const std::string& token) const {
  std::lock_guard l(state_->mu);
  auto it = state_->scopes.find(token);
  // An unknown token gives an empty scope.
  return it == state_->scopes.end() ? TokenScope{} : it->second;
}

void Keystone::SetListLimit(size_t n) {
  std::lock_guard l(state_->mu);
  state_->list_limit = n;
}

void Keystone::SetPageSize(size_t n) {
  std::lock_guard l(state_->mu);
  state_->page_size = n;
}

server::Response Keystone::Page(const server::Request& req, const std::string& items_key,
                                const nlohmann::json& items) const {
  size_t size;
  size_t limit;
  {
    std::lock_guard l(state_->mu);
    size = state_->page_size;
    limit = state_->list_limit;
  }
  // The list limit takes precedence over paging: with limit 2 and five items, the answer is the
  // first two, flagged truncated, whatever page was asked for.
  if (limit > 0 && items.size() > limit) {
    // The service's list_limit: the first items, a list marked truncated, no link to the rest.
    nlohmann::json cut(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(limit));
    const std::string self =
        "http://" + req.headers.Get("Host") + req.path + (req.query.empty() ? "" : "?" + req.query);
    return Json(200, {{items_key, cut},
                      {"links", {{"self", self}, {"previous", nullptr}, {"next", nullptr}}},
                      {"truncated", true}});
  }
  urlx::Values q = urlx::ParseQueryKeepValid(req.query);
  size_t page = 1;
  // Page numbers start at 1; page=0 is treated as 1.
  if (q.Has("page")) page = std::max<size_t>(1, std::stoul(q.Get("page")));
  const size_t n = items.size();
  // A page size of 0 puts every item on one page; the max keeps an empty list from getting a zero
  // size.
  if (size == 0) size = std::max<size_t>(n, 1);
  // With five items, size 2 and page 3, this gives from 4 to 5, a previous link to page 2 and no
  // next link; a page beyond the end is empty.
  const size_t from = std::min(n, (page - 1) * size);
  const size_t to = std::min(n, from + size);
  nlohmann::json slice = nlohmann::json::array();
  for (size_t i = from; i < to; ++i) slice.push_back(items[i]);
  const std::string base = "http://" + req.headers.Get("Host") + req.path;
  auto link = [&](size_t p) {
    // Starts from the request's query, so its other parameters survive in the page links.
    urlx::Values v = q;
    v.Set("page", std::to_string(p));
    return nlohmann::json(base + "?" + v.Encode());
  };
  nlohmann::json links = {{"self", base + (req.query.empty() ? "" : "?" + req.query)},
                          {"previous", page > 1 ? link(page - 1) : nlohmann::json()},
                          {"next", to < n ? link(page + 1) : nlohmann::json()}};
  return Json(200, {{items_key, slice}, {"links", links}});
}

size_t Keystone::TokenRequests() const { return Log("POST", kTokenPath).size(); }

std::vector<std::string> Keystone::TokenRequestBodies() const {
  std::vector<std::string> bodies;
  for (Logged& e : Log("POST", kTokenPath)) bodies.push_back(std::move(e.body));
  return bodies;
}

std::vector<std::string> Keystone::Issued() const {
  std::lock_guard l(state_->mu);
  // A copy, in issue order, that includes revoked tokens.
  return state_->issued;
}

bool Keystone::Valid(const std::string& token) const {
  std::lock_guard l(state_->mu);
  return state_->ValidLocked(token);
}

}  // namespace clusterfake
