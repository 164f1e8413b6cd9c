// BackupAccountServer: the client of the cloud's account server and of its identity
// provider's OAuth 2.0 endpoints: access tokens (client-credentials and device-code grants),
// device authorization, and users. Every call is one exchange that the caller's context ends;
// nothing is retried here (the http_client::Client given may retry).
#pragma once

#include <memory>
#include <string>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/korvane/backup_account_server/access_token.h"
#include "pkg/korvane/backup_account_server/account_servers_users/user.h"
#include "pkg/korvane/backup_account_server/credentials.h"
#include "pkg/uuidx/uuid.h"

namespace backup_account_server {

// A token answer of status 200 that holds no access token.
extern const core::Error kNoAccessToken;

class BackupAccountServer {
 public:
  virtual ~BackupAccountServer() = default;

  // POST <base>/qh/idp/device_authorization. Errors start "device authorization failed: ".
  virtual core::Result<DeviceAuthorizationInfo> DeviceAuthorization(
      const core::Context& ctx, const std::string& client_id, const std::string& display_name,
      const std::string& scope) const = 0;

  // POST <base>/qh/idp/token with the grant's form; only a 200 reply is a token. Any other
  // status gives "getting token for <name> failed: request failed: " over an
  // httperr::StatusError whose cause is the identity provider's TokenError. A 200 whose
  // "access_token" is missing, null or empty gives "getting token for <name> failed: " over
  // kNoAccessToken. A token whose answer states its lifetime ("expires_in") stays masked in
  // peers' texts until then once dropped (core::MaskDroppedUntil).
  virtual core::Result<AccessToken> GetToken(const core::Context& ctx,
                                             const Credentials& credentials) const = 0;

  // GET <base>/api/2/users/<id>. Errors: "get user id <id> failed: <REST error>".
  virtual core::Result<account_servers_users::User> GetUser(const core::Context& ctx,
                                                            const uuidx::UUID& id) const = 0;
};

using BackupAccountServerPtr = std::shared_ptr<const BackupAccountServer>;

// `base_url`: the datacenter URL of the cloud; the paths are appended to it as they are.
// `clock` (which must outlive the client) dates the answers: a token's lifetime counts from it.
BackupAccountServerPtr NewHTTPClient(std::string base_url, http_client::ClientPtr client,
                                     clocking::Clock* clock = clocking::Real());

}  // namespace backup_account_server
