#include "connector/internal/openstack/sdi/credentials.h"

#include <nlohmann/json.hpp>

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

TokenObject ReadObject(const nlohmann::json& j) {
  TokenObject o;
  if (!j.is_object()) return o;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) o.id = *it;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) o.name = *it;
  if (auto d = j.find("domain"); d != j.end() && d->is_object()) {
    if (auto it = d->find("id"); it != d->end() && it->is_string()) o.domain_id = *it;
  }
  return o;
}

}  // namespace

core::Result<std::string> PasswordAuthBody(const Credentials& c) {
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
  user["password"] = c.password.Reveal();
  nlohmann::json auth = {
      {"identity", {{"methods", {"password"}}, {"password", {{"user", std::move(user)}}}}}};
  auto scope = ScopeJSON(c.scope);
  if (!scope.ok()) return scope.error();
  if (!scope->is_null()) auth["scope"] = *scope;
  return nlohmann::json{{"auth", std::move(auth)}}.dump();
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
  if (auto u = t->find("user"); u != t->end()) d.user = ReadObject(*u);
  if (auto p = t->find("project"); p != t->end()) d.project = ReadObject(*p);
  if (auto dm = t->find("domain"); dm != t->end()) d.domain = ReadObject(*dm);
  if (auto r = t->find("roles"); r != t->end() && r->is_array()) {
    for (const auto& role : *r) d.roles.push_back(ReadObject(role));
  }
  return d;
}

}  // namespace sdi
