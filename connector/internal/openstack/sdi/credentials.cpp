#include "connector/internal/openstack/sdi/credentials.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "connector/internal/openstack/nova/wire.h"
#include "pkg/core/held_secrets.h"
#include "pkg/json_converter/quote.h"
#include "pkg/jsonrec/record.h"

namespace sdi {

// ---- The token request -------------------------------------------------------------------

namespace {

// A domain by id or, without one, by name.
struct DomainRef {
  std::string id;
  std::string name;
};

// A user or a project: by id, or by name in its domain. The user's password is not a member:
// it is written into the body's text (see PasswordAuthBody).
struct NamedRef {
  std::string id;
  std::string name;
  std::optional<DomainRef> domain;
};

struct SystemScope {
  bool all = true;
};

// At most one member is set.
struct ScopeRef {
  std::optional<NamedRef> project;
  std::optional<DomainRef> domain;
  std::optional<SystemScope> system;
};

constexpr auto JsonFields(jsonrec::Tag<DomainRef>) {
  using jsonrec::OmitEmpty;
  return jsonrec::Fields(OmitEmpty("id", &DomainRef::id), OmitEmpty("name", &DomainRef::name));
}

constexpr auto JsonFields(jsonrec::Tag<NamedRef>) {
  using jsonrec::OmitEmpty;
  return jsonrec::Fields(OmitEmpty("id", &NamedRef::id), OmitEmpty("name", &NamedRef::name),
                         jsonrec::Optional("domain", &NamedRef::domain));
}

constexpr auto JsonFields(jsonrec::Tag<SystemScope>) {
  return jsonrec::Fields(jsonrec::Required("all", &SystemScope::all));
}

constexpr auto JsonFields(jsonrec::Tag<ScopeRef>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("project", &ScopeRef::project),
                         Optional("domain", &ScopeRef::domain),
                         Optional("system", &ScopeRef::system));
}

DomainRef DomainOf(const std::string& id, const std::string& name) {
  if (!id.empty()) return {id, ""};
  return {"", name};
}

// None: an unscoped token.
core::Result<std::optional<ScopeRef>> ScopeOf(const Scope& s) {
  ScopeRef ref;
  if (!s.project_id.empty()) {
    ref.project = NamedRef{s.project_id, "", std::nullopt};
  } else if (!s.project_name.empty()) {
    if (s.domain_id.empty() && s.domain_name.empty()) {
      return core::New("a project scope by name needs the project's domain");
    }
    ref.project = NamedRef{"", s.project_name, DomainOf(s.domain_id, s.domain_name)};
  } else if (!s.domain_id.empty() || !s.domain_name.empty()) {
    ref.domain = DomainOf(s.domain_id, s.domain_name);
  } else if (s.system) {
    ref.system = SystemScope{};
  } else {
    return std::optional<ScopeRef>();
  }
  return std::optional<ScopeRef>(std::move(ref));
}

}  // namespace

core::Result<core::Secret> PasswordAuthBody(const Credentials& c) {
  NamedRef user;
  if (!c.user_id.empty()) {
    user.id = c.user_id;
  } else {
    if (c.username.empty()) return core::New("credentials name no user name or id");
    if (c.domain_id.empty() && c.domain_name.empty()) {
      return core::New("a user named by name needs the user's domain");
    }
    user.name = c.username;
    user.domain = DomainOf(c.domain_id, c.domain_name);
  }
  auto scope = ScopeOf(c.scope);
  if (!scope.ok()) return scope.error();
  const core::Error invalid = core::New("credentials are not valid UTF-8 text");
  // The text around the password as the JSON library writes it (keys in sorted order, so the
  // password is the user's last member): {"auth":{"identity":{"methods":["password"],
  // "password":{"user":{...,"password":P}}},"scope":...}}.
  std::string head, tail;
  try {
    head = jsonrec::Encode<nlohmann::json>(user).dump();
    head.pop_back();  // the user's closing brace: the password comes first
    head = R"({"auth":{"identity":{"methods":["password"],"password":{"user":)" + head +
           R"(,"password":)";
    tail = "}}}";
    if (*scope) tail += R"(,"scope":)" + jsonrec::Encode<nlohmann::json>(**scope).dump();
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

// ---- The token answer --------------------------------------------------------------------

namespace {

// The codecs below refuse a member of the wrong JSON kind (null included) with the login's
// own words, which TokenAnswerError puts behind the member's path: "token answer's user
// domain id is not a text". A part read silently as empty would hide a broken answer.
struct TokenText {
  template <class J>
  core::Error Decode(const J& j, std::string& out) const {
    if (!j.is_string()) return jsonrec::FixedText("is not a text");
    out = j.template get<std::string>();
    return {};
  }
  template <class J>
  void Encode(J& j, const std::string& text) const {
    j = text;
  }
};

// An object of the token (user, project, domain, a role), read by its table.
struct TokenPart {
  template <class J, class V>
  core::Error Decode(const J& j, V& out) const {
    if (!j.is_object()) return jsonrec::FixedText("is not an object");
    return jsonrec::DecodeFields(j, out);
  }
  template <class J, class V>
  void Encode(J& j, const V& part) const {
    jsonrec::EncodeFields(j, part);
  }
};

struct TokenRoles {
  template <class J>
  core::Error Decode(const J& j, std::vector<TokenObject>& out) const {
    if (!j.is_array()) return jsonrec::FixedText("member is not a list");
    return jsonrec::Each<TokenPart>{}.Decode(j, out, {});
  }
  template <class J>
  void Encode(J& j, const std::vector<TokenObject>& roles) const {
    jsonrec::Each<TokenPart>{}.Encode(j, roles);
  }
};

// The domain of a token's object, of which only the id is kept.
struct TokenDomain {
  std::string id;
};

constexpr auto JsonFields(jsonrec::Tag<TokenDomain>) {
  return jsonrec::Fields(jsonrec::Optional("id", &TokenDomain::id).NullIsValue().With(TokenText{}));
}

struct TokenDomainID {
  nova::InObject<&TokenDomain::id> domain;

  template <class J>
  core::Error Decode(const J& j, std::string& out) const {
    if (!j.is_object()) return jsonrec::FixedText("is not an object");
    return domain.Decode(j, out);
  }
  template <class J>
  void Encode(J& j, const std::string& id) const {
    domain.Encode(j, id);
  }
};

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<TokenObject>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &TokenObject::id).NullIsValue().With(TokenText{}),
      Optional("name", &TokenObject::name).NullIsValue().With(TokenText{}),
      jsonrec::OmitEmpty("domain", &TokenObject::domain_id).NullIsValue().With(TokenDomainID{}));
}

// The token itself comes from the answer's header, not from its body.
constexpr auto JsonFields(jsonrec::Tag<TokenData>) {
  using jsonrec::Optional;
  return jsonrec::Fields(jsonrec::Required("expires_at", &TokenData::expires_at),
                         Optional("user", &TokenData::user).NullIsValue().With(TokenPart{}),
                         Optional("project", &TokenData::project).NullIsValue().With(TokenPart{}),
                         Optional("domain", &TokenData::domain).NullIsValue().With(TokenPart{}),
                         Optional("roles", &TokenData::roles).NullIsValue().With(TokenRoles{}));
}

namespace {

// "token answer's <path in words> <reason>" for a refusal of the codecs above; the item of a
// list takes the list's name in the singular ("roles[1]" is "role"). Any other decoding error
// (expires_at missing or no time) keeps its path form.
core::Error TokenAnswerError(const core::Error& err) {
  const auto* d = dynamic_cast<const jsonrec::DecodeError*>(err.node());
  if (d == nullptr || !d->fixed_text()) return core::Wrap(err, "failed to read token answer");
  std::string words;
  const std::string& path = d->path();
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '.') {
      words += ' ';
    } else if (path[i] == '[') {
      if (!words.empty() && words.back() == 's') words.pop_back();
      while (i < path.size() && path[i] != ']') ++i;
    } else {
      words += path[i];
    }
  }
  return core::New("token answer's " + words + " " + d->reason());
}

}  // namespace

core::Result<TokenData> ExtractTokenData(const nlohmann::json& answer, core::Secret token) {
  if (token.empty()) return core::New("token answer has no X-Subject-Token header");
  if (!answer.is_object()) return core::New("token answer is not a JSON object");
  auto t = answer.find("token");
  if (t == answer.end() || !t->is_object()) return core::New("token answer has no token object");
  TokenData d;
  if (core::Error err = jsonrec::DecodeInto(*t, d)) return TokenAnswerError(err);
  d.token = std::move(token);
  // The token is valid at the identity service until its stated expiry, and no longer: it
  // stays masked in peers' texts until then once dropped.
  core::MaskDroppedUntil(d.token, d.expires_at);
  return d;
}

}  // namespace sdi
