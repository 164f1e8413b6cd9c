// IdpTokenEndpoint: the client-credentials token endpoint of the cloud's identity provider,
// served by an httpfake::Server.
//
//   httpfake::Server server;
//   cloudfake::IdpTokenEndpoint idp(server);               // POST /qh/idp/token
//   idp.Queue({httpfake::Reply::Status(401), httpfake::Reply::Status(503)});
//   ... issue a token against server.Url() ...
//   EXPECT_EQ(idp.Count(), 3u);
//   EXPECT_EQ(idp.Forms()[2].Get("scope"), "urn:example.test:tenant-id:t1");
//
// Queued replies answer the next requests, one each; every other well-formed request gets a
// fresh token for its scope (TokenFor). A request without grant_type client_credentials, or
// with other credentials than those set by SetClient, is answered 400 or 401.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/urlx/query.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class IdpTokenEndpoint {
 public:
  // Serves POST <base_path>qh/idp/token; `base_path` ends with "/".
  explicit IdpTokenEndpoint(httpfake::Server& server, std::string base_path = "/");

  // The only client accepted from now on; by default any client is.
  void SetClient(std::string id, std::string secret);
  // Issued tokens are answered after `delay` (to let concurrent requests overlap).
  void SetDelay(std::chrono::milliseconds delay);
  // Replies for the next requests, in order, before tokens are issued again.
  void Queue(std::vector<httpfake::Reply> replies);

  // The n-th token (from 1) issued for a scope parameter ("" for none): a three-part token.
  static std::string TokenFor(const std::string& scope, int n);

  // Requests received, answered or not.
  size_t Count() const;
  // Their bodies as sent and as decoded forms.
  std::vector<std::string> Bodies() const;
  std::vector<urlx::Values> Forms() const;
  // Tokens issued so far, in order.
  std::vector<std::string> Issued() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
