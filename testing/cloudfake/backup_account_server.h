// BackupAccountServer: the account server's identity-provider routes (the token endpoint with
// the client-credentials and device-code grants, device authorization) and its users, served
// by an httpfake::Server.
//
//   httpfake::Server server;
//   cloudfake::BackupAccountServer as(server);
//   as.AddClient("c1", "s3cret");
//   auto info = ...DeviceAuthorization(ctx, "c1", "cluster", "openid")...;  // pending
//   ... GetToken with the device code -> 400 "authorization_pending" ...
//   as.Approve(info.device_code);                      // the next poll gets a token
//   as.AddUser(user);                                  // GET /api/2/users/<id>
//
// Tokens are "at-<n>" in issue order. Unknown clients get 401 "invalid_client", unknown device
// codes 400 "expired_token", users that do not exist 404 with a domain error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/korvane/backup_account_server/account_servers_users/user.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class BackupAccountServer {
 public:
  // Serves the routes below `base_path` ("" for the root; no trailing slash).
  explicit BackupAccountServer(httpfake::Server& server, std::string base_path = "");

  void AddClient(std::string id, std::string secret);
  // The device code's grant gives tokens from now on.
  void Approve(const std::string& device_code);
  void AddUser(const account_servers_users::User& user);

  // Tokens issued so far, in order.
  std::vector<std::string> Issued() const;
  // Device codes handed out so far, in order.
  std::vector<std::string> DeviceCodes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
