/*
 * Serves an in-memory fake of the panel over TLS: one shared State holds the domains with their
 * IdPs, the login sessions and the queued scripted replies, with one mutex guarding the domains
 * and sessions. The constructor registers handlers that each capture the shared_ptr to State;
 * every handler first plays a queued scripted reply if one matches, then, for every route but the
 * login, checks the whole session through SessionProblem and answers 401 naming the first missing
 * piece, and only then calls the State member that serves the route. Sessions exist only after a
 * login, so a client must log in before any other route answers. The test-facing methods take the
 * same mutex as the handlers to seed and read the stored domains, IdPs and sessions.
 */
#include "testing/clusterfake/kpx_panel.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "testing/cloudfake/json_reply.h"
#include "testing/httpfake/scripted_replies.h"

namespace clusterfake {

namespace {

// SessionProblem compares the Accept header to this text exactly, so a plain "application/json" is
// refused.
constexpr const char* kAccept = "application/json, text/plain, */*";

server::Response Json(int status, const nlohmann::ordered_json& body) {
  return cloudfake::JsonResponse(status, body.dump());
}

// Every refusal has the shape {"error":{"message":...}}, which the tests read back by that path.
server::Response Error(int status, const std::string& message) {
  return Json(status, {{"error", {{"message", message}}}});
}

// The cookies of every Cookie header by name; nullopt when one is malformed.
std::optional<std::map<std::string, std::string>> Cookies(const server::Headers& headers) {
  std::map<std::string, std::string> out;
  // Cookies of several Cookie headers are combined; std::map::merge leaves an existing name
  // untouched, so a later header cannot replace a cookie an earlier one set.
  for (const std::string& header : headers.Values("Cookie")) {
    auto jar = httpfake::ParseCookies(header);
    // One malformed header discards the whole jar, which SessionProblem reports as a cookie
    // problem.
    if (!jar) return std::nullopt;
    out.merge(*jar);
  }
  return out;
}

// Sets the keys that `body` carries; the panel's own keys stay.
void Merge(nlohmann::ordered_json& idp, const nlohmann::ordered_json& body) {
  for (const auto& [key, value] : body.items()) {
    // "id" and "domain_id" are set only by Create, so neither a POST nor a PATCH can rename an IdP
    // or move it to another domain; every other key, client_secret included, overwrites the stored
    // value.
    if (key != "id" && key != "domain_id") idp[key] = value;
  }
}

// What the panel answers for an IdP: everything it stores but the client secret.
nlohmann::ordered_json View(const nlohmann::ordered_json& idp) {
  nlohmann::ordered_json out = idp;
  // Erasing an absent key does nothing, so an IdP without a secret passes unchanged.
  out.erase("client_secret");
  return out;
}

}  // namespace

struct KpxPanel::State {
  struct Domain {
    std::string id;
    std::string name;
    std::vector<nlohmann::ordered_json> idps;
  };

  // Mutable because SessionProblem is const yet must lock it.
  mutable std::mutex mu;
  Options options;
  std::vector<Domain> domains;
  // Shared by all domains, so IdP ids are unique across the panel: idp-1, idp-2, and so on.
  int next_idp = 0;
  // Filled together with sessions and tokens at each login; this map is the lookup SessionProblem
  // uses.
  std::map<std::string, std::string> token_of_session;
  std::vector<std::string> sessions;
  std::vector<std::string> tokens;
  // Consulted through TakeScripted before mu is taken.
  httpfake::ScriptedReplies scripted;

  Domain* FindDomain(const std::string& id) {
    for (Domain& d : domains) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  static nlohmann::ordered_json* FindIdp(Domain& d, const std::string& id) {
    for (auto& idp : d.idps) {
      if (idp.value("id", "") == id) return &idp;
    }
    return nullptr;
  }

  // Stores a new IdP of `d`; mu held.
  nlohmann::ordered_json& Create(Domain& d, const nlohmann::ordered_json& body) {
    // The defaults come before Merge, so a body's "enabled": false replaces the default true,
    // while the id and domain_id cannot be replaced.
    nlohmann::ordered_json idp = {
        {"id", "idp-" + std::to_string(++next_idp)}, {"domain_id", d.id}, {"enabled", true}};
    Merge(idp, body);
    d.idps.push_back(std::move(idp));
    // The reference points into d.idps and is used by callers before mu is released, before any
    // later push_back can move the element.
    return d.idps.back();
  }

  std::optional<server::Response> TakeScripted(const server::Request& req) {
    return scripted.TakeAnswer(req);
  }

  server::Response LogIn(const server::Request& req) {
    // The scripted check comes first, so a reply queued by FailNext for the login is played even
    // for a malformed body; a body that does not parse becomes a discarded value, which is not an
    // object and gets 400.
    if (auto r = TakeScripted(req)) return *r;
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Error(400, "Malformed request body");
    std::lock_guard l(mu);
    if (body.value("username", "") != options.username ||
        body.value("password", "") != options.password) {
      return Error(401, "The username or password is incorrect");
    }
    // Numbered by the count of logins plus one and never removed, so the first login gives
    // kpx-session-1, kpx-scoped-token-1 and kpx-token-1 and no number repeats.
    const std::string n = std::to_string(sessions.size() + 1);
    const std::string session = "kpx-session-" + n;
    const std::string token = "kpx-scoped-token-" + n;
    sessions.push_back(session);
    tokens.push_back(token);
    token_of_session[session] = token;
    nlohmann::ordered_json answer = {{"id", "user-1"},
                                     {"name", options.username},
                                     {"is_group", false},
                                     {"is_superuser", true},
                                     {"is_enabled", true},
                                     {"description", ""},
                                     {"external_id", nullptr},
                                     {"external_provider", nullptr},
                                     {"roles", {"admin"}},
                                     {"email", nullptr},
                                     {"domain_id", "default"},
                                     {"project_id", "admin-project"},
                                     {"token", "kpx-token-" + n},
                                     {"scoped_token", token}};
    if (body.contains("domain")) answer["domain_id"] = body["domain"];
    server::Response resp = Json(200, answer);
    // Only session0 is set; the client itself sends sessionf and session with the same value, as
    // the test's LogIn does.
    resp.headers.Add("Set-Cookie", "session0=" + session + "; Path=/; HttpOnly");
    return resp;
  }

  // Why the request lacks a session, or the empty text.
  std::string SessionProblem(const server::Request& req) const {
    // The checks run in this order and the first that fails is named in the 401 message; the
    // header checks run before the lock.
    if (req.headers.Get("X-Requested-With") != "XMLHttpRequest") return "X-Requested-With";
    if (req.headers.Get("X-Session-Id") != "0") return "X-Session-Id";
    if (req.headers.Get("Accept") != kAccept) return "Accept";
    auto jar = Cookies(req.headers);
    if (!jar) return "session cookies";
    const std::string session = (*jar)["session0"];
    // operator[] on the local jar yields an empty string for an absent name, so a missing sessionf
    // or session never equals a non-empty session0.
    if (session.empty() || (*jar)["sessionf"] != session || (*jar)["session"] != session) {
      return "session cookies";
    }
    std::lock_guard l(mu);
    auto it = token_of_session.find(session);
    if (it == token_of_session.end()) return "session cookies";
    // The token must be the one issued with this very session; a valid token from another login is
    // refused here.
    if (req.headers.Get("X-Auth-Token") != it->second) return "X-Auth-Token";
    return {};
  }

  server::Response Domains(const server::Request&) {
    std::lock_guard l(mu);
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    // Domains come out in the order AddDomain added them.
    for (const Domain& d : domains) {
      data.push_back({{"id", d.id},
                      {"name", d.name},
                      {"description", ""},
                      {"enabled", true},
                      {"projects_count", 0}});
    }
    return Json(200, {{"data", data}});
  }

  server::Response ListIdps(const server::Request& req) {
    std::lock_guard l(mu);
    Domain* d = FindDomain(req.Param("d"));
    if (!d) return Error(404, "Domain not found");
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    for (const auto& idp : d->idps) data.push_back(View(idp));
    return Json(200, {{"data", data}});
  }

  server::Response CreateIdp(const server::Request& req) {
    // The body is parsed before the domain lookup, so a malformed body gets 400 even on an unknown
    // domain.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Error(400, "Malformed request body");
    std::lock_guard l(mu);
    Domain* d = FindDomain(req.Param("d"));
    if (!d) return Error(404, "Domain not found");
    return Json(201, View(Create(*d, body)));
  }

  server::Response GetIdp(const server::Request& req) {
    std::lock_guard l(mu);
    Domain* d = FindDomain(req.Param("d"));
    if (!d) return Error(404, "Domain not found");
    nlohmann::ordered_json* idp = FindIdp(*d, req.Param("i"));
    if (!idp) return Error(404, "Identity provider not found");
    return Json(200, View(*idp));
  }

  // Only the keys that the body carries change.
  server::Response PatchIdp(const server::Request& req) {
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Error(400, "Malformed request body");
    std::lock_guard l(mu);
    Domain* d = FindDomain(req.Param("d"));
    if (!d) return Error(404, "Domain not found");
    nlohmann::ordered_json* idp = FindIdp(*d, req.Param("i"));
    if (!idp) return Error(404, "Identity provider not found");
    // Keys absent from the body stay: a PATCH of {"client_id":"c2"} keeps the issuer and the
    // mapping.
    Merge(*idp, body);
    return Json(200, View(*idp));
  }
};

KpxPanel::KpxPanel() : KpxPanel(Options{}) {}

KpxPanel::KpxPanel(Options options) : state_(std::make_shared<State>()) {
  // The server options take the CA before `options` is moved into the state.
  httpfake::Server::Options server_options;
  server_options.tls = true;
  server_options.ca = options.ca;
  state_->options = std::move(options);
  server_ = std::make_unique<httpfake::Server>(std::move(server_options));

  // The route lambda uses `this` only while the constructor registers handlers; each handler holds
  // its own copy of the state pointer, not the KpxPanel.
  auto route = [this](const std::string& method, const std::string& pattern,
                      server::Response (State::*serve)(const server::Request&)) {
    server_->Handle(method, pattern, [st = state_, serve](server::Request& req) {
      // Scripted replies come before the session check, so a queued failure answers even a request
      // without a session.
      if (auto r = st->TakeScripted(req)) return *r;
      if (std::string problem = st->SessionProblem(req); !problem.empty()) {
        return Error(401, "Authentication required: " + problem);
      }
      return ((*st).*serve)(req);
    });
  };
  // The login skips the session check; LogIn plays scripted replies itself.
  server_->Handle("POST", "/api/v2/login",
                  [st = state_](server::Request& req) { return st->LogIn(req); });
  route("GET", "/api/v2/domains", &State::Domains);
  route("GET", "/api/v2/domains/{d}/idp/", &State::ListIdps);
  route("POST", "/api/v2/domains/{d}/idp/", &State::CreateIdp);
  route("GET", "/api/v2/domains/{d}/idp/{i}", &State::GetIdp);
  // The patterns differ in the trailing slash: the collection and PATCH routes end with "/", the
  // GET of one IdP does not.
  route("PATCH", "/api/v2/domains/{d}/idp/{i}/", &State::PatchIdp);
}

KpxPanel::~KpxPanel() = default;

std::string KpxPanel::Address() const { return "https://127.0.0.1"; }

int KpxPanel::Port() const { return server_->Port(); }

std::string KpxPanel::CaPem() const { return server_->CaPem(); }

std::string KpxPanel::AddDomain(const std::string& name) {
  std::lock_guard l(state_->mu);
  // Numbered by the count of domains plus one; domains are never removed, so ids stay unique:
  // domain-1, domain-2.
  std::string id = "domain-" + std::to_string(state_->domains.size() + 1);
  state_->domains.push_back({id, name, {}});
  return id;
}

std::string KpxPanel::AddIdp(const std::string& domain_id, const nlohmann::ordered_json& idp) {
  std::lock_guard l(state_->mu);
  State::Domain* d = state_->FindDomain(domain_id);
  // An unknown domain here throws, while the HTTP routes answer 404 for one.
  if (!d) throw std::logic_error("no panel domain " + domain_id);
  // The id is read from the returned reference while the lock is still held.
  return state_->Create(*d, idp)["id"].get<std::string>();
}

std::optional<nlohmann::ordered_json> KpxPanel::Idp(const std::string& domain_id,
                                                    const std::string& idp_id) const {
  std::lock_guard l(state_->mu);
  State::Domain* d = state_->FindDomain(domain_id);
  if (!d) return std::nullopt;
  nlohmann::ordered_json* idp = State::FindIdp(*d, idp_id);
  if (!idp) return std::nullopt;
  // A copy of what is stored, the client secret included, unlike the answers View builds.
  return *idp;
}

std::vector<nlohmann::ordered_json> KpxPanel::Idps(const std::string& domain_id) const {
  std::lock_guard l(state_->mu);
  State::Domain* d = state_->FindDomain(domain_id);
  // An unknown domain gives the same empty list as a domain without IdPs.
  return d ? d->idps : std::vector<nlohmann::ordered_json>{};
}

void KpxPanel::FailNext(const std::string& method, const std::string& path, httpfake::Reply reply) {
  state_->scripted.Push(method, path, {std::move(reply)});
}

std::vector<std::string> KpxPanel::ScopedTokens() const {
  std::lock_guard l(state_->mu);
  return state_->tokens;
}

std::vector<std::string> KpxPanel::Sessions() const {
  std::lock_guard l(state_->mu);
  return state_->sessions;
}

std::vector<httpfake::Recorded> KpxPanel::Requests() const { return server_->Requests(); }

std::vector<httpfake::Recorded> KpxPanel::Writes() const {
  std::vector<httpfake::Recorded> out;
  for (httpfake::Recorded& r : server_->Requests()) {
    // Any request to the login path is left out whatever its method, as is every GET.
    if (r.method != "GET" && r.path != "/api/v2/login") out.push_back(std::move(r));
  }
  return out;
}

void KpxPanel::ClearRequests() { server_->ClearRequests(); }

}  // namespace clusterfake
