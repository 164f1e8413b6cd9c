// CredentialStore: credentials of the cloud's credential store (API version 3), served by an
// httpfake::Server.
//
//   httpfake::Server server;
//   cloudfake::CredentialStore store(server);   // GET /api/credentials_store/v3/credentials/{id}
//   store.PutCredential("c1", "the secret");
//   ... read the credential against server.Url() ...
//
// A stored credential is answered 200 with its record, "secret" (standard Base64) included only
// when the request asks for "include_secret=true"; an unknown id is answered 404. Requests need
// a bearer token (Gate(): scripted replies, refused tokens).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/cloudfake/service_gate.h"
#include "testing/httpfake/fake_server.h"

namespace cloudfake {

class CredentialStore {
 public:
  // The times of every stored credential's record.
  static constexpr char kCreatedAt[] = "2026-01-02T03:04:05Z";
  static constexpr char kUpdatedAt[] = "2026-01-03T04:05:06.5Z";

  // Serves <base_path>v3/credentials/{id}; `base_path` ends with "/".
  explicit CredentialStore(httpfake::Server& server,
                           std::string base_path = "/api/credentials_store/");

  // Stores (or replaces) credential `id` with the secret bytes `secret`; its record's internal
  // id is "internal-" and `id`.
  void PutCredential(const std::string& id, std::string secret);

  // Scripted replies, refused tokens and the tokens seen.
  ServiceGate& Gate() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cloudfake
