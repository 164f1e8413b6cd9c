// AccountServer: the tenants of the account server's API version 2, served by an
// httpfake::Server.
//
//   httpfake::Server server;
//   cloudfake::AccountServer accounts(server);        // GET /api/2/tenants/{id}
//   accounts.PutTenant(id, R"({"id":"...","kind":"partner"})");
//   ... read the tenant against server.Url() ...
//
// A stored tenant is answered 200 with its JSON record; a deleted one only when the request
// asks for "allow_deleted=true", else 404 like an unknown id. Requests need a bearer token
// (Gate(): scripted replies, refused tokens).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/cloudfake/service_gate.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class AccountServer {
 public:
  // Serves <base_path>api/2/tenants/{id}; `base_path` ends with "/".
  explicit AccountServer(httpfake::Server& server, std::string base_path = "/");

  // Stores (or replaces) the record `json` of tenant `id`.
  void PutTenant(const std::string& id, std::string json, bool deleted = false);

  // Scripted replies, refused tokens and the tokens seen.
  ServiceGate& Gate() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
