// The claims of an identity-provider token, and the issuers whose tokens are trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace idp_token {

struct TrustedIssuer {
  std::string name;     // "name": compared with the token's "iss"
  std::string address;  // "address": the base URL of the issuer's discovery document
};

struct AccessPolicy {
  std::string tenant_id;                       // "tid"
  std::string resource_server_id;              // "rs"
  std::string resource_namespace;              // "rn"
  std::string resource_path;                   // "rp"
  std::string role;                            // "role"
  std::string tenant_uuid;                     // "tuid"
  std::vector<std::string> allow_permissions;  // "allow"
  std::vector<std::string> deny_permissions;   // "deny"

  bool operator==(const AccessPolicy&) const = default;
};

// A numeric date: seconds since the epoch, fractions allowed.
using NumericDate = std::chrono::duration<double>;

struct Claims {
  std::string uid;  // "uid"
  // The registered claims.
  std::string issuer;                     // "iss"
  std::string subject;                    // "sub"
  std::vector<std::string> audience;      // "aud": one text or a list
  std::optional<NumericDate> expires_at;  // "exp"
  std::optional<NumericDate> not_before;  // "nbf"
  std::optional<NumericDate> issued_at;   // "iat"
  std::string id;                         // "jti"
  std::vector<AccessPolicy> scope;        // "scope"
  int64_t version = 0;                    // "ver"
  int64_t totp_time = 0;                  // "totp_time"
  std::string sub_type;                   // "sub_type"
  std::string origin;                     // "origin"

  // The standard getters of the registered claims.
  const std::vector<std::string>& GetAudience() const { return audience; }
  std::optional<NumericDate> GetExpirationTime() const { return expires_at; }
  std::optional<NumericDate> GetIssuedAt() const { return issued_at; }
  const std::string& GetIssuer() const { return issuer; }
  std::optional<NumericDate> GetNotBefore() const { return not_before; }
  const std::string& GetSubject() const { return subject; }
};

void to_json(nlohmann::json& j, const TrustedIssuer& v);
void from_json(const nlohmann::json& j, TrustedIssuer& v);
void to_json(nlohmann::json& j, const AccessPolicy& v);
void from_json(const nlohmann::json& j, AccessPolicy& v);
void to_json(nlohmann::json& j, const Claims& v);
void from_json(const nlohmann::json& j, Claims& v);

// The claims of a token's payload (JSON text), within the size and depth limits of a token.
core::Result<Claims> DecodeClaims(std::string_view json);

}  // namespace idp_token
