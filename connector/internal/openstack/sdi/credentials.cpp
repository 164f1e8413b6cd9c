#include "connector/internal/openstack/sdi/credentials.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/quote.h"
#include "pkg/json_converter/rfc3339.h"

namespace sdi {

namespace {

nlohmann::json DomainRef(const std::string& id, const std::string& name) {
  if (!id.empty()) return {{"id", id}};
  return {{"name", name}};
}

core::Result<nlohmann::json> ScopeJSON(const Scope& s) {
  if (!s.project_id.empty()) return nlohmann::json{{"project", {{"id", s.project_id}}}};
  if (!s.project_name.empty()) {
    if (s.domain_id.empty() && s.domain_name.empty()) {
      return core::New("a project scope by name needs the project's domain");
    }
    return nlohmann::json{
        {"project", {{"name", s.project_name}, {"domain", DomainRef(s.domain_id, s.domain_name)}}}};
  }
  if (!s.domain_id.empty() || !s.domain_name.empty()) {
    return nlohmann::json{{"domain", DomainRef(s.domain_id, s.domain_name)}};
  }
  if (s.system) return nlohmann::json{{"system", {{"all", true}}}};
  return nlohmann::json();
}

// Reads one of the token's objects (user, project, domain, a role); a member of the wrong JSON
// type makes the answer unreadable instead of leaving a part silently empty.
core::Result<TokenObject> ReadObject(const nlohmann::json& j, const std::string& what) {
  const auto bad = [&what](const std::string& member) {
    return core::New("token answer's " + what + " " + member + " is not " +
                     (member == "domain" ? "an object" : "a text"));
  };
  if (!j.is_object()) return core::New("token answer's " + what + " is not an object");
  TokenObject o;
  for (const auto& [key, out] : {std::pair{"id", &o.id}, std::pair{"name", &o.name}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return bad(key);
    *out = it->get<std::string>();
  }
  if (auto d = j.find("domain"); d != j.end()) {
    if (!d->is_object()) return bad("domain");
    if (auto it = d->find("id"); it != d->end()) {
      if (!it->is_string()) return bad("domain id");
      o.domain_id = it->get<std::string>();
    }
  }
  return o;
}

}  // namespace

core::Result<core::Secret> PasswordAuthBody(const Credentials& c) {
  nlohmann::json user;
  if (!c.user_id.empty()) {
    user["id"] = c.user_id;
  } else {
    if (c.username.empty()) return core::New("credentials name no user name or id");
    if (c.domain_id.empty() && c.domain_name.empty()) {
      return core::New("a user named by name needs the user's domain");
    }
    user["name"] = c.username;
    user["domain"] = DomainRef(c.domain_id, c.domain_name);
  }
  auto scope = ScopeJSON(c.scope);
  if (!scope.ok()) return scope.error();
  const core::Error invalid = core::New("credentials are not valid UTF-8 text");
  // The text around the password as the JSON library writes it (keys in sorted order, so the
  // password is the user's last member): {"auth":{"identity":{"methods":["password"],
  // "password":{"user":{...,"password":P}}},"scope":...}}.
  std::string head, tail;
  try {
    head = user.dump();
    head.pop_back();  // the user's closing brace: the password comes first
    head = R"({"auth":{"identity":{"methods":["password"],"password":{"user":)" + head +
           R"(,"password":)";
    tail = "}}}";
    if (!scope->is_null()) tail += R"(,"scope":)" + scope->dump();
    tail += "}}";
  } catch (const nlohmann::json::exception&) {
    // The library's message gives the offending byte's place; the configuration check refuses
    // such texts before they get here.
    return invalid;
  }
  auto body = json_converter::SecretWithQuoted(head, c.password.Reveal(), tail);
  if (!body) return invalid;
  return std::move(*body);
}

core::Result<TokenData> ExtractTokenData(const nlohmann::json& answer, core::Secret token) {
  if (token.empty()) return core::New("token answer has no X-Subject-Token header");
  if (!answer.is_object()) return core::New("token answer is not a JSON object");
  auto t = answer.find("token");
  if (t == answer.end() || !t->is_object()) return core::New("token answer has no token object");
  TokenData d;
  d.token = std::move(token);
  auto exp = t->find("expires_at");
  if (exp == t->end() || !exp->is_string()) return core::New("token has no expires_at");
  auto when = json_converter::ParseRFC3339(exp->get<std::string>());
  if (!when.ok()) return core::Wrap(when.error(), "failed to read token expiry");
  d.expires_at = *when;
  const std::pair<const char*, TokenObject*> objects[] = {
      {"user", &d.user}, {"project", &d.project}, {"domain", &d.domain}};
  for (const auto& [key, out] : objects) {
    auto it = t->find(key);
    if (it == t->end()) continue;
    auto o = ReadObject(*it, key);
    if (!o.ok()) return o.error();
    *out = std::move(*o);
  }
  if (auto r = t->find("roles"); r != t->end()) {
    if (!r->is_array()) return core::New("token answer's roles member is not a list");
    for (const auto& role : *r) {
      auto o = ReadObject(role, "role");
      if (!o.ok()) return o.error();
      d.roles.push_back(std::move(*o));
    }
  }
  return d;
}

}  // namespace sdi
