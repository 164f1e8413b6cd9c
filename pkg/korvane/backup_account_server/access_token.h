// The replies of the identity provider's token and device-authorization endpoints, and its
// error reply.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/secret.h"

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

void from_json(const nlohmann::json& j, AccessToken& t);
void from_json(const nlohmann::json& j, DeviceAuthorizationInfo& d);
void from_json(const nlohmann::json& j, TokenError& e);

}  // namespace backup_account_server
