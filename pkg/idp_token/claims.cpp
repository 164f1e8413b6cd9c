#include "pkg/idp_token/claims.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/parse.h"

namespace idp_token {

namespace {

// Tokens nest little: the scope list of objects holding lists of texts.
constexpr size_t kMaxClaimsDepth = 16;

template <class T>
void GetIf(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void GetDate(const nlohmann::json& j, const char* key, std::optional<NumericDate>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number()) {
    throw std::invalid_argument(std::string("claim \"") + key + "\" is not a number");
  }
  out = NumericDate(it->get<double>());
}

template <class T>
void PutIf(nlohmann::json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(nlohmann::json& j, const TrustedIssuer& v) {
  j = nlohmann::json{{"name", v.name}, {"address", v.address}};
}

void from_json(const nlohmann::json& j, TrustedIssuer& v) {
  GetIf(j, "name", v.name);
  GetIf(j, "address", v.address);
}

void to_json(nlohmann::json& j, const AccessPolicy& v) {
  j = nlohmann::json::object();
  PutIf(j, "tid", v.tenant_id);
  PutIf(j, "rs", v.resource_server_id);
  PutIf(j, "rn", v.resource_namespace);
  PutIf(j, "rp", v.resource_path);
  PutIf(j, "role", v.role);
  PutIf(j, "tuid", v.tenant_uuid);
  PutIf(j, "allow", v.allow_permissions);
  PutIf(j, "deny", v.deny_permissions);
}

void from_json(const nlohmann::json& j, AccessPolicy& v) {
  GetIf(j, "tid", v.tenant_id);
  GetIf(j, "rs", v.resource_server_id);
  GetIf(j, "rn", v.resource_namespace);
  GetIf(j, "rp", v.resource_path);
  GetIf(j, "role", v.role);
  GetIf(j, "tuid", v.tenant_uuid);
  GetIf(j, "allow", v.allow_permissions);
  GetIf(j, "deny", v.deny_permissions);
}

void to_json(nlohmann::json& j, const Claims& v) {
  j = nlohmann::json::object();
  PutIf(j, "uid", v.uid);
  PutIf(j, "iss", v.issuer);
  PutIf(j, "sub", v.subject);
  if (v.audience.size() == 1) {
    j["aud"] = v.audience.front();
  } else {
    PutIf(j, "aud", v.audience);
  }
  if (v.expires_at) j["exp"] = v.expires_at->count();
  if (v.not_before) j["nbf"] = v.not_before->count();
  if (v.issued_at) j["iat"] = v.issued_at->count();
  PutIf(j, "jti", v.id);
  PutIf(j, "scope", v.scope);
  j["ver"] = v.version;
  if (v.totp_time != 0) j["totp_time"] = v.totp_time;
  PutIf(j, "sub_type", v.sub_type);
  PutIf(j, "origin", v.origin);
}

void from_json(const nlohmann::json& j, Claims& v) {
  if (!j.is_object()) throw std::invalid_argument("claims are not a JSON object");
  GetIf(j, "uid", v.uid);
  GetIf(j, "iss", v.issuer);
  GetIf(j, "sub", v.subject);
  if (auto it = j.find("aud"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      v.audience = {it->get<std::string>()};
    } else {
      it->get_to(v.audience);
    }
  }
  GetDate(j, "exp", v.expires_at);
  GetDate(j, "nbf", v.not_before);
  GetDate(j, "iat", v.issued_at);
  GetIf(j, "jti", v.id);
  GetIf(j, "scope", v.scope);
  GetIf(j, "ver", v.version);
  GetIf(j, "totp_time", v.totp_time);
  GetIf(j, "sub_type", v.sub_type);
  GetIf(j, "origin", v.origin);
}

core::Result<Claims> DecodeClaims(std::string_view json) {
  auto parsed = json_converter::Parse(json, {json_converter::kMaxBytes, kMaxClaimsDepth});
  if (!parsed.ok()) return parsed.error();
  try {
    return parsed->get<Claims>();
  } catch (const std::exception& ex) {
    return core::New(ex.what());
  }
}

}  // namespace idp_token
