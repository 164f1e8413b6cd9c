#include "connector/internal/openstack/sdi/credentials.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/strx/strx.h"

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

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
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
  auto when = ParseRFC3339(exp->get<std::string>());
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

core::Result<clocking::Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return core::New("invalid RFC 3339 time " + strx::Quote(s)); };
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mon) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &min) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  time_t secs = timegm(&tm);
  return clocking::Time(std::chrono::duration_cast<clocking::Time::duration>(
      std::chrono::seconds(secs - offset) + std::chrono::nanoseconds(nanos)));
}

}  // namespace sdi
