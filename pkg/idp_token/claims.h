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
#include "pkg/jsonrec/field.h"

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

// "aud": one text or a list of texts; written as a text when it holds one.
struct AudienceClaim {
  core::Error Decode(const nlohmann::json& j, std::vector<std::string>& out) const;
  void Encode(nlohmann::json& j, const std::vector<std::string>& v) const;
};

// "exp", "nbf", "iat": a JSON number of seconds; left out when unset.
struct NumericDateClaim {
  core::Error Decode(const nlohmann::json& j, std::optional<NumericDate>& out) const;
  void Encode(nlohmann::json& j, const std::optional<NumericDate>& v) const;
};

constexpr auto JsonFields(jsonrec::Tag<TrustedIssuer>) {
  return jsonrec::Fields(jsonrec::Optional("name", &TrustedIssuer::name),
                         jsonrec::Optional("address", &TrustedIssuer::address));
}

constexpr auto JsonFields(jsonrec::Tag<AccessPolicy>) {
  using jsonrec::OmitEmpty;
  using P = AccessPolicy;
  return jsonrec::Fields(
      OmitEmpty("tid", &P::tenant_id), OmitEmpty("rs", &P::resource_server_id),
      OmitEmpty("rn", &P::resource_namespace), OmitEmpty("rp", &P::resource_path),
      OmitEmpty("role", &P::role), OmitEmpty("tuid", &P::tenant_uuid),
      OmitEmpty("allow", &P::allow_permissions), OmitEmpty("deny", &P::deny_permissions));
}

constexpr auto JsonFields(jsonrec::Tag<Claims>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  constexpr NumericDateClaim kDate{};
  return jsonrec::Fields(
      OmitEmpty("uid", &Claims::uid), OmitEmpty("iss", &Claims::issuer),
      OmitEmpty("sub", &Claims::subject), OmitEmpty("aud", &Claims::audience).With(AudienceClaim{}),
      Optional("exp", &Claims::expires_at).With(kDate),
      Optional("nbf", &Claims::not_before).With(kDate),
      Optional("iat", &Claims::issued_at).With(kDate), OmitEmpty("jti", &Claims::id),
      OmitEmpty("scope", &Claims::scope), Optional("ver", &Claims::version),
      OmitEmpty("totp_time", &Claims::totp_time), OmitEmpty("sub_type", &Claims::sub_type),
      OmitEmpty("origin", &Claims::origin));
}

// The claims of a token's payload (JSON text), within the size and depth limits of a token.
core::Result<Claims> DecodeClaims(std::string_view json);

}  // namespace idp_token
