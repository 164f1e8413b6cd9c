#include "pkg/korvane/backup_account_server/credentials.h"

namespace backup_account_server {

std::string ClientCredentials::ToPrintableName() const { return "client '" + client_id + "'"; }

urlx::Values ClientCredentials::ToUrlValues() const {
  urlx::Values v;
  v.Set("grant_type", "client_credentials");
  v.Set("client_id", client_id);
  v.Set("client_secret", client_secret.Reveal());
  return v;
}

std::string DeviceCodeCredentials::ToPrintableName() const { return "client-id " + client_id; }

urlx::Values DeviceCodeCredentials::ToUrlValues() const {
  urlx::Values v;
  v.Set("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
  v.Set("client_id", client_id);
  v.Set("device_code", device_code.Reveal());
  return v;
}

}  // namespace backup_account_server
