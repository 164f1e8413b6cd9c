// Credentials: the grant of a token request to the cloud's identity provider.
#pragma once

#include <memory>
#include <string>

#include "pkg/core/secret.h"
#include "pkg/urlx/query.h"

namespace backup_account_server {

class Credentials {
 public:
  virtual ~Credentials() = default;
  // Names the client in error messages; never shows a secret.
  virtual std::string ToPrintableName() const = 0;
  // The form fields of the token request.
  virtual urlx::Values ToUrlValues() const = 0;
};

// The client-credentials grant of a registration's own OAuth client.
struct ClientCredentials final : Credentials {
  std::string client_id;
  core::Secret client_secret;

  ClientCredentials() = default;
  ClientCredentials(std::string id, core::Secret secret)
      : client_id(std::move(id)), client_secret(std::move(secret)) {}
  // "client '<id>'".
  std::string ToPrintableName() const override;
  // grant_type "client_credentials", client_id, client_secret.
  urlx::Values ToUrlValues() const override;
};

// The device-code grant, while an operator confirms a cluster registration.
struct DeviceCodeCredentials final : Credentials {
  std::string client_id;
  core::Secret device_code;

  DeviceCodeCredentials() = default;
  DeviceCodeCredentials(std::string id, core::Secret code)
      : client_id(std::move(id)), device_code(std::move(code)) {}
  // "client-id <id>".
  std::string ToPrintableName() const override;
  // grant_type "urn:ietf:params:oauth:grant-type:device_code", client_id, device_code.
  urlx::Values ToUrlValues() const override;
};

}  // namespace backup_account_server
