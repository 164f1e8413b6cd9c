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
//
// The device grant answers as RFC 8628 (section 3.5) has it. Device authorizations give the
// interval and expires_in of SetDeviceTiming (5 s and 600 s by default; an interval of 0 is
// allowed). With a clock, a device code expires expires_in after its authorization
// ("expired_token"), and a poll that comes sooner than the code's interval after the one before
// gets "slow_down", which lengthens the code's interval by 5 s for good. SlowDown answers the
// next polls "slow_down" the same way; Refuse ends the grant ("access_denied" when the operator
// refused).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/korvane/backup_account_server/account_servers_users/user.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class BackupAccountServer {
 public:
  // Serves the routes below `base_path` ("" for the root; no trailing slash).
  // `clock`: the time of the device grant's expiry, intervals and recorded polls (none: no
  // expiry, no interval check, polls recorded at the epoch); it must outlive the server.
  explicit BackupAccountServer(httpfake::Server& server, std::string base_path = "",
                               clocking::Clock* clock = nullptr);

  void AddClient(std::string id, std::string secret);
  // The device code's grant gives tokens from now on.
  void Approve(const std::string& device_code);
  // The device authorizations from now on give these values (seconds).
  void SetDeviceTiming(int64_t interval, int64_t expires_in);
  // The next `n` polls of the device code are answered "slow_down".
  void SlowDown(const std::string& device_code, int n);
  // The device code's polls get `error` from now on ("access_denied", "expired_token").
  void Refuse(const std::string& device_code, std::string error);
  // The times of the device code's polls, in order.
  std::vector<clocking::Time> Polls(const std::string& device_code) const;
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
