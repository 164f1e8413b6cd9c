// The replies of the identity provider's token and device-authorization endpoints, and its
// error reply.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/secret.h"
#include "pkg/jsonrec/field.h"

namespace backup_account_server {

struct AccessToken {
  core::Secret access_token;  // "access_token"
  int64_t expires_in = 0;     // "expires_in", seconds
  int64_t expires_on = 0;     // "expires_on"
  std::string scope;          // "scope"
};

struct DeviceAuthorizationInfo {
  core::Secret device_code;               // "device_code"
  std::string user_code;                  // "user_code"
  std::string verification_uri;           // "verification_uri"
  std::string verification_uri_complete;  // "verification_uri_complete"
  int64_t expires_in = 0;                 // "expires_in", seconds
  int64_t interval = 0;                   // "interval", seconds
};

// The OAuth 2.0 error reply ({"error", "error_description"}) as an error: "<title>,
// <description>". Callers find it in the chain with core::As<TokenError> to read the code
// (for example "authorization_pending" while a device-code grant waits for the operator).
class TokenError final : public core::ErrorNode {
 public:
  std::string title;        // "error"
  std::string description;  // "error_description"

  std::string Text() const override;
};

// Missing and null values keep the zero values; a value of another type fails the decoding.
constexpr auto JsonFields(jsonrec::Tag<AccessToken>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("access_token", &AccessToken::access_token),
                         Optional("expires_in", &AccessToken::expires_in),
                         Optional("expires_on", &AccessToken::expires_on),
                         Optional("scope", &AccessToken::scope));
}

constexpr auto JsonFields(jsonrec::Tag<DeviceAuthorizationInfo>) {
  using jsonrec::Optional;
  using D = DeviceAuthorizationInfo;
  return jsonrec::Fields(
      Optional("device_code", &D::device_code), Optional("user_code", &D::user_code),
      Optional("verification_uri", &D::verification_uri),
      Optional("verification_uri_complete", &D::verification_uri_complete),
      Optional("expires_in", &D::expires_in), Optional("interval", &D::interval));
}

constexpr auto JsonFields(jsonrec::Tag<TokenError>) {
  return jsonrec::Fields(jsonrec::Optional("error", &TokenError::title),
                         jsonrec::Optional("error_description", &TokenError::description));
}

}  // namespace backup_account_server
