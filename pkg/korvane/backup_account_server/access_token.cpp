#include "pkg/korvane/backup_account_server/access_token.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace backup_account_server {

using json_converter::ReadField;

std::string TokenError::Text() const { return title + ", " + description; }

void from_json(const nlohmann::json& j, AccessToken& t) {
  json_converter::ExpectObject(j, "an access token");
  ReadField(j, "access_token", t.access_token);
  ReadField(j, "expires_in", t.expires_in);
  ReadField(j, "expires_on", t.expires_on);
  ReadField(j, "scope", t.scope);
}

void from_json(const nlohmann::json& j, DeviceAuthorizationInfo& d) {
  json_converter::ExpectObject(j, "a device authorization");
  ReadField(j, "device_code", d.device_code);
  ReadField(j, "user_code", d.user_code);
  ReadField(j, "verification_uri", d.verification_uri);
  ReadField(j, "verification_uri_complete", d.verification_uri_complete);
  ReadField(j, "expires_in", d.expires_in);
  ReadField(j, "interval", d.interval);
}

void from_json(const nlohmann::json& j, TokenError& e) {
  json_converter::ExpectObject(j, "a token error");
  ReadField(j, "error", e.title);
  ReadField(j, "error_description", e.description);
}

}  // namespace backup_account_server
